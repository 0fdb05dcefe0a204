#pragma once
// The real palinor-gateway started with a configuration written into a test directory.
//
//   Gateway::Test::TempDir dir;
//   uint16_t port = Gateway::Test::freePort();
//   Gateway::Test::GatewayProcess gw(dir, "gwservers:\n  - listen: 127.0.0.1:" + std::to_string(port) + "\n");
//   ASSERT_TRUE(gw.waitFor("Listening on")) << gw.output();
//   ... talk to the port ...
//   gw.process().sendSignal(SIGINT);
//   EXPECT_EQ(gw.process().waitExit(std::chrono::seconds(10)), 2);
//
// The configuration goes to <dir>/gateway.yaml (or the name given), the log to
// <dir>/gateway.log; extra arguments follow "-c <file>". The process is killed when the
// object goes away.
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace Gateway::Test {

class GatewayProcess {
public:
    GatewayProcess(TempDir const& dir, std::string const& yaml, std::vector<std::string> const& extraArgs = {},
                   std::map<std::string, std::string> const& env = {}, std::string const& name = "gateway");

    ChildProcess& process() { return *child; }
    std::string output() const { return child->output(); }
    bool waitFor(std::string const& text, std::chrono::milliseconds timeout = std::chrono::seconds(15)) const {
        return child->waitForLine(text, timeout);
    }

private:
    std::unique_ptr<ChildProcess> child;
};

}  // namespace Gateway::Test
