/*
 * Implements the management port. The constructor opens the listener and starts the first accept,
 * then starts the metrics thread whether or not listening worked. Each accepted stream becomes an
 * HTTP client. That client gets a fresh session id and a getter for the latest metrics text and is
 * run as a MgtConnect, and then the accept is armed again. The running flag and the metrics text,
 * both guarded by the mutex, are the state shared between the pool threads and the metrics thread.
 */
#include "management/mgt_server.h"

#include <exception>
#include <utility>

#include "foundation/printable_text.h"
#include "management/metrics_loop.h"
#include "management/mgt_connect.h"
#include "src/accept_error.h"
#include "src/http_client.h"
#include "src/session_id.h"

namespace Gateway {

template <bool SSL>
MgtServer<SSL>::MgtServer(std::string_view name, std::vector<boost::asio::io_context>& ioContexts,
                          Cfg::MGTServer const& cfg, StatisticAll& stats, std::list<std::string> const& alpn)
    : Logger(std::string(name)), cfg(&cfg), stats(&stats) {
    try {
        std::string const address = this->cfg->listen.value.address.to_string();
        listener.emplace(ioContexts, address, this->cfg->listen.value.port, this->cfg->ssl, alpn);
        LOGS_WRITE(LOGS_INFO, "%s Listening on %s\n", this->name.c_str(),
                   printableText(this->cfg->listen.value.toString()).c_str());
        start();
    } catch (boost::system::system_error const& e) {
        // If start threw, the listener already exists; resetting it leaves the server without a
        // port, the same as when emplace itself threw.
        listener.reset();
        LOGS_WRITE(LOGS_ERROR, "%s Listening Error [%s] - %s\n", this->name.c_str(),
                   printableText(this->cfg->listen.value.toString()).c_str(), printableText(e.what()).c_str());
    }
    // Set before the thread starts, so the loop's first isRunning check already sees true.
    setRunning(true);
    metricsThread = std::thread([this] {
        runMetricsLoop([this] { return isRunning(); },
                       [this](std::string const& text) { setMetricsText(text); }, *this->stats);
    });
}

template <bool SSL>
MgtServer<SSL>::~MgtServer() {
    // The loop gets isRunning as its stop test; clearing it lets the loop return so the join can
    // finish.
    setRunning(false);
    if (metricsThread.joinable()) {
        metricsThread.join();
    }
}

template <bool SSL>
void MgtServer<SSL>::start() {
    listener->asyncAccept([this](Error const& error, std::unique_ptr<typename TcpServer<SSL>::Stream> stream) {
        onAccept(error, std::move(stream));
    });
}

template <bool SSL>
void MgtServer<SSL>::onAccept(Error const& error, std::unique_ptr<typename TcpServer<SSL>::Stream> stream) {
    // The accept-error handler is given start as its way to resume accepting; when it reports the
    // error as handled, this call returns without arming an accept itself.
    if (handleAcceptError(*listener, name, error, [this] { start(); })) {
        return;
    }
    try {
        // The stream's content moves into the client; the emptied holder is released right after.
        std::shared_ptr<HttpClientInterface> client = std::make_shared<HttpClient<SSL>>(std::move(*stream));
        stream.reset();
        std::string const sid = generateSid();
        // The connection reads the metrics text through a callback, so each read gets the latest
        // copy under the mutex instead of a snapshot taken now.
        auto connect = std::make_shared<MgtConnect>(name + "[Conn]", *cfg, sid, [this] { return metricsText(); },
                                                    client);
        connect->run();
    } catch (std::exception const& e) {
        // A system error while setting the client up, or no random bytes for the session id:
        // this connection is dropped, the port goes on accepting.
        LOGS_WRITE(LOGS_ERROR, "%s %s\n", name.c_str(), printableText(e.what()).c_str());
    }
    // Reached after success and after a caught exception alike, so a failed set-up does not stop
    // accepting.
    start();
}

template <bool SSL>
void MgtServer<SSL>::setRunning(bool value) {
    std::lock_guard<std::mutex> guard(mutex);
    running = value;
}

template <bool SSL>
bool MgtServer<SSL>::isRunning() {
    std::lock_guard<std::mutex> guard(mutex);
    return running;
}

template <bool SSL>
void MgtServer<SSL>::setMetricsText(std::string const& text) {
    std::lock_guard<std::mutex> guard(mutex);
    lastMetricsText = text;
}

template <bool SSL>
std::string MgtServer<SSL>::metricsText() {
    std::lock_guard<std::mutex> guard(mutex);
    return lastMetricsText;
}

template <bool SSL>
std::string MgtServer<SSL>::generateSid() {
    return SessionId::generate();
}

// Explicit instantiations for the plain and TLS ports let the template bodies stay in this file.
template class MgtServer<true>;
template class MgtServer<false>;

}  // namespace Gateway
