// The management server in-process: its metrics thread reports the client count of the
// statistics, runs even without a port, and is joined by the destructor.
#include <gtest/gtest.h>

#include <chrono>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "foundation/cfg/mgt_server.h"
#include "foundation/statistic_all.h"
#include "management/mgt_server.h"
#include "tests/management/raw_http.h"
#include "tests/support/free_port.h"

namespace Gateway {
namespace {

namespace asio = boost::asio;

Cfg::MGTServer configFor(uint16_t port) {
    Cfg::MGTServer cfg;
    cfg.listen.value.address = asio::ip::make_address("127.0.0.1");
    cfg.listen.value.port = port;
    return cfg;
}

// Waits (at most 30 s) for the metrics thread's first text.
template <class Server>
std::string firstText(Server& server) {
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string text;
    while ((text = server.metricsText()).empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return text;
}

TEST(MgtServer, PortInUseStillRunsTheMetricsThread) {
    std::vector<asio::io_context> pool(1);
    asio::ip::tcp::acceptor occupant(pool[0], {asio::ip::make_address("127.0.0.1"), 0});
    Cfg::MGTServer const cfg = configFor(occupant.local_endpoint().port());
    StatisticAll stats;
    stats.clients.resize(3);

    MgtServer<false> server("[MgtServer]", pool, cfg, stats, {});
    std::string const text = firstText(server);
    EXPECT_NE(text.find("\ngateway_current_total_sessions 3\n"), std::string::npos) << text;
    EXPECT_TRUE(server.isRunning());
    // Leaving the scope joins the thread; a thread left running would abort the test.
}

TEST(MgtServer, NextServerInTheProcessServesMetrics) {
    StatisticAll stats;
    {
        // Stopped long before its first result: the destructor waits for the thread,
        // which is then still inside the script. Its pool (never run) goes with it.
        std::vector<asio::io_context> earlyPool(1);
        Cfg::MGTServer const cfg = configFor(Gateway::Test::freePort());
        MgtServer<false> early("[MgtServer]", earlyPool, cfg, stats, {});
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }

    stats.clients.resize(1);
    std::vector<asio::io_context> pool(1);
    Cfg::MGTServer const cfg = configFor(Gateway::Test::freePort());
    MgtServer<false> server("[MgtServer]", pool, cfg, stats, {});
    std::thread io([&pool] { pool[0].run(); });
    std::string const text = firstText(server);
    EXPECT_NE(text.find("\ngateway_current_total_sessions 1\n"), std::string::npos) << text;
    std::string const answer =
        Gateway::Test::rawExchange(cfg.listen.value.port, "GET /api/health/metrics HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_NE(answer.find("\r\n\r\n# HELP version_info Palinor Gateway version\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("\ngateway_current_total_sessions 1\n"), std::string::npos) << answer;
    pool[0].stop();
    io.join();
}

}  // namespace
}  // namespace Gateway
