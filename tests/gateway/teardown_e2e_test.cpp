// The ways the gateway ends must not touch freed memory: a start-up that fails after other
// listeners already wait for connections, and an interrupt while a tunnel is open. Run under
// the sanitizer build, any such access shows as a report in the output.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/free_port.h"
#include "tests/support/gateway_bin.h"
#include "tests/support/script_servers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certs.h"

using namespace Gateway::Test;
using namespace std::chrono_literals;

namespace {

std::string listen(uint16_t port) { return "\"127.0.0.1:" + std::to_string(port) + "\""; }

void expectNoSanitizerReport(std::string const& out) {
    EXPECT_EQ(out.find("AddressSanitizer"), std::string::npos) << out;
    EXPECT_EQ(out.find("LeakSanitizer"), std::string::npos) << out;
    EXPECT_EQ(out.find("runtime error"), std::string::npos) << out;
}

}  // namespace

// Plain ports listen (each with an accept pending on some I/O context) before a TLS port whose
// cipher list is refused ends the start-up.
TEST(Teardown, RefusedCipherListAfterListeningPortsEndsCleanly) {
    TempDir dir;
    TestCerts certs(dir.path());
    std::string const refusedTls = "    ssl:\n      key: " + certs.serverKey + "\n      cert: " + certs.serverCert +
                                   "\n      ciphers: NO-SUCH-CIPHER\n";
    std::string plainPorts = "gwservers:\n";
    for (int i = 0; i < 4; ++i) plainPorts += "  - listen: " + listen(freePort()) + "\n";

    struct Case {
        char const* label;
        std::string yaml;
    } const cases[] = {
        {"refused on a gateway port", plainPorts + "  - listen: " + listen(freePort()) + "\n" + refusedTls},
        {"refused on the management port",
         plainPorts + "mgtserver:\n  listen: " + listen(freePort()) + "\n" + refusedTls.substr(2)},
    };
    int n = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        std::string const name = "gw" + std::to_string(n++);
        ChildProcess gw(gatewayBin, {"-c", dir.write(name + ".yaml", c.yaml)}, dir.file(name + ".log"));
        EXPECT_EQ(gw.waitExit(30s), 1) << gw.output();
        EXPECT_NE(gw.output().find("[CRITICAL] UNKNOWN Error"), std::string::npos) << gw.output();
        expectNoSanitizerReport(gw.output());
    }
}

TEST(Teardown, InterruptWithAnOpenTunnelEndsWithStatus2) {
    TempDir dir;
    StubVerifier verifier(dir);
    EchoTarget echo(dir);
    uint16_t const port = freePort();
    ChildProcess gw(gatewayBin,
                    {"-c", dir.write("gw.yaml", "gwservers:\n  - listen: " + listen(port) +
                                                    "\n    checktoken:\n      url: \"" + verifier.url("/verify") +
                                                    "\"\n")},
                    dir.file("gw.log"));
    ASSERT_TRUE(gw.waitForLine("Listening on", 20s)) << gw.output();

    std::string const url = "ws://127.0.0.1:" + std::to_string(port) + "/t?port=" + std::to_string(echo.port());
    ChildProcess tunnel(systemPython, {HOLD_TUNNEL_PY, url, "60"}, dir.file("tunnel.log"));
    ASSERT_TRUE(tunnel.waitForLine("OPEN", 20s)) << tunnel.output() << gw.output();
    ASSERT_TRUE(gw.waitForLine(", OPEN up[", 10s)) << gw.output();

    gw.sendSignal(SIGINT);
    EXPECT_EQ(gw.waitExit(15s), 2);
    expectNoSanitizerReport(gw.output());
}
