// End-to-end checks of palinor-gateway: the real program on loopback ports, driven by
// Boost.Beast clients, with a stand-in verification service and an echo target.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "tests/gateway/fake_services.h"
#include "tests/support/child_process.h"
#include "tests/support/free_port.h"
#include "tests/support/gateway_bin.h"
#include "tests/support/gateway_process.h"
#include "tests/support/http_probe.h"
#include "tests/support/pseudo_terminal.h"
#include "tests/support/raw_listener.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certs.h"

using namespace Gateway::Test;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {

// Counts occurrences that do not overlap, because each search resumes after the previous match:
// "aa" in "aaa" counts once.
size_t countOf(std::string const& text, std::string const& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// The same text serves as the listen value in the YAML and inside the expected log lines.
std::string listen(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// `extra` follows the listen line, so text indented by four spaces (such as "    checktoken:")
// belongs to this server entry, while unindented text (such as "mgtserver:") starts a new
// top-level key.
std::string plainServer(uint16_t port, std::string const& extra = "") {
    return "gwservers:\n  - listen: " + listen(port) + "\n" + extra;
}

// The "/info" renderings of a gateway without clients, started at `start`.
std::string compactInfo(std::string const& start, bool full) {
    // The compact JSON has every counter at zero and numClients 0. With `full`, an empty clients
    // array comes just before the closing brace.
    return R"({"timeStart":")" + start +
           R"(","allDevice":{"webUp":{"recvBytes":0,"sendBytes":0,"recvFrames":0,"sendFrames":0},)"
           R"("tcpDown":{"recvBytes":0,"sendBytes":0},)"
           R"("udpDown":{"recvBytes":0,"sendBytes":0,"recvFrames":0,"sendFrames":0}},"numClients":0)" +
           (full ? std::string(R"(,"clients":[])") : std::string()) + "}";
}

// Uses four-space indentation. `frames` is shared by webUp and udpDown; tcpDown has only byte
// counters.
std::string prettyInfo(std::string const& start, bool full) {
    std::string const frames = "            \"recvFrames\": 0,\n            \"sendFrames\": 0\n";
    std::string text = "{\n    \"timeStart\": \"" + start + "\",\n    \"allDevice\": {\n" +
                       "        \"webUp\": {\n            \"recvBytes\": 0,\n            \"sendBytes\": 0,\n" + frames +
                       "        },\n        \"tcpDown\": {\n            \"recvBytes\": 0,\n            \"sendBytes\": 0\n" +
                       "        },\n        \"udpDown\": {\n            \"recvBytes\": 0,\n            \"sendBytes\": 0,\n" +
                       frames + "        }\n    },\n    \"numClients\": 0";
    return text + (full ? ",\n    \"clients\": []\n}" : "\n}");
}

// The plain-text form uses CRLF lines and no braces or commas; an object's key is followed by an
// empty value and its members come on the following lines.
std::string textInfo(std::string const& start, bool full) {
    auto counters = [](bool frames) {
        std::string t = "\r\n            \"recvBytes\": 0\r\n            \"sendBytes\": 0\r\n";
        if (frames) t += "            \"recvFrames\": 0\r\n            \"sendFrames\": 0\r\n";
        return t;
    };
    std::string text = "\r\n    \"timeStart\": \"" + start + "\"\r\n    \"allDevice\": \r\n" + "        \"webUp\": " +
                       counters(true) + "        \"tcpDown\": " + counters(false) + "        \"udpDown\": " +
                       counters(true) + "    \"numClients\": 0\r\n";
    // With `full`, a clients key with an empty value is added as the last line.
    return text + (full ? "    \"clients\": \r\n" : "");
}

// Keeps the fields in wire order, duplicates included, so a comparison with this list checks both
// which fields arrive and their order.
std::vector<std::pair<std::string, std::string>> fieldsOf(http::fields const& fields) {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto const& f : fields) out.emplace_back(std::string(f.name_string()), std::string(f.value()));
    return out;
}

// An "ssl" section at the given indentation (the passphrase left empty unless given).
std::string sslSection(std::string const& indent, std::string const& key, std::string const& cert,
                       std::string const& passphrase = "") {
    // The passphrase line is always written, with an empty value when none is given.
    return indent + "ssl:\n" + indent + "  key: " + key + "\n" + indent + "  cert: " + cert + "\n" + indent +
           "  passphrase: " + passphrase + "\n";
}

// Each field in `extra` must end with CRLF; the blank line that ends the header is added after it.
std::string upgradeRequest(std::string const& target, std::string const& extra = "") {
    return "GET " + target +
           " HTTP/1.1\r\nHost: gw\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
           "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
           extra + "\r\n";
}

// Content-Length is the byte size of `json`.
std::string okAnswer(std::string const& json) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(json.size()) +
           "\r\n\r\n" + json;
}

// A WebSocket client whose every step is bounded in time.
class WsClient {
public:
    // The TCP connect blocks and is not bounded by run. The decorator sets each given field on the
    // handshake request, replacing any field of the same name, which lets a test pass
    // X-Pnor-Token, X-Forwarded-For or its own Sec-WebSocket-Protocol.
    bool connect(uint16_t port, std::string const& target, std::map<std::string, std::string> const& fields) {
        asio::ip::tcp::endpoint const endpoint(asio::ip::make_address("127.0.0.1"), port);
        ws.next_layer().connect(endpoint, ec);
        if (ec) return false;
        ws.set_option(websocket::stream_base::decorator([fields](websocket::request_type& req) {
            for (auto const& [k, v] : fields) req.set(k, v);
        }));
        ws.async_handshake(response, "127.0.0.1:" + std::to_string(port), target,
                           [this](beast::error_code e) { done(e); });
        return run();
    }
    bool write(std::string const& data) {
        // Binary frames carry the payload byte for byte.
        ws.binary(true);
        ws.async_write(asio::buffer(data), [this](beast::error_code e, size_t) { done(e); });
        return run();
    }
    // Reads one message. `data` receives whatever the buffer holds even when the read fails or
    // times out.
    bool read(std::string& data) {
        beast::flat_buffer buffer;
        ws.async_read(buffer, [this](beast::error_code e, size_t) { done(e); });
        bool ok = run();
        data = beast::buffers_to_string(buffer.data());
        return ok;
    }
    // The result is ignored, since the test is already over when this runs.
    void close() {
        ws.async_close(websocket::close_code::normal, [this](beast::error_code e) { done(e); });
        run();
    }

    websocket::response_type response;
    beast::error_code ec;

private:
    // `finished` lets run tell a completed handler from a step cut off by the 10 s bound.
    void done(beast::error_code e) {
        ec = e;
        finished = true;
    }
    // restart is needed because a previous run_for leaves the context stopped. When the handler
    // has not run within 10 s, `ec` is set to timed_out and the step reports failure.
    bool run() {
        finished = false;
        io.restart();
        io.run_for(10s);
        if (!finished) ec = asio::error::timed_out;
        return !ec;
    }

    asio::io_context io;
    // The stream is built on `io`, so `io` has to be declared above it: members are constructed in
    // declaration order.
    websocket::stream<asio::ip::tcp::socket> ws{io};
    bool finished = false;
};

class GatewayE2E : public ::testing::Test {
protected:
    // Waiting for `ready` uses EXPECT, so the test goes on with a gateway that never became ready.
    // Each process is kept in `started` so TearDown can check it.
    std::shared_ptr<GatewayProcess> start(std::string const& yaml, std::string const& ready = "Listening on") {
        auto gw = std::make_shared<GatewayProcess>(dir, yaml);
        EXPECT_TRUE(gw->waitFor(ready)) << gw->output();
        started.push_back(gw);
        return gw;
    }

    // Every gateway must still run (or have ended through the interrupt a test sent), with
    // no sanitizer report in its output.
    void TearDown() override {
        // A gateway that has ended must have exited with status 2, which is the status after
        // SIGINT. waitExit(0ms) only collects a status that already exists.
        for (auto const& gw : started) {
            if (!gw->process().running()) {
                EXPECT_EQ(gw->process().waitExit(0ms), 2);
            }
            std::string const out = gw->output();
            EXPECT_EQ(out.find("AddressSanitizer"), std::string::npos) << out;
            EXPECT_EQ(out.find("runtime error"), std::string::npos) << out;
        }
    }

    std::vector<std::shared_ptr<GatewayProcess>> started;

    TempDir dir;
};

}  // namespace

// The first request (`?json`) yields the gateway's start time, and every expected body below is
// built from it.
TEST_F(GatewayE2E, InfoIsRenderedInEveryForm) {
    uint16_t const port = freePort();
    auto gw = start(plainServer(port));
    HttpProbe probe(port);

    auto first = probe.get("/info?json");
    ASSERT_TRUE(first.answered) << first.error;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(first.response.body(), m, std::regex(R"re("timeStart":"([^"]+)")re")));
    std::string const start = m[1];
    // A start time is a date, a time with milliseconds, and a four-digit UTC offset.
    EXPECT_TRUE(std::regex_match(start, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [+-]\d{4})"))) << start;

    // In this table, query names match case-sensitively ("JSON" gives text). Values are ignored
    // ("json=no" is still json, "full=0" is still full). pretty changes only the json form.
    // Percent-escapes in the path and in the query are decoded. Only an Accept of exactly
    // "application/json" selects json: a list or another letter case gives text.
    struct Case {
        char const* target;
        char const* accept;
        char const* type;
        std::string body;
    } const cases[] = {
        {"/info", "", "text/plain", textInfo(start, false)},
        {"/info?full", "", "text/plain", textInfo(start, true)},
        {"/info?pretty", "", "text/plain", textInfo(start, false)},
        {"/info?JSON", "", "text/plain", textInfo(start, false)},
        {"/info?json", "", "application/json", compactInfo(start, false)},
        {"/info?json&full", "", "application/json", compactInfo(start, true)},
        {"/info?json=no&pretty", "", "application/json", prettyInfo(start, false)},
        {"/info?pretty=1&full=0&json", "", "application/json", prettyInfo(start, true)},
        {"/info?%6Ason", "", "application/json", compactInfo(start, false)},
        {"/%69nfo?json", "", "application/json", compactInfo(start, false)},
        {"/info", "application/json", "application/json", compactInfo(start, false)},
        {"/info?full", "application/json", "application/json", compactInfo(start, true)},
        {"/info", "application/json, text/plain", "text/plain", textInfo(start, false)},
        {"/info", "Application/JSON", "text/plain", textInfo(start, false)},
    };
    // Each answer must carry exactly Content-Type and Content-Length, in that order, and the
    // connection is closed after every answer.
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " Accept: " + c.accept);
        auto r = probe.get(c.target, c.accept);
        ASSERT_TRUE(r.answered) << r.error;
        EXPECT_EQ(r.response.result_int(), 200);
        EXPECT_EQ(r.response.body(), c.body);
        using F = std::vector<std::pair<std::string, std::string>>;
        EXPECT_EQ(fieldsOf(r.response), (F{{"Content-Type", c.type}, {"Content-Length", std::to_string(c.body.size())}}));
        EXPECT_TRUE(r.closed);
    }

    // HTTP/1.0 is answered too, and a keep-alive wish does not keep the connection open.
    auto old = probe.sendRaw("GET /info?json HTTP/1.0\r\n\r\n");
    // An HTTP/1.0 request without a Host field is served too.
    ASSERT_TRUE(old.answered) << old.error;
    EXPECT_EQ(old.response.body(), compactInfo(start, false));
    auto keep = probe.sendRaw("GET /info?json HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n");
    ASSERT_TRUE(keep.answered) << keep.error;
    // The answer is HTTP/1.1 and the connection is closed even though keep-alive was asked for.
    EXPECT_EQ(keep.response.version(), 11);
    EXPECT_TRUE(keep.closed);
}

TEST_F(GatewayE2E, OtherRequestsAreRefusedAndOversizeOnesDropped) {
    uint16_t const port = freePort();
    auto gw = start(plainServer(port));
    HttpProbe probe(port);

    // An unknown path, the path in capitals, a trailing slash, HEAD, POST, and an upgrade over
    // HTTP/1.0 all get the same reply.
    char const* const refused[] = {
        "GET /x HTTP/1.1\r\n\r\n",
        "GET /INFO HTTP/1.1\r\n\r\n",
        "GET /info/ HTTP/1.1\r\n\r\n",
        "HEAD /info HTTP/1.1\r\n\r\n",
        "POST /info HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}",
        "GET /x HTTP/1.0\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
    };
    for (auto const* raw : refused) {
        SCOPED_TRACE(raw);
        auto r = probe.sendRaw(raw);
        ASSERT_TRUE(r.answered) << r.error;
        // The raw reply is compared exactly, so the 406 must have no header fields and no body.
        EXPECT_EQ(r.raw, "HTTP/1.1 406 Not Acceptable\r\n\r\n") << r.error;
        EXPECT_TRUE(r.closed);
    }

    // A 9000-byte header, a 9000-byte body, and bytes that are not HTTP are all dropped without a
    // single byte in reply.
    std::string const bigHeader = "GET /info HTTP/1.1\r\nX-Pad: " + std::string(9000, 'a') + "\r\n\r\n";
    std::string const bigBody = "POST /info HTTP/1.1\r\nContent-Length: 9000\r\n\r\n" + std::string(9000, 'b');
    std::string const garbage = "\x16\x03\x01 not http at all\r\n\r\n";
    for (auto const& raw : {bigHeader, bigBody, garbage}) {
        auto r = probe.sendRaw(raw);
        EXPECT_FALSE(r.answered);
        EXPECT_TRUE(r.raw.empty());
        EXPECT_TRUE(r.closed) << r.error;
    }
    // The dropped connections appear in the log with the ERR_READ close reason.
    EXPECT_TRUE(gw->waitFor("Connected Close ERR_READ"));
    // Still serving.
    EXPECT_TRUE(probe.get("/info").answered);
}

TEST_F(GatewayE2E, StartAndConnectionLinesAreLogged) {
    uint16_t const port = freePort();
    auto gw = start(plainServer(port));
    ASSERT_TRUE(HttpProbe(port)
                    .sendRaw("GET /info HTTP/1.1\r\nAuthorization: Bearer s3cr3t-1\r\nX-A: b\r\n"
                             "cookie: sess=s3cr3t-2\r\n\r\n")
                    .answered);
    ASSERT_TRUE(gw->waitFor("Connected Close"));
    std::string const out = gw->output();
    // A session id is 32 lowercase hex digits.
    std::string const sid = "SID [0-9a-f]{32}";
    // Each pattern is searched on its own, so their order in the log is not checked. Regex
    // characters such as dots, brackets and asterisks are escaped.
    for (std::string const& line : {
             std::string(R"(\[INFO\] Starting: Palinor Gateway, version: 0\.7\.0\.24320\n)"),
             std::string(R"(\[INFO\] Configure:\ngwservers:\n  - listen: 127\.0\.0\.1:)") + std::to_string(port),
             std::string(R"(\[INFO\] \[HttpServer\] Listening on 127\.0\.0\.1:)") + std::to_string(port) + "\n",
             R"(\[INFO\] \[HttpServer\]\[Conn\] )" + sid + R"( Connection Open\n)",
             // Credentials are kept out of the log.
             R"(\[INFO\] \[HttpServer\]\[Conn\] )" + sid +
                 R"( Request:\nGET /info HTTP/1\.1\r\nAuthorization: \*\*\*\*\r\nX-A: b\r\ncookie: \*\*\*\*\r\n\r\n\n)",
             R"(\[INFO\] \[HttpServer\]\[Conn\] )" + sid + R"( Response:\nHTTP/1\.1 200 OK\r\n)",
             R"(\[INFO\] \[HttpServer\]\[Conn\] )" + sid + R"( Connected Close ERR_OK\n)",
         }) {
        EXPECT_TRUE(std::regex_search(out, std::regex(line))) << line << "\n---\n" << out;
    }
    // Neither secret value appears anywhere in the output, not only in the Request entry.
    EXPECT_EQ(out.find("s3cr3t"), std::string::npos);
}

// What the client, the verification service and a management client send is printed in
// the "Request:" and "Response:" entries with its line ends and other control characters
// escaped, so that none of it can pass for a log entry of its own; what goes over the wire
// is unchanged.
TEST_F(GatewayE2E, PeerTextInMessageEntriesCannotStartALogLine) {
    // `forged` is a line end followed by text shaped like a log-line prefix; `shown` is how it
    // must appear in the log, with the line end written as a backslash and n.
    std::string const forged = "\n[1999-12-31 23:59:59.999 +0000] [PID:1] [CRITICAL] forged";
    std::string const shown = "\\n[1999-12-31 23:59:59.999 +0000] [PID:1] [CRITICAL] forged";
    FakeServices services;
    uint16_t const port = freePort();
    uint16_t const mgtPort = freePort();
    auto gw = start(plainServer(port) + "    checktoken:\n      url: http://127.0.0.1:" +
                    std::to_string(services.verifyPort()) + "/v\nmgtserver:\n  listen: " + listen(mgtPort) + "\n");
    // start waits only for the first "Listening on", so the management port gets its own wait.
    ASSERT_TRUE(gw->waitFor("Listening on " + listen(mgtPort)));

    // The tabs in the reason phrase and in a field value, and the forged line in the body, must
    // reach the client byte for byte (checked on the next lines).
    std::string const refusal = "HTTP/1.1 401 No\tWay\r\nX-Why: a\tb\r\nContent-Length: " +
                                std::to_string(4 + forged.size()) + "\r\n\r\nnope" + forged;
    services.setAnswer(refusal);
    auto const relayed = HttpProbe(port).sendRaw(upgradeRequest("/t"));
    ASSERT_TRUE(relayed.answered) << relayed.error;
    EXPECT_EQ(relayed.raw, refusal);

    // C1 controls (U+0085, U+009B) are escaped as their UTF-8 bytes, and so is a byte 0x80 to 0x9F
    // outside well-formed UTF-8; other UTF-8 (U+201B, whose last byte is 0x9B; U+00E9; U+00A0)
    // and the other bytes of malformed UTF-8 stay as they came.
    std::string const c1Target = "/api/health/\xc2\x9b" "\x9b" "\xe2\x80\x9b";
    std::string const c1Shown = "/api/health/\\xc2\\x9b\\x9b" "\xe2\x80\x9b";
    // In "\xc0\x85" the lead byte 0xc0 does not start well-formed UTF-8, so it stays while 0x85 is
    // escaped. The lone 0xe9 and the final lone 0xc2 stay as they came.
    std::string const c1Value = "\xc2\x85" "|\xc2\x9b" "|\x9b" "|\xe2\x80\x9b" "|\xc3\xa9" "|\xe9" "|\xc2\xa0" "|\xc0\x85" "|\xc2";
    std::string const c1ValueShown =
        "\\xc2\\x85|\\xc2\\x9b|\\x9b|\xe2\x80\x9b" "|\xc3\xa9" "|\xe9" "|\xc2\xa0" "|\xc0\\x85|\xc2";
    std::string const body = "body" + forged;
    // The same request, with the forged line in its body, goes to the gateway port and to the
    // management port.
    for (uint16_t p : {port, mgtPort}) {
        auto const r = HttpProbe(p).sendRaw("GET " + c1Target + " HTTP/1.1\r\nX-Why: c\td\r\nX-C1: " + c1Value +
                                            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                                            body);
        ASSERT_TRUE(r.answered) << r.error;
    }
    // Tabs show as backslash-t, and the entry ends with one newline after the body.
    std::string const shownRequest = "GET " + c1Shown + " HTTP/1.1\r\nX-Why: c\\td\r\nX-C1: " + c1ValueShown +
                                     "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\nbody" +
                                     shown + "\n";
    // Polls for up to 5 s until both Request entries are logged.
    for (int i = 0; i < 50 && countOf(gw->output(), shownRequest) < 2; ++i) std::this_thread::sleep_for(100ms);

    std::string const out = gw->output();
    // The service's answer, as read and as relayed to the client.
    EXPECT_EQ(countOf(out, "HTTP/1.1 401 No\\tWay\r\nX-Why: a\\tb\r\nContent-Length: " +
                               std::to_string(4 + forged.size()) + "\r\n\r\nnope" + shown + "\n"),
              2u)
        << out;
    // The request on the gateway port and on the management port.
    EXPECT_EQ(countOf(out, shownRequest), 2u) << out;
    std::istringstream lines(out);
    // No output line may begin with the forged prefix (rfind at position 0 tests for a prefix),
    // which shows that no line end from a peer reached the log unescaped.
    for (std::string line; std::getline(lines, line);) EXPECT_NE(line.rfind("[1999-12-31", 0), 0u) << line;
}

// A client's token reaches the verification service exactly as sent, but never the log: in
// every "Request:" entry (the client's request and the check-token request of each attempt of a
// redirect chain) the values of the X-Pnor-* fields and of the query parameters show as "****",
// and in every "Response:" entry (as read from the service, as relayed to the client) so do the
// service's Set-Cookie, Authorization and Proxy-Authorization values. The credential fields of a
// request on the gateway port and on the management port are masked the same way. Names and
// everything else stay readable.
TEST_F(GatewayE2E, TokensAndCredentialsAreMaskedInMessageEntries) {
    // `second` refuses with 401 and carries every credential field that must be masked in a
    // Response entry; X-Pnor-Echo stays readable.
    RawListener second("127.0.0.1", 0,
                       "HTTP/1.1 401 Unauthorized\r\nSet-Cookie: sess=cookie-secret\r\n"
                       "Authorization: Bearer answer-secret\r\nProxy-Authorization: Basic answer-proxy-secret\r\n"
                       "X-Pnor-Echo: shown-echo\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(second.listening());
    std::string const secondAt = "127.0.0.1:" + std::to_string(second.port());
    // `first` redirects to `second`, so each check-token request makes two attempts, one to each
    // listener.
    RawListener first("127.0.0.1", 0,
                      "HTTP/1.1 302 Found\r\nLocation: http://" + secondAt +
                          "/elsewhere\r\nSet-Cookie: hop=redirect-secret\r\n"
                          "Proxy-Authorization: Basic hop-proxy-secret\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(first.listening());
    std::string const firstAt = "127.0.0.1:" + std::to_string(first.port());
    uint16_t const port = freePort();
    uint16_t const mgtPort = freePort();
    auto gw = start(plainServer(port) + "    checktoken:\n      url: http://" + firstAt + "/v\nmgtserver:\n  listen: " +
                    listen(mgtPort) + "\n");
    ASSERT_TRUE(gw->waitFor("Listening on " + listen(mgtPort)));

    // The target has the token twice, a parameter without a value (flag), and an empty value.
    std::string const target = "/s/42?token=query-secret&room=room-secret&flag&empty=&token=again-secret";
    std::string const fields =
        "X-Pnor-Token: field-secret\r\nx-PNOR-user: user-secret\r\nX-Pnor: shown-prefix\r\n"
        "X-Other: shown-other\r\nProxy-Authorization: Basic client-proxy-secret\r\n";
    auto const r = HttpProbe(port).sendRaw(upgradeRequest(target, fields));
    ASSERT_TRUE(r.answered) << r.error;
    EXPECT_EQ(r.response.result_int(), 401);
    // The client gets Set-Cookie unmasked; masking applies only to the log.
    EXPECT_EQ(r.response["Set-Cookie"], "sess=cookie-secret") << "the client gets the answer as it came";
    ASSERT_TRUE(gw->waitFor("Connected Close")) << gw->output();
    // A query that does not read as one (a malformed percent-escape) is hidden whole.
    auto const odd = HttpProbe(port).sendRaw(upgradeRequest("/s?token=odd-secret%zz&room=1"));
    ASSERT_TRUE(odd.answered) << odd.error;
    // Two requests at each listener: one attempt per client.
    ASSERT_TRUE(first.waitForRequests(2, 10s));
    ASSERT_TRUE(second.waitForRequests(2, 10s));
    auto const mgt = HttpProbe(mgtPort).sendRaw(
        "GET /api/health HTTP/1.1\r\nProxy-Authorization: Basic mgt-proxy-secret\r\n"
        "Authorization: Bearer mgt-secret\r\n\r\n");
    ASSERT_TRUE(mgt.answered) << mgt.error;
    // Polls until three connections have closed: the two gateway clients and the management
    // request.
    for (int i = 0; i < 50 && gw->process().count("Connected Close") < 3; ++i) std::this_thread::sleep_for(100ms);

    // Both attempts carried the token as the client sent it.
    ASSERT_TRUE(first.waitForRequests(1, 10s));
    ASSERT_TRUE(second.waitForRequests(1, 10s));
    // requests()[0] is the first client's attempt at each listener.
    std::vector<std::pair<std::string, std::string>> const received = {{first.requests()[0], firstAt},
                                                                         {second.requests()[0], secondAt}};
    for (auto const& [request, at] : received) {
        // Each attempt is a POST to "/v" followed by the client's whole target with its query
        // intact. Field names keep their case, and Host names the listener that attempt went to.
        EXPECT_EQ(request, "POST /v" + target +
                               " HTTP/1.1\r\nAccept: application/json\r\nX-Forwarded-For: 127.0.0.1\r\n"
                               "X-Pnor-Token: field-secret\r\nx-PNOR-user: user-secret\r\nHost: " +
                               at + "\r\n\r\n");
    }

    std::string const out = gw->output();
    // The odd query is hidden whole, and this entry appears once.
    EXPECT_EQ(countOf(out, " Request:\nGET /s?**** HTTP/1.1\r\n"), 1u) << out;
    for (char const* secret : {"query-secret", "room-secret", "again-secret", "field-secret", "user-secret",
                               "cookie-secret", "answer-secret", "redirect-secret", "odd-secret",
                               "client-proxy-secret", "answer-proxy-secret", "hop-proxy-secret", "mgt-proxy-secret",
                               "mgt-secret"}) {
        EXPECT_EQ(out.find(secret), std::string::npos) << secret << " in\n" << out;
    }
    // The valueless flag stays bare, while an empty value is still shown as "****".
    std::string const shownTarget = "/s/42?token=****&room=****&flag&empty=****&token=****";
    std::string const shownFields = "X-Pnor-Token: ****\r\nx-PNOR-user: ****\r\n";
    EXPECT_EQ(countOf(out, " Request:\nGET " + shownTarget + " HTTP/1.1\r\n"), 1u) << out;
    EXPECT_EQ(countOf(out, "X-Pnor-Token: ****\r\nx-PNOR-user: ****\r\nX-Pnor: shown-prefix\r\n"
                           "X-Other: shown-other\r\nProxy-Authorization: ****\r\n"),
              1u)
        << out;
    for (std::string const& at : {firstAt, secondAt}) {
        // The entry is the request header, its blank line, and then the newline that ends the log
        // entry.
        EXPECT_EQ(countOf(out, " Request:\nPOST /v" + shownTarget +
                                   " HTTP/1.1\r\nAccept: application/json\r\nX-Forwarded-For: 127.0.0.1\r\n" +
                                   shownFields + "Host: " + at + "\r\n\r\n\n"),
                  1u)
            << out;
    }
    // For each of the two clients: the redirect as read; the refusal as read and as relayed.
    EXPECT_EQ(countOf(out, " Response:\nHTTP/1.1 302 Found\r\nLocation: http://" + secondAt +
                               "/elsewhere\r\nSet-Cookie: ****\r\nProxy-Authorization: ****\r\n"),
              2u)
        << out;
    // Two clients, each with the refusal as read and as relayed, give four entries.
    EXPECT_EQ(countOf(out, " Response:\nHTTP/1.1 401 Unauthorized\r\nSet-Cookie: ****\r\nAuthorization: ****\r\n"
                           "Proxy-Authorization: ****\r\nX-Pnor-Echo: shown-echo\r\n"),
              4u)
        << out;
    // The request on the management port.
    EXPECT_EQ(countOf(out, " Request:\nGET /api/health HTTP/1.1\r\nProxy-Authorization: ****\r\nAuthorization: ****\r\n"),
              1u)
        << out;
}

// This process is not added to `started`, so TearDown does not check it.
TEST_F(GatewayE2E, InfoDisabledHidesStartLines) {
    uint16_t const port = freePort();
    auto gw = std::make_unique<GatewayProcess>(dir, plainServer(port, "loglevel:\n  info: false\n"));
    // No "Listening on" line to wait for: poll the port instead (bounded).
    bool answered = false;
    // Up to 100 tries, each bounded by 2 s, with 100 ms between them.
    for (int i = 0; i < 100 && !answered; ++i) {
        answered = HttpProbe(port, "", false, "127.0.0.1", 2s).get("/info").answered;
        if (!answered) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(answered) << gw->output();
    // With info logging off, not even the start and listening lines are written.
    EXPECT_EQ(gw->output(), "");
}

TEST_F(GatewayE2E, BusyPortIsLoggedAndTheOtherServersRun) {
    asio::io_context io;
    // The test's own acceptor holds this port, so the gateway's bind on it fails.
    asio::ip::tcp::acceptor busy(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    uint16_t const busyPort = busy.local_endpoint().port();
    uint16_t const port = freePort();
    // A null entry is skipped; key without cert serves plain HTTP.
    auto gw = start("gwservers:\n  - listen: " + listen(busyPort) + "\n  - ~\n  - listen: " + listen(port) +
                    "\n    ssl:\n      key: /nonexistent.pem\n");
    // The trailing "\n" keeps a port that is a prefix of another from matching, such as 1234
    // inside 12345.
    ASSERT_TRUE(gw->waitFor("[HttpServer] Listening on " + listen(port) + "\n"));
    std::string const out = gw->output();
    EXPECT_NE(out.find("[ERROR] [HttpServer] Listening Error [" + listen(busyPort) + "] - "), std::string::npos) << out;
    // Two matches: the error line for the busy port and the line for the working one.
    EXPECT_EQ(gw->process().count("Listening"), 2u);
    EXPECT_TRUE(HttpProbe(port).get("/info").answered);
}

TEST_F(GatewayE2E, InterruptEndsWithStatus2) {
    uint16_t const port = freePort();
    auto gw = start(plainServer(port));
    gw->process().sendSignal(SIGINT);
    // Status 2 after SIGINT is also the only exit status TearDown accepts.
    EXPECT_EQ(gw->process().waitExit(15s), 2);
}

TEST_F(GatewayE2E, ConfigurationErrorsEndWithStatus255AndOneCriticalLine) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } const cases[] = {
        {{"-c", dir.write("bad.yaml", "gwservers: 5\n")},
         "Error parsing config file line 1, column 12, mes: Must be null or sequence\n"},
        {{"-c", dir.file("missing.yaml")}, "Not open config file\n"},
        {{}, "Not open config file\n"},
    };
    int n = 0;
    for (auto const& c : cases) {
        ChildProcess gw(gatewayBin, c.args, dir.file("err" + std::to_string(n++) + ".log"));
        EXPECT_EQ(gw.waitExit(15s), 255);
        std::string const out = gw.output();
        // A single newline means the output is exactly one line.
        EXPECT_EQ(gw.count("\n"), 1u) << out;
        EXPECT_TRUE(std::regex_match(out, std::regex(R"(\[[^\]]+\] \[PID:\d+\] \[CRITICAL\] .*\n)"))) << out;
        EXPECT_NE(out.find("[CRITICAL] " + c.message), std::string::npos) << out;
    }
}

TEST_F(GatewayE2E, FailedStartUpEndsWithNonZeroStatus) {
    TestCerts certs(dir.path());
    uint16_t const port = freePort();
    ChildProcess gw(gatewayBin,
                    {"-c", dir.write("gw.yaml", "gwservers:\n  - listen: " + listen(port) + "\n    ssl:\n      key: " +
                                                     certs.serverKey + "\n      cert: " + certs.serverCert +
                                                     "\n      ciphers: NO-SUCH-CIPHER\n")},
                    dir.file("gw.log"));
    // A start-up failure ends with status 1, while the configuration errors above end with 255.
    EXPECT_EQ(gw.waitExit(15s), 1);
    // The last line names the cause and is ended like every other.
    std::string const out = gw.output();
    std::string const line = "[CRITICAL] UNKNOWN Error: Error Set SSL Ciphers\n";
    // This assert comes before substr, which would throw if the output were shorter than the line.
    ASSERT_GE(out.size(), line.size()) << out;
    EXPECT_EQ(out.substr(out.size() - line.size()), line) << out;
}

TEST_F(GatewayE2E, TlsPortServesWhileAHandshakeIsPending) {
    TestCerts certs(dir.path());
    uint16_t const port = freePort();
    auto gw = start("gwservers:\n  - listen: " + listen(port) + "\n    ssl:\n      key: " + certs.serverKey +
                    "\n      cert: " + certs.serverCert + "\n");
    ASSERT_TRUE(gw->waitFor("[HttpServerSsl] Listening on " + listen(port)));

    // A client that connects and stays silent must not hold up the next one.
    asio::io_context io;
    // The silent connection stays open while the TLS probe runs; the 200 ms give the gateway time
    // to accept it.
    asio::ip::tcp::socket silent(io);
    silent.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    std::this_thread::sleep_for(200ms);

    HttpProbe tls(port, certs.caCert);
    auto r = tls.get("/info?json");
    ASSERT_TRUE(r.answered) << r.error;
    EXPECT_EQ(r.response.result_int(), 200);
    EXPECT_EQ(r.response[http::field::content_type], "application/json");
    // Connections on a TLS port are logged under [HttpServerSsl][Conn].
    EXPECT_TRUE(gw->waitFor("[HttpServerSsl][Conn] SID "));

    // Plain HTTP on the TLS port fails its handshake; the port goes on.
    auto plain = HttpProbe(port).get("/info");
    EXPECT_FALSE(plain.answered);
    // A failed handshake restarts accepting at once, so the same port still serves TLS on the next
    // line.
    EXPECT_TRUE(gw->waitFor("[ERROR] [HttpServerSsl] Error accept, restart immediately - ERR_HANDSHAKE"));
    EXPECT_TRUE(tls.get("/info").answered);
}

TEST_F(GatewayE2E, AdmittedClientIsTunnelledToItsTarget) {
    FakeServices services;
    // The verification answer names the echo service as the tunnel target.
    services.setAnswer(okAnswer(R"({"host":"127.0.0.1","port":)" + std::to_string(services.echoPort()) +
                                R"(,"ssl_target":false})"));
    uint16_t const port = freePort();
    auto gw = start(plainServer(port) + "    checktoken:\n      url: http://127.0.0.1:" +
                    std::to_string(services.verifyPort()) + "/api/verify\n");

    WsClient client;
    ASSERT_TRUE(client.connect(port, "//s/1?x=2",
                               {{"Sec-WebSocket-Protocol", "chat, superchat"}, {"X-Pnor-Token", "t0k"},
                                {"X-Forwarded-For", "198.51.100.1"}}))
        << client.ec.message() << "\n" << gw->output();
    EXPECT_EQ(client.response[http::field::sec_websocket_protocol], "chat");
    EXPECT_EQ(client.response[http::field::server], "Palinor Gateway 0.7.0.24320");

    // One message out and back through the echo service shows that the tunnel carries data both
    // ways.
    ASSERT_TRUE(client.write("hello through the tunnel")) << client.ec.message();
    std::string echoed;
    ASSERT_TRUE(client.read(echoed)) << client.ec.message();
    EXPECT_EQ(echoed, "hello through the tunnel");

    auto info = HttpProbe(port).get("/info?json&full");
    ASSERT_TRUE(info.answered);
    // While this client is connected, /info counts it and lists it with its connect time.
    EXPECT_NE(info.response.body().find(R"("numClients":1,"clients":[{"timeConnect")"), std::string::npos)
        << info.response.body();

    auto const requests = services.requests();
    ASSERT_EQ(requests.size(), 1u);
    auto const& check = requests[0];
    EXPECT_EQ(check.method(), http::verb::post);
    EXPECT_EQ(check.target(), "/api/verify/s/1?x=2");
    EXPECT_EQ(check[http::field::accept], "application/json");
    EXPECT_EQ(check["X-Forwarded-For"], "198.51.100.1, 127.0.0.1");
    EXPECT_EQ(check["X-Pnor-Token"], "t0k");
    // The WebSocket key is not forwarded to the verification service, and the POST carries no
    // body.
    EXPECT_EQ(check.find(http::field::sec_websocket_key), check.end());
    EXPECT_TRUE(check.body().empty());

    std::string const out = gw->output();
    EXPECT_NE(out.find("[CheckToken] SID "), std::string::npos);
    EXPECT_NE(out.find(", Good Token\n"), std::string::npos);
    EXPECT_NE(out.find(" Connected StreamDown OK\n"), std::string::npos);
    // The StreamUp line carries the raw 101 answer sent to the client.
    EXPECT_NE(out.find(" Connected StreamUp OK, rowData:\nHTTP/1.1 101 Switching Protocols\r\n"), std::string::npos)
        << out;
    client.close();
}

TEST_F(GatewayE2E, RefusedOrUnusableVerificationsReachTheClient) {
    FakeServices services;
    uint16_t const port = freePort();
    // Nothing listens on `deadPort`, so the tunnel target cannot be reached and the client gets
    // 504.
    uint16_t const deadPort = freePort();
    auto gw = start(plainServer(port) + "    checktoken:\n      url: http://127.0.0.1:" +
                    std::to_string(services.verifyPort()) + "/v\n");
    struct Case {
        std::string answer;
        std::string expected;
    } const cases[] = {
        {"HTTP/1.1 401 Who Are You\r\nWWW-Authenticate: Bearer\r\nContent-Length: 4\r\n\r\nnope",
         "HTTP/1.1 401 Who Are You\r\nWWW-Authenticate: Bearer\r\nContent-Length: 4\r\n\r\nnope"},
        {"HTTP/1.1 307 Temporary Redirect\r\nLocation: http://127.0.0.1:1/\r\nContent-Length: 0\r\n\r\n",
         "HTTP/1.1 307 Temporary Redirect\r\nLocation: http://127.0.0.1:1/\r\nContent-Length: 0\r\n\r\n"},
        {okAnswer(R"({"host":"127.0.0.1","port":80.0,"ssl_target":false})"), "HTTP/1.1 406 Not Acceptable\r\n\r\n"},
        {okAnswer(R"({"host":"127.0.0.1","port":)" + std::to_string(deadPort) + R"(,"ssl_target":false})"),
         "HTTP/1.1 504 Gateway Timeout\r\n\r\n"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.answer);
        services.setAnswer(c.answer);
        auto r = HttpProbe(port).sendRaw(upgradeRequest("/t"));
        ASSERT_TRUE(r.answered) << r.error;
        EXPECT_EQ(r.raw, c.expected);
        EXPECT_TRUE(r.closed);
    }
    // The refusal's status code is logged.
    EXPECT_NE(gw->output().find(", statusCode 401\n"), std::string::npos);
}

// Key and certificate are checked when a TLS port (gateway or management) is set up: a port
// whose key cannot be read, or does not belong to its certificate, never listens.
TEST_F(GatewayE2E, TlsKeyProblemsAreListeningErrors) {
    TestCerts locked(dir.path(), "s3cret", "locked-");
    auto const stranger = locked.issueServer("stranger", "localhost", "IP:127.0.0.1");
    struct Case {
        char const* what;
        uint16_t port;
        // `error` names the step the log line must report for this failure.
        std::string key, cert, pass, error;
    } const cases[] = {
        {"wrong passphrase", freePort(), locked.serverKey, locked.serverCert, "wrong", "use_private_key_file"},
        {"missing certificate", freePort(), locked.serverKey, dir.file("missing.pem"), "s3cret",
         "use_certificate_chain_file"},
        {"key of another certificate", freePort(), stranger.key, locked.serverCert, "", "check_private_key"},
    };
    uint16_t const good = freePort(), mgt = freePort();
    std::string yaml = "gwservers:\n";
    // Each case is its own gateway server; the `good` server and the management server come after
    // them. The management server pairs the stranger's key with the locked certificate.
    for (auto const& c : cases) yaml += "  - listen: " + listen(c.port) + "\n" + sslSection("    ", c.key, c.cert, c.pass);
    yaml += "  - listen: " + listen(good) + "\n" + sslSection("    ", locked.serverKey, locked.serverCert, "s3cret");
    yaml += "mgtserver:\n  listen: " + listen(mgt) + "\n" + sslSection("  ", stranger.key, locked.serverCert);
    // "[MgtServerSsl] Listening " also matches the management port's error line, which is the only
    // line it writes here.
    auto gw = start(yaml, "[MgtServerSsl] Listening ");
    std::string const out = gw->output();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_NE(out.find("[HttpServerSsl] Listening Error [" + listen(c.port) + "] - " + c.error), std::string::npos)
            << out;
        // A port that fails its key check never reaches "Listening on".
        EXPECT_EQ(out.find("Listening on " + listen(c.port)), std::string::npos) << out;
    }
    EXPECT_NE(out.find("[MgtServerSsl] Listening Error [" + listen(mgt) + "] - check_private_key"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("Listening on " + listen(mgt)), std::string::npos) << out;
    EXPECT_NE(out.find("[HttpServerSsl] Listening on " + listen(good)), std::string::npos) << out;
    // The good port serves TLS that checks out against the locked CA.
    auto r = HttpProbe(good, locked.caCert).get("/info");
    EXPECT_TRUE(r.answered) << r.error;
}

// Without a passphrase OpenSSL would ask for one at the controlling terminal, and the start-up
// would wait for someone to type it. An encrypted key without its passphrase is refused at
// once, also when the gateway runs at a terminal.
TEST_F(GatewayE2E, EncryptedKeyWithoutPassphraseIsRefusedAtATerminal) {
    TestCerts locked(dir.path(), "s3cret", "locked-");
    uint16_t const tls = freePort(), plain = freePort(), mgt = freePort();
    std::string const yaml = "gwservers:\n  - listen: " + listen(tls) + "\n" +
                             sslSection("    ", locked.serverKey, locked.serverCert) + "  - listen: " + listen(plain) +
                             "\nmgtserver:\n  listen: " + listen(mgt) + "\n" +
                             sslSection("  ", locked.serverKey, locked.serverCert);
    PseudoTerminal terminal;
    // The gateway gets the pseudo-terminal's slave path, so it runs at a terminal where OpenSSL
    // could ask for the passphrase.
    ChildProcess gw(gatewayBin, {"-c", dir.write("tty.yaml", yaml)}, dir.file("tty.log"), {}, terminal.slavePath());
    // Bounded: a gateway waiting at its terminal would wait for ever.
    EXPECT_TRUE(gw.waitForLine("[MgtServerSsl] Listening Error [" + listen(mgt) + "] - use_private_key_file", 10s))
        << "terminal: " << terminal.read() << "\n" << gw.output();
    std::string const out = gw.output();
    EXPECT_NE(out.find("[HttpServerSsl] Listening Error [" + listen(tls) + "] - use_private_key_file"),
              std::string::npos)
        << out;
    // An empty read shows that no passphrase prompt was written to the terminal.
    EXPECT_EQ(terminal.read(), "");  // nothing was asked there
    // The plain server on the same gateway still serves despite the two key errors.
    EXPECT_TRUE(HttpProbe(plain).get("/info").answered) << out;
    EXPECT_EQ(out.find("AddressSanitizer"), std::string::npos) << out;
    EXPECT_EQ(out.find("runtime error"), std::string::npos) << out;
}

TEST_F(GatewayE2E, WebSocketAcceptFailuresAndTheMessageLimit) {
    FakeServices services;
    services.setAnswer(okAnswer(R"({"host":"127.0.0.1","port":)" + std::to_string(services.echoPort()) +
                                R"(,"ssl_target":false})"));
    uint16_t const port = freePort();
    auto gw = start(plainServer(port) + "    checktoken:\n      url: http://127.0.0.1:" +
                    std::to_string(services.verifyPort()) + "/v\n");

    // The WebSocket layer's own refusal reaches the client, with our server text.
    std::string noKey = upgradeRequest("/t");
    // The erased length is taken from a literal identical to the key line that upgradeRequest
    // writes, so exactly that line goes.
    noKey.erase(noKey.find("Sec-WebSocket-Key"), std::string("Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n").size());
    auto refused = HttpProbe(port).sendRaw(noKey);
    ASSERT_TRUE(refused.answered) << refused.error;
    // The refusal is a 400 carrying the gateway's Server text, and the connection is closed.
    EXPECT_EQ(refused.response.result_int(), 400);
    EXPECT_EQ(refused.response[http::field::server], "Palinor Gateway 0.7.0.24320");
    EXPECT_TRUE(refused.closed);
    EXPECT_TRUE(gw->waitFor(" Connected StreamUp Error ERR_ACCEPT"));

    // The largest accepted message passes whole; one byte more ends the connection.
    size_t const limit = 1232896;
    WsClient fits;
    ASSERT_TRUE(fits.connect(port, "/t", {})) << fits.ec.message();
    ASSERT_TRUE(fits.write(std::string(limit, 'x'))) << fits.ec.message();
    size_t echoed = 0;
    // The echo can come back as several messages, so reads go on until the total reaches `limit`,
    // with at most 1000 reads.
    for (int i = 0; i < 1000 && echoed < limit; ++i) {
        std::string part;
        ASSERT_TRUE(fits.read(part)) << fits.ec.message() << " after " << echoed;
        echoed += part.size();
    }
    EXPECT_EQ(echoed, limit);

    WsClient tooBig;
    ASSERT_TRUE(tooBig.connect(port, "/t", {})) << tooBig.ec.message();
    // The write's result is not checked, since the gateway may end the connection while the
    // message is still being sent.
    tooBig.write(std::string(limit + 1, 'y'));
    // Parts of the message may already have been passed on before its end arrived.
    size_t passed = 0;
    std::string part;
    // The loop stops at the first failed read; `passed` counts what got through before the end.
    for (int i = 0; i < 1000 && tooBig.read(part); ++i) passed += part.size();
    EXPECT_LE(passed, limit);
    // The connection must end by closing or by an error, not by the 10 s step timeout.
    EXPECT_NE(tooBig.ec, asio::error::timed_out) << "the gateway kept the connection";
}

TEST_F(GatewayE2E, Ipv6ListenerServes) {
    uint16_t const port = freePort("::1");
    // The endpoint is quoted because an unquoted YAML value starting with "[" would parse as a
    // flow sequence.
    auto gw = start("gwservers:\n  - listen: \"[::1]:" + std::to_string(port) + "\"\n");
    ASSERT_TRUE(gw->waitFor("[HttpServer] Listening on [::1]:" + std::to_string(port) + "\n")) << gw->output();
    // The probe connects to the IPv6 loopback address.
    auto r = HttpProbe(port, "", false, "::1").get("/info?json");
    ASSERT_TRUE(r.answered) << r.error;
    EXPECT_EQ(r.response.result_int(), 200);
}
