// An HTTP head that never ends must not make the gateway buffer without end. Beside the header
// and the body, a chunked message carries a chunk-size line with its extensions and, after the
// last chunk, a trailer section; both can be made endless. Each of the gateway's three HTTP
// readers (a client's request on a gateway port, the verification service's answer, a request
// on the management port) must give up after a bounded number of bytes and fail the read the
// way an oversized header does.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>
#include <thread>

#include "tests/support/byte_pour.h"
#include "tests/support/free_port.h"
#include "tests/support/gateway_process.h"
#include "tests/support/http_probe.h"
#include "tests/support/temp_dir.h"

using namespace Gateway::Test;
using namespace std::chrono_literals;

namespace {

// What the gateway holds of one message: its 8192-byte header and body limits. The pour also
// fills the socket buffers of both kernels before the gateway's close reaches us; those are far
// below the bound, and far below what an unbounded reader takes.
constexpr std::size_t kReadLimit = 8192 + 8192;
constexpr std::size_t kKernelSlack = std::size_t{1} << 20;
constexpr std::size_t kPourLimit = std::size_t{64} << 20;

std::string listen(uint16_t port) { return "\"127.0.0.1:" + std::to_string(port) + "\""; }

enum class Reader { GatewayPort, VerificationAnswer, ManagementPort };

struct Shape {
    char const* label;
    std::string afterHead;  // the start of the chunked body
    std::string filler;     // poured again and again
};

// Repeats `piece` to about 64 KiB.
std::string repeated(std::string const& piece) {
    std::string out;
    while (out.size() < 64 * 1024) out += piece;
    return out;
}

std::string const kUpgrade =
    "GET /t HTTP/1.1\r\nHost: gw\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";

}  // namespace

TEST(ReadBound, EndlessChunkExtensionOrTrailerSectionFailsTheReadEarly) {
    Shape const shapes[] = {
        {"chunk extension", "1;", repeated("a")},
        {"trailer section", "1\r\nx\r\n0\r\n", repeated("X-Trailer: " + std::string(100, 'v') + "\r\n")},
    };
    TempDir dir;
    // One verification service per shape, on a gateway port of its own.
    PouringListener extService("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + shapes[0].afterHead,
                               shapes[0].filler, kPourLimit);
    PouringListener trailerService("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + shapes[1].afterHead,
                                   shapes[1].filler, kPourLimit);
    PouringListener const* services[] = {&extService, &trailerService};
    uint16_t const gwPorts[] = {freePort(), freePort()};
    uint16_t const mgtPort = freePort();
    std::string yaml = "gwservers:\n";
    for (int s = 0; s < 2; ++s) {
        yaml += "  - listen: " + listen(gwPorts[s]) + "\n    checktoken:\n      url: \"http://127.0.0.1:" +
                std::to_string(services[s]->port()) + "/verify\"\n";
    }
    yaml += "mgtserver:\n  listen: " + listen(mgtPort) + "\n";
    GatewayProcess gw(dir, yaml);
    ASSERT_TRUE(gw.waitFor("Listening on")) << gw.output();
    for (auto until = std::chrono::steady_clock::now() + 15s;
         gw.process().count("Listening on") < 3 && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(gw.process().count("Listening on"), 3u) << gw.output();

    struct Row {
        char const* label;
        Reader reader;
        std::string head;  // request head, chunked
    } const rows[] = {
        {"gateway port", Reader::GatewayPort, kUpgrade + "Transfer-Encoding: chunked\r\n\r\n"},
        {"verification answer", Reader::VerificationAnswer, ""},
        {"management port", Reader::ManagementPort,
         "GET /api/health HTTP/1.1\r\nHost: mgt\r\nTransfer-Encoding: chunked\r\n\r\n"},
    };
    for (Row const& row : rows) {
        for (int s = 0; s < 2; ++s) {
            Shape const& shape = shapes[s];
            SCOPED_TRACE(std::string(row.label) + ", endless " + shape.label);
            std::size_t const logFrom = gw.output().size();
            PourResult poured;
            if (row.reader == Reader::VerificationAnswer) {
                HttpProbe client(gwPorts[s], "", false, "127.0.0.1", 90s);
                HttpProbeResult const answer = client.sendRaw(kUpgrade + "\r\n");
                EXPECT_TRUE(answer.answered) << answer.error;
                EXPECT_EQ(answer.response.result_int(), 400) << answer.raw;
                ASSERT_TRUE(services[s]->waitDone(90s));
                poured = services[s]->result();
                EXPECT_TRUE(gw.process().waitForLine("Response fin ERR_READ", 10s, logFrom)) << gw.output();
            } else {
                uint16_t const port = row.reader == Reader::GatewayPort ? gwPorts[s] : mgtPort;
                poured = pourInto(port, row.head + shape.afterHead, shape.filler, kPourLimit, 90s);
                EXPECT_TRUE(gw.process().waitForLine("Connected Close ERR_READ", 10s, logFrom)) << gw.output();
            }
            EXPECT_TRUE(poured.refused) << poured.error << " after " << poured.accepted << " bytes";
            EXPECT_LT(poured.accepted, kReadLimit + kKernelSlack);
            std::printf("[ %s, endless %s: %zu bytes taken ]\n", row.label, shape.label, poured.accepted);
        }
    }
}
