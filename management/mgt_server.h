#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "foundation/cfg/mgt_server.h"
#include "foundation/error.h"
#include "foundation/logger.h"
#include "foundation/statistic_all.h"
#include "src/tcp/tcp_server.h"

namespace Gateway {

// The management port (TLS when SSL is true): serves the health document and the metrics
// text, one MgtConnect per accepted connection, and owns the metrics thread that refreshes
// the metrics text about every four seconds.
//
// A listening error is logged and leaves the server without a port for good; the metrics
// thread runs all the same. The destructor stops and joins the metrics thread (at most one
// metrics computation plus 6 s). The listener's handlers hold a plain pointer to the server,
// so it must not be destroyed while the pool still runs them; it is neither copied nor moved.
template <bool SSL>
class MgtServer : public Logger {
public:
    MgtServer(std::string_view name, std::vector<boost::asio::io_context>& ioContexts, Cfg::MGTServer const& cfg,
              StatisticAll& stats, std::list<std::string> const& alpn);
    ~MgtServer() override;
    MgtServer(MgtServer const&) = delete;
    MgtServer& operator=(MgtServer const&) = delete;

    // One accept on the listener; only while the listener exists.
    void start();

    void setRunning(bool value);
    bool isRunning();
    void setMetricsText(std::string const& text);
    // A copy of the last text of the metrics thread (empty before its first result).
    std::string metricsText();

    static std::string generateSid();

private:
    void onAccept(Error const& error, std::unique_ptr<typename TcpServer<SSL>::Stream> stream);

    Cfg::MGTServer const* cfg;
    StatisticAll* stats;
    std::optional<TcpServer<SSL>> listener;
    std::thread metricsThread;
    std::mutex mutex;  // guards lastMetricsText and running, nothing else
    std::string lastMetricsText;
    bool running = false;
};

}  // namespace Gateway
