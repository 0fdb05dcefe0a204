// A port must come back after the process ran out of file descriptors: the real gateway
// started under a low descriptor limit, filled with idle connections until accepting fails,
// then relieved. The port pauses 10 s and then answers again.
//
// The shortage is ended by raising the limit of the running process before the idle
// connections close: the sanitizer build checks object types through a pipe and reports a
// false error when it cannot get one, so the process is kept at its limit no longer than needed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "tests/support/child_process.h"
#include "tests/support/free_port.h"
#include "tests/support/gateway_bin.h"
#include "tests/support/http_probe.h"
#include "tests/support/temp_dir.h"

using namespace Gateway::Test;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// Descriptors an idle gateway holds: standard streams, the listening socket, and three per I/O
// context (epoll, its wake-up and its timer).
int idleDescriptors() {
    return 6 + 3 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// True when one request gets a complete 200 answer within `timeout`.
bool answers(uint16_t port, std::string const& target, std::chrono::milliseconds timeout) {
    auto const r = HttpProbe(port, "", false, "127.0.0.1", timeout).get(target);
    return r.answered && r.response.result_int() == 200;
}

// One gateway started under a low descriptor limit, and the idle connections that fill it.
struct Shortage {
    Shortage(std::string label, bool management, int limit)
        : label(std::move(label)), management(management), limit(limit) {}

    std::string label;
    bool management;  // the management port, else a gateway port
    int limit;
    uint16_t port = freePort();
    std::unique_ptr<ChildProcess> gw;
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> idle;

    std::string target() const { return management ? "/api/health" : "/info"; }
};

}  // namespace

// Where in the run the shortage strikes depends on the limit: connections are given to contexts
// in a fixed pseudo-random order, and a context not ready by then would need descriptors of its
// own (with eight contexts, 13 and 14 to spare make the shortage meet the last such context).
// The limits are tried at once, so that their pauses overlap.
TEST(DescriptorShortage, PortAnswersAgainAfterThePause) {
    TempDir dir;
    rlimit plenty{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &plenty), 0);
    std::vector<Shortage> runs;
    for (bool const management : {true, false}) {
        // A few to spare at least: the sanitizer build needs two for its own checks, and the
        // metrics script opens files as it runs.
        for (int const spare : {6, 10, 13, 14}) {
            int const limit = idleDescriptors() + spare;
            runs.emplace_back(std::string(management ? "management" : "gateway") + " port, limit " +
                                  std::to_string(limit),
                              management, limit);
        }
    }

    // Fresh processes with the (soft) limit set before the gateway starts.
    for (size_t i = 0; i < runs.size(); ++i) {
        Shortage& run = runs[i];
        std::string const endpoint = "\"127.0.0.1:" + std::to_string(run.port) + "\"";
        std::string const yaml = run.management ? "mgtserver:\n  listen: " + endpoint + "\n"
                                                : "gwservers:\n  - listen: " + endpoint + "\n";
        std::string const name = "gw" + std::to_string(i);
        run.gw = std::make_unique<ChildProcess>(
            "/usr/bin/prlimit",
            std::vector<std::string>{"--nofile=" + std::to_string(run.limit) + ":" + std::to_string(plenty.rlim_max),
                                     gatewayBin, "-c", dir.write(name + ".yaml", yaml)},
            dir.file(name + ".log"));
    }
    for (Shortage& run : runs) {
        SCOPED_TRACE(run.label);
        ASSERT_TRUE(run.gw->waitForLine("Listening on 127.0.0.1:" + std::to_string(run.port), 20s))
            << run.gw->output();
        ASSERT_TRUE(answers(run.port, run.target(), 10s)) << run.gw->output();
    }

    asio::io_context io;
    for (Shortage& run : runs) {
        SCOPED_TRACE(run.label);
        // Idle connections until the gateway has no descriptor left for the next one (the
        // process cannot hold more than `limit`; the rest wait in the backlog).
        for (int i = 0; i < run.limit + 4; ++i) {
            auto socket = std::make_unique<asio::ip::tcp::socket>(io);
            boost::system::error_code ec;
            socket->connect({asio::ip::make_address("127.0.0.1"), run.port}, ec);
            ASSERT_FALSE(ec) << ec.message() << "\n" << run.gw->output();
            run.idle.push_back(std::move(socket));
        }
        // Watched closely: the process stays out of descriptors no longer than needed.
        auto const until = std::chrono::steady_clock::now() + 15s;
        while (run.gw->count(" Error accept, restart timeout 10 sec - ERR_ACCEPT [") == 0 &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(2ms);
        }
        EXPECT_EQ(run.gw->count(" Error accept, restart timeout 10 sec - ERR_ACCEPT ["), 1u) << run.gw->output();
        // The shortage ends.
        EXPECT_EQ(::prlimit(run.gw->pid(), RLIMIT_NOFILE, &plenty, nullptr), 0);
    }
    for (Shortage& run : runs) run.idle.clear();

    // Every port answers again once its pause is over.
    auto const deadline = std::chrono::steady_clock::now() + 30s;
    for (Shortage& run : runs) {
        SCOPED_TRACE(run.label);
        bool back = answers(run.port, run.target(), 2s);
        while (!back && run.gw->running() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(200ms);
            back = answers(run.port, run.target(), 2s);
        }
        EXPECT_TRUE(back) << run.gw->output();

        std::string const out = run.gw->output();
        EXPECT_EQ(out.find("Throw "), std::string::npos) << out;
        EXPECT_EQ(out.find("AddressSanitizer"), std::string::npos) << out;
        EXPECT_EQ(out.find("runtime error"), std::string::npos) << out;
        run.gw->sendSignal(SIGINT);
        EXPECT_EQ(run.gw->waitExit(15s), 2);
    }
}
