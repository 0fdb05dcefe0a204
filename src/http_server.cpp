/*
 * Accepts the connections of one gateway port and hands each to a Connection. The constructor
 * opens the listener and starts the accept loop; a system error there is logged and leaves
 * tcpServer empty, so no accept is queued. Each accepted stream passes through onAccept, which
 * moves it into an HttpClient, fills a ClientData with a fresh session id, the entry, the
 * statistics and the peer's address, runs the Connection and queues the next accept.
 */
#include "src/http_server.h"

#include <exception>
#include <memory>

#include "foundation/printable_text.h"
#include "src/accept_error.h"
#include "src/client_data.h"
#include "src/connection.h"
#include "src/http_client.h"
#include "src/session_id.h"

namespace Gateway {

template <bool SSL>
HttpServer<SSL>::HttpServer(std::string_view name, std::vector<boost::asio::io_context>& pool,
                            Cfg::GWServer const& entry, StatisticAll& statistics,
                            std::list<std::string> const& alpn)
    : Logger(std::string(name)), cfg(&entry), statistic(&statistics) {
    try {
        std::string const address = cfg->listen.value.address.to_string();
        tcpServer.emplace(pool, address, cfg->listen.value.port, cfg->ssl, alpn);
        LOGS_WRITE(LOGS_INFO, "%s Listening on %s\n", this->name.c_str(),
                   printableText(cfg->listen.value.toString()).c_str());
        start();
    } catch (boost::system::system_error const& e) {
        // A failed listen or first accept leaves no half-built listener behind.
        tcpServer.reset();
        LOGS_WRITE(LOGS_ERROR, "%s Listening Error [%s] - %s\n", this->name.c_str(),
                   printableText(cfg->listen.value.toString()).c_str(), printableText(e.what()).c_str());
    }
}

template <bool SSL>
HttpServer<SSL>::~HttpServer() = default;

template <bool SSL>
std::string HttpServer<SSL>::generateSid() {
    return SessionId::generate();
}

template <bool SSL>
void HttpServer<SSL>::start() {
    tcpServer->asyncAccept([this](Error const& error, std::unique_ptr<typename TcpServer<SSL>::Stream> stream) {
        onAccept(error, std::move(stream));
    });
}

template <bool SSL>
void HttpServer<SSL>::onAccept(Error const& error, std::unique_ptr<typename TcpServer<SSL>::Stream> stream) {
    if (handleAcceptError(*tcpServer, name, error, [this] { start(); })) {
        return;
    }
    try {
        // Read before the stream is moved into the client; throws if the peer has already reset.
        auto const remote = boost::beast::get_lowest_layer(*stream).socket().remote_endpoint();
        std::shared_ptr<HttpClientInterface> client = std::make_shared<HttpClient<SSL>>(std::move(*stream));
        stream.reset();
        auto data = std::make_shared<ClientData>();
        data->sid = generateSid();
        data->cfg = cfg;
        data->statistic = statistic;
        data->ipUp = remote.address().to_string();
        data->portUp = remote.port();
        auto connection = std::make_shared<Connection>(name + "[Conn]", data, client);
        connection->run();
    } catch (std::exception const& e) {
        // A reset before the peer could be read, or no random bytes for the session id:
        // this client is dropped, the port goes on.
        LOGS_WRITE(LOGS_ERROR, "%s %s\n", name.c_str(), printableText(e.what()).c_str());
    }
    // Reached after a served client and after a caught exception alike, so one failing client
    // never ends the accept loop.
    start();
}

// The definitions live in this file, so both variants are built here.
template class HttpServer<true>;
template class HttpServer<false>;

}  // namespace Gateway
