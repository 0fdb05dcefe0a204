// A gateway that reaches its user's thread limit must go on serving: the real program runs
// as a user of its own, allowed exactly the threads it starts (its main thread and one per
// I/O context), so the lookup thread of the verification service's host name cannot start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/gateway/fake_services.h"
#include "tests/support/child_process.h"
#include "tests/support/free_port.h"
#include "tests/support/gateway_bin.h"
#include "tests/support/http_probe.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thread_limit.h"

using namespace Gateway::Test;
using namespace std::chrono_literals;

namespace {

// Threads of a running gateway without a management port: the main thread, which waits for
// the pool, and one thread per I/O context.
int gatewayThreads() {
    return 1 + static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// True once process `pid` runs the program named `name` (it has left setpriv and prlimit).
bool runsAs(pid_t pid, std::string const& name, std::chrono::milliseconds timeout) {
    auto const until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string current;
        std::getline(comm, current);
        if (current == name) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(10ms);
    }
}

std::string const upgrade =
    "GET /t HTTP/1.1\r\nHost: gw\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";

}  // namespace

TEST(ThreadShortage, VerificationThatCannotResolveIs400AndThePortServesOn) {
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // the gateway's user reads its configuration
    FakeServices services;
    services.setAnswer("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
    uint16_t const port = freePort();
    std::string const yaml = "gwservers:\n  - listen: \"127.0.0.1:" + std::to_string(port) +
                             "\"\n    checktoken:\n      url: http://localhost:" +
                             std::to_string(services.verifyPort()) + "/v\n";
    std::string const config = dir.write("gw.yaml", yaml);
    ASSERT_EQ(::chmod(config.c_str(), 0644), 0);
    // The user may run one thread more than the gateway starts, but a second process of the
    // same user holds that slot until the gateway is to end: then the leak check at exit,
    // which needs a thread of its own, finds room.
    int const limit = gatewayThreads() + 1;
    auto const holding = threadLimitedCommand(limit, {"/bin/sleep", "300"});
    ChildProcess holder(holding.front(), {holding.begin() + 1, holding.end()}, dir.file("holder.log"));
    ASSERT_TRUE(runsAs(holder.pid(), "sleep", 10s)) << holder.output();
    auto const command = threadLimitedCommand(limit, {gatewayBin, "-c", config});
    ChildProcess gw(command.front(), {command.begin() + 1, command.end()}, dir.file("gw.log"));
    ASSERT_TRUE(gw.waitForLine("Listening on 127.0.0.1:" + std::to_string(port), 20s)) << gw.output();

    // Every request needs a lookup thread of its own, and none can start.
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        auto const r = HttpProbe(port).sendRaw(upgrade);
        ASSERT_TRUE(r.answered) << r.error << "\n" << gw.output();
        EXPECT_EQ(r.response.result_int(), 400) << r.raw;
        auto const info = HttpProbe(port).get("/info");
        ASSERT_TRUE(info.answered) << info.error << "\n" << gw.output();
        EXPECT_EQ(info.response.result_int(), 200);
    }
    EXPECT_TRUE(services.requests().empty());  // no request got past the resolve
    std::string const out = gw.output();
    EXPECT_NE(out.find("onConnect, ERR_RESOLVE [Resource temporarily unavailable"), std::string::npos) << out;
    EXPECT_EQ(out.find("Throw "), std::string::npos) << out;
    EXPECT_EQ(out.find("AddressSanitizer"), std::string::npos) << out;
    EXPECT_EQ(out.find("runtime error"), std::string::npos) << out;

    holder.sendSignal(SIGKILL);
    EXPECT_TRUE(holder.waitExit(10s).has_value());
    gw.sendSignal(SIGINT);
    EXPECT_EQ(gw.waitExit(15s), 2) << gw.output();
}
