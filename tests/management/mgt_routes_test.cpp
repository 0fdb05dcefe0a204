// Routes and tokens of the management port, against the real gateway over plain TCP and TLS.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/management/mgt_gateway.h"
#include "tests/management/raw_http.h"
#include "tests/support/test_certs.h"

namespace Gateway::Test {
namespace {

// An empty `answer` means the server closes without sending a byte, because `rawExchange` reads
// until the end of the stream.
struct RouteCase {
    char const* what;
    std::string request;
    std::string answer;  // whole answer; kMetricsHead: only the start is compared
};

// Each case opens its own connection. An empty `caFile` selects plain TCP; otherwise TLS is used
// and verified with that CA.
void expectAnswers(uint16_t port, std::vector<RouteCase> const& cases, std::string const& caFile = "") {
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        std::string const answer = rawExchange(port, c.request, caFile);
        if (c.answer == kMetricsHead) {
            // `rfind(head, 0) == 0` is a starts-with test, because the metrics length and body
            // vary from run to run.
            EXPECT_EQ(answer.rfind(kMetricsHead, 0), 0u) << answer;
        } else {
            EXPECT_EQ(answer, c.answer);
        }
    }
}

// Token "abc123" on the health route only, default paths.
TEST(MgtRoutes, PlainPortAnswersEveryRouteAndTokenCase) {
    // The line is indented two spaces so that it lies inside the `mgtserver` section.
    MgtGateway gw("  token: \"abc123\"");
    ASSERT_TRUE(gw.listening);
    std::string const auth = "Authorization: Token abc123\r\n";
    // The 406 cases show that method and path are checked before any token, even a wrong one. The
    // 401 cases show an exact match on scheme case, a single space, the token's case and length,
    // and only the first Authorization field.
    std::vector<RouteCase> const cases = {
        {"health with its token", get("/api/health", auth), kHealthAnswer},
        {"query is ignored", get("/api/health?verbose=1&x=2", auth), kHealthAnswer},
        {"path compared after percent-decoding", get("/api/h%65alth", auth), kHealthAnswer},
        {"field name in any case", get("/api/health", "authorization: Token abc123\r\n"), kHealthAnswer},
        {"trailing slash", get("/api/health/", auth), kNotAcceptable},
        {"path case matters", get("/API/health", auth), kNotAcceptable},
        {"POST before any token check", "POST /api/health HTTP/1.1\r\nHost: h\r\n" + auth + "Content-Length: 0\r\n\r\n",
         kNotAcceptable},
        {"HEAD", "HEAD /api/health HTTP/1.1\r\nHost: h\r\n" + auth + "\r\n", kNotAcceptable},
        {"unknown path with a wrong token", get("/nope", "Authorization: Token bad\r\n"), kNotAcceptable},
        {"asterisk form", get("*", auth), kNotAcceptable},
        {"absolute form", get("http://127.0.0.1/api/health", auth), kNotAcceptable},
        {"no Authorization", get("/api/health"), kUnauthorized},
        {"scheme in lower case", get("/api/health", "Authorization: token abc123\r\n"), kUnauthorized},
        {"two spaces after the scheme", get("/api/health", "Authorization: Token  abc123\r\n"), kUnauthorized},
        {"token in upper case", get("/api/health", "Authorization: Token ABC123\r\n"), kUnauthorized},
        {"token too short", get("/api/health", "Authorization: Token abc12\r\n"), kUnauthorized},
        {"token too long", get("/api/health", "Authorization: Token abc1234\r\n"), kUnauthorized},
        {"token without scheme", get("/api/health", "Authorization: abc123\r\n"), kUnauthorized},
        {"only the first Authorization counts",
         get("/api/health", "Authorization: Token nope\r\nAuthorization: Token abc123\r\n"), kUnauthorized},
        {"metrics need no token when only health has one", get("/api/health/metrics"), kMetricsHead},
        {"header over 8192 bytes gets no answer", get("/api/health", auth + "X-Pad: " + std::string(9000, 'a') + "\r\n"),
         ""},
    };
    // All cases run before this check, because the oversized-header case is the one expected to
    // log "Connected Close ERR_READ".
    expectAnswers(gw.port, cases);
    EXPECT_TRUE(gw.process->waitForLine("Connected Close ERR_READ", std::chrono::seconds(10)));

    // Tokens sent by clients (right or wrong) never reach the log in the clear.
    EXPECT_EQ(gw.process->output().find("abc123"), std::string::npos);
    // The field value is logged masked rather than omitted.
    EXPECT_NE(gw.process->output().find("Authorization: ****"), std::string::npos);
}

// Health and metrics share one path: health wins, so its (empty) token applies and the
// metrics token is never asked for.
TEST(MgtRoutes, TlsPortWithSharedPathServesHealth) {
    TempDir certDir;
    TestCerts certs(certDir.path());
    // YAML for the `mgtserver` section: TLS key and certificate, the health path set to /probe,
    // and a metrics section with the same path and its own token.
    MgtGateway gw("  ssl:\n    key: \"" + certs.serverKey + "\"\n    cert: \"" + certs.serverCert +
                  "\"\n  path: \"/probe\"\n  metrics:\n    path: \"/probe\"\n    token: \"beef42\"");
    ASSERT_TRUE(gw.listening);
    // This log prefix shows that the TLS variant of the server started.
    EXPECT_NE(gw.process->output().find("[MgtServerSsl] Listening on 127.0.0.1:"), std::string::npos);
    std::vector<RouteCase> const cases = {
        {"shared path without token", get("/probe"), kHealthAnswer},
        {"shared path with the metrics token", get("/probe", "Authorization: Token beef42\r\n"), kHealthAnswer},
        {"default health path is not configured", get("/api/health"), kNotAcceptable},
        {"POST", "POST /probe HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", kNotAcceptable},
    };
    // Verification checks the chain against the test CA and the host name 127.0.0.1.
    expectAnswers(gw.port, cases, certs.caCert);
}

// A metrics token guards only the metrics route.
TEST(MgtRoutes, MetricsTokenGuardsMetricsOnly) {
    // Only metrics has a token here; health has none.
    MgtGateway gw("  metrics:\n    token: \"beef42\"");
    ASSERT_TRUE(gw.listening);
    // A scheme with an empty token still fails for metrics, so health's empty token does not carry
    // over.
    std::vector<RouteCase> const cases = {
        {"metrics without token", get("/api/health/metrics"), kUnauthorized},
        {"metrics with the health scheme only", get("/api/health/metrics", "Authorization: Token \r\n"),
         kUnauthorized},
        {"metrics with its token", get("/api/health/metrics", "Authorization: Token beef42\r\n"), kMetricsHead},
        {"health is open", get("/api/health"), kHealthAnswer},
    };
    expectAnswers(gw.port, cases);
}

}  // namespace
}  // namespace Gateway::Test
