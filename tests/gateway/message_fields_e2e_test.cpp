// The fields of an HTTP message that the gateway reads from outside. A chunked message may end
// with a trailer section; its fields are dropped, so they can neither make a request an
// upgrade, nor reach the verification service, nor pass the management port's token check,
// nor be relayed to the client from the verification service's answer. Every message may hold
// at most 100 fields, header and trailer together; one more fails the read as an oversized
// header does. The real program on loopback, raw listeners as verification services.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/free_port.h"
#include "tests/support/gateway_process.h"
#include "tests/support/http_probe.h"
#include "tests/support/raw_listener.h"
#include "tests/support/temp_dir.h"

using namespace Gateway::Test;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kFieldLimit = 100;
char const* const kMgtToken = "c0ffee";

std::string const kRefusal = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n";

std::string const kUpgradeFields =
    "Host: gw\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";

std::string listen(uint16_t port) { return "\"127.0.0.1:" + std::to_string(port) + "\""; }

// Tiny fields "a: n" until `lines` holds `count` field lines.
std::string padTo(std::string lines, std::size_t count) {
    std::size_t have = 0;
    for (std::size_t at = lines.find("\r\n"); at != std::string::npos; at = lines.find("\r\n", at + 2)) ++have;
    for (std::size_t i = have; i < count; ++i) lines += "a: " + std::to_string(i) + "\r\n";
    return lines;
}

// A chunked message: start line, `headerFields` field lines (the given ones first, then tiny
// ones), an empty body, and a trailer section of `trailerFields` tiny fields.
std::string chunkedMessage(std::string const& startLine, std::string const& fields, std::size_t headerFields,
                           std::size_t trailerFields) {
    return startLine + "\r\n" + padTo(fields + "Transfer-Encoding: chunked\r\n", headerFields) + "\r\n0\r\n" +
           padTo("", trailerFields) + "\r\n";
}

// One gateway: a port per verification service given, and a management port whose health route
// asks for kMgtToken.
class FieldGateway {
public:
    FieldGateway(TempDir const& dir, std::vector<RawListener const*> const& services) : mgtPort(freePort()) {
        std::string yaml = "gwservers:\n";
        for (RawListener const* service : services) {
            ports.push_back(freePort());
            yaml += "  - listen: " + listen(ports.back()) + "\n    checktoken:\n      url: \"http://127.0.0.1:" +
                    std::to_string(service->port()) + "/verify\"\n";
        }
        yaml += "mgtserver:\n  listen: " + listen(mgtPort) + "\n  token: \"" + kMgtToken + "\"\n";
        process = std::make_unique<GatewayProcess>(dir, yaml);
    }

    bool listening() const {
        for (uint16_t port : ports) {
            if (!process->waitFor("Listening on 127.0.0.1:" + std::to_string(port))) return false;
        }
        return process->waitFor("Listening on 127.0.0.1:" + std::to_string(mgtPort));
    }

    std::vector<uint16_t> ports;
    uint16_t mgtPort;
    std::unique_ptr<GatewayProcess> process;
};

}  // namespace

TEST(MessageFields, TrailerFieldsNeverJoinTheRequest) {
    TempDir dir;
    RawListener service("127.0.0.1", 0, kRefusal);
    FieldGateway gw(dir, {&service});
    ASSERT_TRUE(gw.listening()) << gw.process->output();

    // The header asks for no upgrade; the trailer would make it one and bring a token along.
    std::string const upgradeInTrailer =
        "GET /t HTTP/1.1\r\nHost: gw\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Transfer-Encoding: chunked\r\n\r\n0\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "X-Pnor-Token: from-trailer\r\n\r\n";
    HttpProbeResult const notUpgrade = HttpProbe(gw.ports[0]).sendRaw(upgradeInTrailer);
    EXPECT_TRUE(notUpgrade.answered) << notUpgrade.error;
    EXPECT_EQ(notUpgrade.response.result_int(), 406) << notUpgrade.raw;
    EXPECT_EQ(service.connections(), 0u);

    // A true upgrade: only the header's token goes to the service, nothing of the trailer.
    std::string const tokenInTrailer = "GET /t HTTP/1.1\r\n" + kUpgradeFields +
                                       "X-Pnor-Token: from-header\r\nTransfer-Encoding: chunked\r\n\r\n"
                                       "0\r\nX-Pnor-Token: from-trailer\r\nX-Pnor-Room: from-trailer\r\n\r\n";
    HttpProbeResult const upgrade = HttpProbe(gw.ports[0]).sendRaw(tokenInTrailer);
    EXPECT_EQ(upgrade.response.result_int(), 401) << upgrade.raw;
    ASSERT_TRUE(service.waitForRequests(1, 10s));
    std::string const sent = service.requests().back();
    EXPECT_NE(sent.find("\r\nX-Pnor-Token: from-header\r\n"), std::string::npos) << sent;
    EXPECT_EQ(sent.find("from-trailer"), std::string::npos) << sent;
    EXPECT_EQ(sent.find("X-Pnor-Room"), std::string::npos) << sent;

    // The management port's token check reads the header alone.
    std::string const authorizationInTrailer =
        "GET /api/health HTTP/1.1\r\nHost: mgt\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nAuthorization: Token " +
        std::string(kMgtToken) + "\r\n\r\n";
    HttpProbeResult const health = HttpProbe(gw.mgtPort).sendRaw(authorizationInTrailer);
    EXPECT_TRUE(health.answered) << health.error;
    EXPECT_EQ(health.response.result_int(), 401) << health.raw;
}

TEST(MessageFields, TrailerFieldsOfTheVerificationAnswerNeverReachTheClient) {
    TempDir dir;
    RawListener service("127.0.0.1", 0,
                        "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"
                        "5\r\nnope!\r\n0\r\nX-From-Trailer: t1\r\nSet-Cookie: session=planted\r\n\r\n");
    FieldGateway gw(dir, {&service});
    ASSERT_TRUE(gw.listening()) << gw.process->output();

    HttpProbeResult const r = HttpProbe(gw.ports[0]).sendRaw("GET /t HTTP/1.1\r\n" + kUpgradeFields + "\r\n");
    ASSERT_TRUE(r.answered) << r.error;
    EXPECT_EQ(r.response.result_int(), 403) << r.raw;
    EXPECT_EQ(r.response.body(), "nope!");
    EXPECT_EQ(r.response[boost::beast::http::field::content_type], "text/plain");
    EXPECT_EQ(r.raw.find("X-From-Trailer"), std::string::npos) << r.raw;
    EXPECT_EQ(r.raw.find("session=planted"), std::string::npos) << r.raw;
}

TEST(MessageFields, OneFieldOverTheBoundFailsTheReadOnEveryReader) {
    struct Count {
        std::size_t header;
        std::size_t trailer;
        bool taken;
    } const counts[] = {
        {kFieldLimit, 0, true},
        {kFieldLimit + 1, 0, false},
        {60, kFieldLimit - 60, true},
        {60, kFieldLimit - 60 + 1, false},
    };
    TempDir dir;
    RawListener client("127.0.0.1", 0, kRefusal);  // service for the client's request rows
    std::vector<std::unique_ptr<RawListener>> answers;  // one service per verification answer row
    std::vector<RawListener const*> services{&client};
    for (Count const& count : counts) {
        answers.push_back(std::make_unique<RawListener>(
            "127.0.0.1", 0, chunkedMessage("HTTP/1.1 401 Unauthorized", "", count.header, count.trailer)));
        services.push_back(answers.back().get());
    }
    FieldGateway gw(dir, services);
    ASSERT_TRUE(gw.listening()) << gw.process->output();

    std::size_t contacted = 0;
    for (std::size_t i = 0; i < std::size(counts); ++i) {
        Count const& count = counts[i];
        SCOPED_TRACE(std::to_string(count.header) + " header fields, " + std::to_string(count.trailer) +
                     " trailer fields");
        {
            SCOPED_TRACE("gateway port");
            std::size_t const logFrom = gw.process->output().size();
            HttpProbeResult const r = HttpProbe(gw.ports[0]).sendRaw(
                chunkedMessage("GET /t HTTP/1.1", kUpgradeFields, count.header, count.trailer));
            if (count.taken) {
                EXPECT_EQ(r.response.result_int(), 401) << r.raw;
                ++contacted;
                EXPECT_TRUE(client.waitForRequests(contacted, 10s));
            } else {
                EXPECT_FALSE(r.answered) << r.raw;
                EXPECT_TRUE(r.closed) << r.error;
                EXPECT_TRUE(gw.process->process().waitForLine("Connected Close ERR_READ", 10s, logFrom))
                    << gw.process->output();
            }
            EXPECT_EQ(client.connections(), contacted);
        }
        {
            SCOPED_TRACE("management port");
            std::size_t const logFrom = gw.process->output().size();
            HttpProbeResult const r = HttpProbe(gw.mgtPort).sendRaw(chunkedMessage(
                "GET /api/health HTTP/1.1", "Host: mgt\r\nAuthorization: Token " + std::string(kMgtToken) + "\r\n",
                count.header, count.trailer));
            if (count.taken) {
                EXPECT_EQ(r.response.result_int(), 200) << r.raw;
            } else {
                EXPECT_FALSE(r.answered) << r.raw;
                EXPECT_TRUE(r.closed) << r.error;
                EXPECT_TRUE(gw.process->process().waitForLine("Connected Close ERR_READ", 10s, logFrom))
                    << gw.process->output();
            }
        }
        {
            SCOPED_TRACE("verification answer");
            std::size_t const logFrom = gw.process->output().size();
            HttpProbeResult const r =
                HttpProbe(gw.ports[1 + i]).sendRaw("GET /t HTTP/1.1\r\n" + kUpgradeFields + "\r\n");
            EXPECT_EQ(r.response.result_int(), count.taken ? 401u : 400u) << r.raw;
            if (!count.taken) {
                EXPECT_TRUE(gw.process->process().waitForLine("Response fin ERR_READ", 10s, logFrom))
                    << gw.process->output();
            }
        }
    }
}
