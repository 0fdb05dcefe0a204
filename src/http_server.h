#pragma once

#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "foundation/cfg/gw_server.h"
#include "foundation/logger.h"
#include "foundation/statistic_all.h"
#include "src/tcp/tcp_server.h"

namespace Gateway {

// One gateway port. Listens as its "gwservers" entry says, logs whether that worked, and
// turns every accepted connection into an HttpClient, a ClientData with a fresh session id
// and a Connection that reads the client's request; then accepts the next connection.
// The object is neither copied nor moved (its listener's handlers hold a pointer to it).
template <bool SSL>
class HttpServer : public Logger {
public:
    // Listening errors are logged, not thrown; errors that are not system errors (a refused
    // cipher list) leave the constructor.
    HttpServer(std::string_view name, std::vector<boost::asio::io_context>& pool, Cfg::GWServer const& entry,
               StatisticAll& statistics, std::list<std::string> const& alpn);
    ~HttpServer() override;
    HttpServer(HttpServer const&) = delete;
    HttpServer& operator=(HttpServer const&) = delete;

    void start();
    static std::string generateSid();

private:
    void onAccept(Error const& error, std::unique_ptr<typename TcpServer<SSL>::Stream> stream);

    Cfg::GWServer const* cfg;
    StatisticAll* statistic;
    std::optional<TcpServer<SSL>> tcpServer;
};

}  // namespace Gateway
