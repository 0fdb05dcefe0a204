// Request handling of one gateway client, driven through a scripted client connection.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/url.hpp>

#include "foundation/statistic_all.h"
#include "src/client_data.h"
#include "src/connection.h"
#include "src/stream_interface.h"
#include "tests/support/free_port.h"

namespace http = boost::beast::http;
using Gateway::Connection;
using Gateway::Error;

namespace {

// A client connection that hands over a fixed request and records what is written.
class ScriptedClient : public Gateway::HttpClientInterface {
public:
    // All asynchronous work of the connection runs on a strand of the test's io_context, which
    // settle() and run_for drive.
    ScriptedClient(boost::asio::io_context& io, std::string request)
        : executor(boost::asio::make_strand(io)), raw(std::move(request)) {}

    boost::asio::any_io_executor getExecutor() override { return executor; }
    // Feeds the whole scripted request to the parser in one call and answers synchronously:
    // ERR_READ when parsing failed or the request is incomplete, ERR_OK otherwise.
    void asyncHttpRead(std::chrono::nanoseconds, boost::beast::flat_buffer&, RequestParser& parser,
                       Handler&& handler) override {
        boost::beast::error_code ec;
        // eager lets one put() continue past the header into the body, so a request with
        // Content-Length: 0 is complete after it.
        parser.eager(true);
        parser.put(boost::asio::buffer(raw), ec);
        handler(ec || !parser.is_done() ? Error(Gateway::ERR_READ, ec) : Error(Gateway::ERR_OK));
    }
    // Serialises the answer with operator<<, keeps the text for the test and reports success at
    // once.
    void asyncHttpWrite(std::chrono::nanoseconds, Response& response, Handler&& handler) override {
        std::ostringstream text;
        text << response;
        written.push_back(text.str());
        handler(Error(Gateway::ERR_OK));
    }
    void close() override { ++closed; }
    // Every upgrade attempt is counted and fails with ERR_ACCEPT and no stream, so no test goes
    // past the upgrade step.
    void asyncStartStreamUp(std::chrono::nanoseconds, std::chrono::nanoseconds, Request&,
                            StreamUpHandler&& handler) override {
        ++upgrades;
        handler(Error(Gateway::ERR_ACCEPT), nullptr, std::string());
    }

    boost::asio::any_io_executor executor;
    std::string raw;
    std::vector<std::string> written;
    int closed = 0;
    int upgrades = 0;
};

class ConnectionTest : public ::testing::Test {
protected:
    ConnectionTest() {
        // Nothing listens here: token checks and target connects are refused at once.
        deadPort = Gateway::Test::freePort();
        // The configured path is percent-encoded and carries a query, yet the expected check
        // targets start with "/api/verify" and drop that query: the service path is used decoded
        // and its query is ignored.
        server.checktoken.url.value = boost::urls::url("http://127.0.0.1:" + std::to_string(deadPort) + "/api/v%65rify?ignored=1");
        data = std::make_shared<Gateway::ClientData>();
        data->sid = "0123456789abcdef0123456789abcdef";
        data->cfg = &server;
        data->statistic = &statistic;
        // The client's address; it becomes the X-Forwarded-For value of the check request.
        data->ipUp = "192.0.2.7";
        data->portUp = 40000;
    }

    // Each call replaces client, so client always refers to the newest connection's script; the
    // default request is a plain GET of "/".
    std::shared_ptr<Connection> connect(std::string request = "GET / HTTP/1.1\r\n\r\n") {
        client = std::make_shared<ScriptedClient>(io, std::move(request));
        return std::make_shared<Connection>("[HttpServer][Conn]", data, client);
    }

    // Runs queued work until the client got an answer or was closed (bounded).
    void settle() {
        // At most 200 rounds of 50 ms, about ten seconds; restart() is needed because run_for
        // leaves the io_context stopped once it runs out of work.
        for (int i = 0; i < 200 && client->closed == 0; ++i) {
            io.restart();
            io.run_for(std::chrono::milliseconds(50));
        }
    }

    boost::asio::io_context io;
    uint16_t deadPort = 0;
    Gateway::Cfg::GWServer server;
    Gateway::StatisticAll statistic;
    std::shared_ptr<Gateway::ClientData> data;
    std::shared_ptr<ScriptedClient> client;
};

// Keeps field order and names as spelt, so the tests compare exact sequences.
std::vector<std::pair<std::string, std::string>> fieldsOf(http::fields const& fields) {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto const& f : fields) out.emplace_back(std::string(f.name_string()), std::string(f.value()));
    return out;
}

}  // namespace

// Leading slashes collapse to one, bytes above 127 are percent-encoded with uppercase hex, and
// existing percent sequences are kept even when malformed; a lone "%2e" or ".." in the query is
// allowed. Any ".." segment is refused, whether spelt "%2E%2e", followed by ";" parameters, or
// ended by "%2F" or a backslash, and so is any target not starting with "/".
TEST_F(ConnectionTest, CheckTokenTargetIsServicePathPlusNormalisedClientTarget) {
    struct Case {
        char const* client;
        char const* expected;  // nullptr: no check-token request, the target is refused
    } const cases[] = {
        {"/s/42?x=1", "/api/verify/s/42?x=1"},
        {"///a?x=1", "/api/verify/a?x=1"},
        {"//", "/api/verify/"},
        {"/", "/api/verify/"},
        // The HTTP parser lets bytes above 127 through; a request line cannot carry them raw.
        {"/caf\xc3\xa9?q=\xff%41", "/api/verify/caf%C3%A9?q=%FF%41"},
        {"/%zz/.%2/%2e/%%2e%2e?..", "/api/verify/%zz/.%2/%2e/%%2e%2e?.."},
        // Not in origin form, or with a ".." segment: it could leave the service path.
        {"a//b", nullptr},
        {"ab/c", nullptr},
        {"*", nullptr},
        {"", nullptr},
        {"/..", nullptr},
        {"/a/%2E%2e/b", nullptr},
        {"/a/..;x=1/b", nullptr},
        {"/a/..%2Fb", nullptr},
        {"/a\\..\\b", nullptr},
    };
    auto conn = connect();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.client);
        // Version 11 is HTTP/1.1, which the check request must keep.
        http::request<http::string_body> request{http::verb::get, c.client, 11};
        auto const check = conn->makeCheckTokenRequest(request);
        if (!c.expected) {
            EXPECT_FALSE(check) << check->target();
            continue;
        }
        ASSERT_TRUE(check);
        EXPECT_EQ(std::string(check->target()), c.expected);
        // The check is a bodiless POST with no Content-Length field.
        EXPECT_EQ(check->method(), http::verb::post);
        EXPECT_EQ(check->version(), 11);
        EXPECT_TRUE(check->body().empty());
        EXPECT_EQ(check->find(http::field::content_length), check->end());
    }
}

// Every check request carries Accept: application/json and X-Forwarded-For; a non-empty value of
// the client's first X-Forwarded-For field comes before ", " and the client address, and a second
// such field is dropped. Fields named "X-Pnor-" plus more, in any case, are copied with their
// spelling and empty values; "x-pnor" alone, Cookie, Host and the client's Accept are not.
TEST_F(ConnectionTest, CheckTokenForwardsAddressAndPrefixedFieldsOnly) {
    using Fields = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        Fields client;
        Fields expected;
    } const cases[] = {
        {{}, {{"Accept", "application/json"}, {"X-Forwarded-For", "192.0.2.7"}}},
        {{{"X-Forwarded-For", ""}}, {{"Accept", "application/json"}, {"X-Forwarded-For", "192.0.2.7"}}},
        {{{"x-forwarded-for", "10.1.1.1"}, {"X-Forwarded-For", "10.2.2.2"}},
         {{"Accept", "application/json"}, {"X-Forwarded-For", "10.1.1.1, 192.0.2.7"}}},
        // The HTTP library keeps repeated names together, so the repeated name is met before
        // X-Pnor-User; its last value wins, under the name as that field spelt it.
        {{{"x-pnor-token", "a"}, {"Cookie", "c"}, {"X-Pnor-User", "u"}, {"X-PNOR-Token", "b"}, {"x-pnor", "no"},
          {"X-Pnor-Empty", ""}},
         {{"Accept", "application/json"},
          {"X-Forwarded-For", "192.0.2.7"},
          {"X-PNOR-Token", "b"},
          {"X-Pnor-User", "u"},
          {"X-Pnor-Empty", ""}}},
        {{{"Accept", "text/html"}, {"Host", "evil"}, {"X-Pnor-Accept", "x"}},
         {{"Accept", "application/json"}, {"X-Forwarded-For", "192.0.2.7"}, {"X-Pnor-Accept", "x"}}},
    };
    auto conn = connect();
    for (auto const& c : cases) {
        http::request<http::string_body> request{http::verb::get, "/t", 11};
        for (auto const& [name, value] : c.client) request.insert(name, value);
        // value() would throw on a refused target; "/t" is accepted.
        EXPECT_EQ(fieldsOf(conn->makeCheckTokenRequest(request).value()), c.expected);
    }
}

// Errors map to fixed statuses: timeout 408, too many redirects 500 with its own reason, connect
// and parser failures 400. A 200 answer whose body is not the expected JSON, or is empty, gives
// 406; any other status is relayed with its fields, both spellings of a repeated name, and its
// body.
TEST_F(ConnectionTest, VerificationResultsBecomeTheClientsAnswer) {
    struct Case {
        char const* what;
        Error error;
        std::string answer;  // raw answer of the service (ignored when error is set)
        std::string expected;
    };
    Case const cases[] = {
        {"timeout", Error(Gateway::ERR_TIMEOUT), "", "HTTP/1.1 408 Request Timeout\r\n\r\n"},
        {"redirects", Error(Gateway::ERR_MAX_REDIRECT), "",
         "HTTP/1.1 500 Reached the maximum number of redirects\r\n\r\n"},
        {"connect", Error(Gateway::ERR_CONNECT), "", "HTTP/1.1 400 Bad Request\r\n\r\n"},
        {"parser", Error(Gateway::ERR_PARSER), "", "HTTP/1.1 400 Bad Request\r\n\r\n"},
        {"bad json", Error(), "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnope", "HTTP/1.1 406 Not Acceptable\r\n\r\n"},
        {"empty 200", Error(), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 406 Not Acceptable\r\n\r\n"},
        {"refusal relayed", Error(),
         "HTTP/1.1 401 Go Away\r\nWWW-Authenticate: Bearer\r\nX-A: 1\r\nx-a: 2\r\nContent-Length: 6\r\n\r\ndenied",
         "HTTP/1.1 401 Go Away\r\nWWW-Authenticate: Bearer\r\nX-A: 1\r\nx-a: 2\r\nContent-Length: 6\r\n\r\ndenied"},
        {"redirect relayed", Error(), "HTTP/1.1 307 Temporary Redirect\r\nLocation: http://x/\r\n\r\n",
         "HTTP/1.1 307 Temporary Redirect\r\nLocation: http://x/\r\n\r\n"},
        {"old version relayed", Error(), "HTTP/1.0 403 \r\nContent-Length: 0\r\n\r\n",
         "HTTP/1.0 403 Forbidden\r\nContent-Length: 0\r\n\r\n"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh connection per case, so written holds only this case's answer.
        auto conn = connect();
        http::response<http::string_body> answer{http::status::ok, 11};
        if (!c.answer.empty()) {
            http::response_parser<http::string_body> parser;
            parser.eager(true);
            boost::beast::error_code ec;
            parser.put(boost::asio::buffer(c.answer), ec);
            // An answer without Content-Length ends only at end of input, as in the redirect case.
            if (!parser.is_done()) parser.put_eof(ec);
            ASSERT_FALSE(ec) << ec.message();
            answer = parser.release();
        }
        // Calls the verification handler directly with the scripted result instead of reaching the
        // service.
        conn->checkToken(c.error, answer);
        ASSERT_EQ(client->written.size(), 1u);
        // The HTTP/1.0 answer with an empty reason is written with the standard reason phrase for
        // 403.
        EXPECT_EQ(client->written[0], c.expected);
        EXPECT_EQ(client->closed, 1);
    }
}

TEST_F(ConnectionTest, UdpTargetGetsNoAnswerAndUnreachableTcpTargetGets504) {
    auto conn = connect();
    http::response<http::string_body> answer{http::status::ok, 11};
    // proto "udp" ends handling without any answer, and the client is still open after the 100 ms
    // run.
    answer.body() = R"({"host":"127.0.0.1","port":)" + std::to_string(deadPort) + R"(,"ssl_target":false,"proto":"udp"})";
    conn->checkToken(Error(), answer);
    io.restart();
    io.run_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(client->written.empty());
    EXPECT_EQ(client->closed, 0);

    conn = connect();
    // Without proto, nothing listens on deadPort, so the connect fails and the client gets 504
    // with no upgrade attempt.
    answer.body() = R"({"host":"127.0.0.1","port":)" + std::to_string(deadPort) + R"(,"ssl_target":false})";
    conn->checkToken(Error(), answer);
    conn.reset();  // only the pending connect keeps it alive now
    settle();
    ASSERT_EQ(client->written.size(), 1u);
    EXPECT_EQ(client->written[0], "HTTP/1.1 504 Gateway Timeout\r\n\r\n");
    EXPECT_EQ(client->upgrades, 0);
}

TEST_F(ConnectionTest, OnlyWebSocketUpgradesStartTheTokenCheck) {
    // An upgrade goes to the (unreachable) verification service and so ends with 400; every
    // other request that is not a GET of /info is refused with 406 straight away.
    struct Case {
        char const* request;
        char const* status;
    } const cases[] = {
        {"GET /x HTTP/1.1\r\nConnection: keep-alive, Upgrade\r\nUpgrade: WebSocket\r\n\r\n", "400"},
        {"GET /info HTTP/1.1\r\nConnection: upgrade\r\nUpgrade: h2c, websocket\r\n\r\n", "400"},
        {"GET /x HTTP/1.0\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", "406"},
        {"POST /x HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nContent-Length: 0\r\n\r\n", "406"},
        {"GET /x HTTP/1.1\r\nConnection: keep-alive\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", "406"},
        {"GET /x HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n", "406"},
        {"GET /x HTTP/1.1\r\n\r\n", "406"},
        {"GET /INFO HTTP/1.1\r\n\r\n", "406"},
        {"GET /info/ HTTP/1.1\r\n\r\n", "406"},
        {"HEAD /info HTTP/1.1\r\n\r\n", "406"},
        {"GET http://h/info HTTP/1.1\r\n\r\n", "406"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.request);
        // run() reads the scripted request; each case has a fresh client, so written and closed
        // count this case only.
        connect(c.request)->run();
        settle();
        ASSERT_EQ(client->written.size(), 1u);
        // Twelve characters cover "HTTP/1.1 " (9) and the three-digit status; even the HTTP/1.0
        // request gets a 1.1 answer.
        EXPECT_EQ(client->written[0].substr(0, 12), std::string("HTTP/1.1 ") + c.status);
        EXPECT_EQ(client->closed, 1);
    }
}
