#pragma once
// A real palinor-gateway whose only port is the management port, on 127.0.0.1 at a free port.
//
//   MgtGateway gw(R"(  token: "abc123")");          // lines added to the "mgtserver" section
//   std::string answer = rawExchange(gw.port, "GET /api/health HTTP/1.1\r\n...");
//
// `env` is added to the gateway's environment; `otherSections` (whole YAML sections such as
// "gwservers:") go before the "mgtserver" section. The constructor returns once the
// management port listens.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/free_port.h"
#include "tests/support/gateway_bin.h"
#include "tests/support/temp_dir.h"

namespace Gateway::Test {

struct MgtGateway {
    explicit MgtGateway(std::string const& mgtLines, std::map<std::string, std::string> const& env = {},
                        std::string const& otherSections = "")
        : port(freePort()) {
        std::string const cfg = dir.write("gw.yaml", otherSections + "mgtserver:\n  listen: \"127.0.0.1:" +
                                                         std::to_string(port) + "\"\n" + mgtLines +
                                                         "\nloglevel:\n  info: true\n");
        process = std::make_unique<ChildProcess>(gatewayBin, std::vector<std::string>{"-c", cfg},
                                                 dir.file("gw.log"), env);
        listening = process->waitForLine("Listening on 127.0.0.1:" + std::to_string(port), std::chrono::seconds(20));
        EXPECT_TRUE(listening) << process->output();
    }

    TempDir dir;
    uint16_t port;
    std::unique_ptr<ChildProcess> process;
    bool listening = false;
};

// "GET <target> HTTP/1.1" with a Host field and the given extra field lines ("Name: value\r\n").
inline std::string get(std::string const& target, std::string const& fields = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields + "\r\n";
}

inline std::string const kHealthAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 85\r\n\r\n"
    "{\"status\":\"pass\",\"version\":\"0.7.0.24320\",\"output\":\"\",\"description\":\"Palinor Gateway\"}";
inline std::string const kMetricsHead =
    "HTTP/1.1 200 OK\r\nContent-Type: application/openmetrics-text; version=1.0.0; charset=utf-8\r\n"
    "Content-Length: ";
inline std::string const kUnauthorized = "HTTP/1.1 401 Unauthorized\r\n\r\n";
inline std::string const kNotAcceptable = "HTTP/1.1 406 Not Acceptable\r\n\r\n";

}  // namespace Gateway::Test
