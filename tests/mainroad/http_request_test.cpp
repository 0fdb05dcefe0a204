#include "src/http_request.h"

#include "tests/mainroad/test_loop.h"
#include "tests/support/free_port.h"
#include "tests/support/raw_listener.h"
#include "tests/support/script_servers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certs.h"
#include "tests/support/thread_limit.h"

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <iterator>
#include <optional>
#include <random>
#include <stdexcept>

namespace Gateway {
namespace {

using namespace std::chrono_literals;
namespace http = boost::beast::http;
using Test::RecordedRequest;
using Test::StubVerifier;
using Test::TempDir;
using Test::TestLoop;

struct Outcome {
  Error error{-1};
  HttpRequest::Response answer;
  int calls = 0;
  bool released = false;  // the exchange object was gone once its callback had returned
};

// The check-token request as the connection prepares it: Host is the exchange's business.
HttpRequest::Request checkTokenRequest(std::string const& target) {
  HttpRequest::Request request{http::verb::post, target, 11};
  request.set(http::field::accept, "application/json");
  request.set("X-Forwarded-For", "10.0.0.1, 127.0.0.1");
  request.insert(http::field::host, "stale-one");
  request.set("x-pnor-token", "abc");
  request.insert(http::field::host, "stale-two");
  return request;
}

// Runs one exchange the way the connection owns it: only the callback holds the object.
Outcome exchange(TestLoop& loop, std::string const& url, std::string const& target,
                 std::chrono::nanoseconds ioTimeout = HttpRequest::IO_TIMEOUT) {
  Outcome out;
  auto request = std::make_shared<HttpRequest>("[Test][HttpRequest]", loop.strand,
                                               checkTokenRequest(target), "sid0", ioTimeout);
  std::weak_ptr<HttpRequest> watch = request;
  auto parsed = boost::urls::parse_uri(url);
  EXPECT_TRUE(parsed) << url;
  request->send(boost::urls::url(*parsed), [&out, request](Error const& e, HttpRequest::Response const& a) {
    out.error = e;
    out.answer = a;
    ++out.calls;
  });
  request.reset();
  EXPECT_TRUE(loop.runUntil([&] { return out.calls > 0 && watch.expired(); }, 15s));
  loop.runUntil([] { return false; }, 50ms);
  out.released = watch.expired();
  return out;
}

class HttpRequestTest : public ::testing::Test {
 protected:
  TempDir dir;
  TestLoop loop;
};

TEST_F(HttpRequestTest, SendsTheRequestWithOneHostFieldLastAndHandsBackTheAnswer) {
  StubVerifier stub(dir);
  Outcome out = exchange(loop, stub.url("/verify"), "/verify/s/1?port=4242&ssl=1");
  ASSERT_EQ(out.error.code, ERR_OK) << out.error.toString();
  EXPECT_EQ(out.calls, 1);
  EXPECT_TRUE(out.released);
  EXPECT_EQ(out.answer.result_int(), 200);
  EXPECT_EQ(out.answer.body(), R"({"host": "127.0.0.1", "port": 4242, "ssl_target": true})");

  auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 1u);
  RecordedRequest const& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/verify/s/1?port=4242&ssl=1");
  EXPECT_EQ(r.version, "HTTP/1.1");
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(r.hasHeader("Content-Length"));
  EXPECT_FALSE(r.hasHeader("Transfer-Encoding"));
  std::vector<std::pair<std::string, std::string>> const expected{
      {"Accept", "application/json"},
      {"X-Forwarded-For", "10.0.0.1, 127.0.0.1"},
      {"x-pnor-token", "abc"},
      {"Host", "127.0.0.1:" + std::to_string(stub.port())}};
  EXPECT_EQ(r.headers, expected);
}

TEST_F(HttpRequestTest, RedirectsOfTheNamedKindsAreFollowedUpToEight) {
  StubVerifier stub(dir);
  struct Case {
    std::string query;
    int32_t code;
    unsigned status;        // of the handed-over answer (200 = default answer on errors)
    size_t requests;        // requests that reached the service
  } const cases[] = {
      {"mode=redirect&count=8&chain=a", ERR_OK, 200, 9},
      {"mode=redirect&count=9&chain=b", ERR_MAX_REDIRECT, 200, 9},
      {"mode=redirect&count=1&chain=c&code=301", ERR_OK, 200, 2},
      {"mode=redirect&count=1&chain=d&code=303", ERR_OK, 200, 2},
      {"mode=redirect&count=1&chain=e&code=308", ERR_OK, 200, 2},
      {"mode=redirect&count=1&chain=f&code=307", ERR_OK, 307, 1},
      {"mode=redirect&count=1&chain=g&noloc=1", ERR_PARSER, 200, 1},
      {"mode=redirect&count=1&chain=h&loc=/relative/path", ERR_PARSER, 200, 1},
      {"mode=redirect&count=1&chain=i&loc=http://127.0.0.1:1/x%23frag", ERR_PARSER, 200, 1},
      // A host that decodes to a zero byte names no host that could be reached.
      {"mode=redirect&count=1&chain=j&loc=http://localhost%2500.evil:" + std::to_string(stub.port()) + "/x",
       ERR_RESOLVE, 200, 1},
  };
  size_t seen = 0;
  for (auto const& c : cases) {
    SCOPED_TRACE(c.query);
    std::string const target = "/v?" + c.query;
    Outcome out = exchange(loop, stub.url("/v"), target);
    EXPECT_EQ(out.error.code, c.code) << out.error.toString();
    EXPECT_EQ(out.calls, 1);
    EXPECT_TRUE(out.released);
    EXPECT_EQ(out.answer.result_int(), c.status);
    auto requests = stub.requests();
    ASSERT_EQ(requests.size() - seen, c.requests);
    for (size_t i = seen; i < requests.size(); ++i) {
      // Every attempt repeats the same request; only Host could change.
      EXPECT_EQ(requests[i].method, "POST");
      EXPECT_EQ(requests[i].target, target);
      EXPECT_EQ(requests[i].headers.back().first, "Host");
    }
    seen = requests.size();
  }
}

TEST_F(HttpRequestTest, RedirectToAnotherHostKeepsTheTargetAndMovesHost) {
  StubVerifier far(dir, "", "", "far", {"--never-redirect"});
  StubVerifier near(dir, "", "", "near");
  std::string const target = "/v?mode=redirect&to=http://localhost:" + std::to_string(far.port()) + "&port=9";
  Outcome out = exchange(loop, near.url("/v"), target);
  ASSERT_EQ(out.error.code, ERR_OK) << out.error.toString();
  EXPECT_EQ(out.answer.body(), R"({"host": "127.0.0.1", "port": 9, "ssl_target": false})");
  ASSERT_EQ(far.requests().size(), 1u);
  RecordedRequest const r = far.requests()[0];
  EXPECT_EQ(r.target, target);  // the Location's path is not used
  EXPECT_EQ(r.header("Host"), "localhost:" + std::to_string(far.port()));
  EXPECT_EQ(r.headers.back().first, "Host");
}

// A Location is read as a whole URL, like the configured one: an authority that does not
// parse whole is refused and nothing more is sent; a host that starts with a dotted quad but
// goes on is a name (here one that holds a zero byte and so reaches no host at all), not the
// quad's address.
TEST_F(HttpRequestTest, LocationWhoseAuthorityDoesNotParseWholeIsRefused) {
  StubVerifier stub(dir);
  std::string const p = std::to_string(stub.port());
  struct Case {
    std::string location;
    int32_t code;
  } const cases[] = {
      {"http://127.0.0.1:" + p + "x/r", ERR_PARSER},
      {"http://127.0.0.1:" + p + ":1/r", ERR_PARSER},
      {"http://127.0.0.1:65536/r", ERR_PARSER},
      {"http://u:p@localhost@127.0.0.1:" + p + "/r", ERR_PARSER},
      {"http://[::1]x:" + p + "/r", ERR_PARSER},
      {"http://127.0.0.1%2500.evil:" + p + "/r", ERR_RESOLVE},
  };
  size_t seen = 0;
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto const& c = cases[i];
    SCOPED_TRACE(c.location);
    Outcome out = exchange(loop, stub.url("/v"),
                           "/v?mode=redirect&count=1&chain=w" + std::to_string(i) + "&loc=" + c.location);
    EXPECT_EQ(out.error.code, c.code) << out.error.toString();
    EXPECT_EQ(out.calls, 1);
    EXPECT_EQ(out.answer.result_int(), 200u);
    size_t const now = stub.requests().size();
    EXPECT_EQ(now - seen, 1u) << "the Location was followed";
    seen = now;
  }
}

// An empty port is the scheme's default port, and Host then names the host alone. The service
// listens on port 80 of a loopback address of its own, which needs the right to bind it.
TEST_F(HttpRequestTest, EmptyPortIsTheDefaultPort) {
  std::random_device seed;
  std::string const host = "127." + std::to_string(100 + seed() % 100) + "." + std::to_string(1 + seed() % 250) +
                           "." + std::to_string(1 + seed() % 250);
  std::optional<StubVerifier> stub;
  try {
    stub.emplace(dir, "", "", "port80", std::vector<std::string>{"--host", host, "--port", "80"});
  } catch (std::runtime_error const& e) {
    GTEST_SKIP() << "no service on " << host << ":80: " << e.what();
  }
  Outcome out = exchange(loop, "http://" + host + ":/v", "/v?port=1");
  ASSERT_EQ(out.error.code, ERR_OK) << out.error.toString();
  ASSERT_EQ(stub->requests().size(), 1u);
  EXPECT_EQ(stub->requests()[0].header("Host"), host);
}

// Interim answers (1xx but 101) are skipped on the way to the final one, which must still come
// within the one read deadline and the one header limit.
TEST_F(HttpRequestTest, InterimAnswersAreSkippedWithinTheReadLimits) {
  StubVerifier stub(dir);
  std::string const admitted = R"({"host": "127.0.0.1", "port": 7, "ssl_target": false})";
  struct Case {
    std::string query;
    std::chrono::nanoseconds ioTimeout;
    int32_t code;
    unsigned status;
    std::string body;
  } const cases[] = {
      {"interim=100&port=7", 5s, ERR_OK, 200, admitted},
      {"interim=103&port=7", 5s, ERR_OK, 200, admitted},
      {"interim=100&interim=103x3&port=7", 5s, ERR_OK, 200, admitted},
      {"interim=102&mode=refuse&status=403&body=no", 5s, ERR_OK, 403, "no"},
      {"interim=100&mode=redirect&count=1&chain=i1&port=7", 5s, ERR_OK, 200, admitted},
      // 101 is a final answer, whatever follows it.
      {"interim=101&port=7", 5s, ERR_OK, 101, ""},
      // 400 interim answers of 25 bytes each overrun the 8192-byte header limit together.
      {"interim=100x400&port=7", 5s, ERR_READ, 200, ""},
      // Each interim answer comes in time, but the final one not within the read deadline.
      {"interim=100x5&gap=0.2&port=7", 500ms, ERR_TIMEOUT, 200, ""},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.query);
    Outcome out = exchange(loop, stub.url("/v"), "/v?" + c.query, c.ioTimeout);
    EXPECT_EQ(out.error.code, c.code) << out.error.toString();
    EXPECT_EQ(out.calls, 1);
    EXPECT_TRUE(out.released);
    EXPECT_EQ(out.answer.result_int(), c.status);
    EXPECT_EQ(out.answer.body(), c.body);
  }
}

TEST_F(HttpRequestTest, AnswerBodyLimitIs8192Bytes) {
  StubVerifier stub(dir);
  Outcome fits = exchange(loop, stub.url(), "/v?mode=big&size=8192");
  EXPECT_EQ(fits.error.code, ERR_OK) << fits.error.toString();
  EXPECT_EQ(fits.answer.body().size(), 8192u);
  Outcome over = exchange(loop, stub.url(), "/v?mode=big&size=8193");
  EXPECT_EQ(over.error.code, ERR_READ) << over.error.toString();
  EXPECT_TRUE(over.answer.body().empty());
}

TEST_F(HttpRequestTest, SilentServiceTimesOutAndSlowOneIsWaitedFor) {
  StubVerifier stub(dir);
  Outcome dead = exchange(loop, stub.url(), "/v?mode=dead", 300ms);
  EXPECT_EQ(dead.error.code, ERR_TIMEOUT) << dead.error.toString();
  EXPECT_EQ(dead.calls, 1);
  EXPECT_TRUE(dead.released);
  Outcome slow = exchange(loop, stub.url(), "/v?mode=slow&delay=0.2", 5s);
  EXPECT_EQ(slow.error.code, ERR_OK) << slow.error.toString();
}

TEST_F(HttpRequestTest, FailedConnectGivesTheDefaultAnswerOnce) {
  Outcome out = exchange(loop, "http://127.0.0.1:" + std::to_string(Gateway::Test::freePort()) + "/v", "/v");
  EXPECT_EQ(out.error.code, ERR_CONNECT);
  EXPECT_EQ(out.calls, 1);
  EXPECT_TRUE(out.released);
  EXPECT_EQ(out.answer.result_int(), 200);
  EXPECT_EQ(out.answer.body(), "");
}

// The exchange still ends in its one callback, and lets its object go, when the resolve of
// the service's host cannot start for want of a thread.
TEST_F(HttpRequestTest, ResolveThatCannotStartEndsTheExchangeOnce) {
  for (std::string const url : {"http://localhost:9/v", "https://localhost:9/v"}) {
    int const status = Gateway::Test::runWithoutThreads([&url] {
      TestLoop fresh;  // the child's own: the fixture's loop belongs to the parent
      Outcome out = exchange(fresh, url, "/v");
      std::fprintf(stderr, "calls %d, released %d, %s\n", out.calls, out.released, out.error.toString().c_str());
      return out.calls == 1 && out.released && out.error.code == ERR_RESOLVE ? 0 : 1;
    });
    EXPECT_EQ(status, 0) << url;
  }
}

// A TLS exchange begins with a handshake record: what a plain listener sees instead of a
// request line.
bool isTlsHandshake(std::string const& bytes) {
  return bytes.size() >= 2 && bytes[0] == '\x16' && bytes[1] == '\x03';
}

// The scheme is read in any case (RFC 3986): "https" however written asks for TLS, in the
// configured URL as in a Location. A TLS service answers; a plain listener sees a handshake,
// never a request line that would carry the client's token in clear.
TEST_F(HttpRequestTest, HttpsInAnyCaseUsesTls) {
  Gateway::Test::TestCerts certs(dir.path());
  StubVerifier tls(dir, certs.serverCert, certs.serverKey, "tls", {"--never-redirect"});
  StubVerifier redirecting(dir, "", "", "redirecting");
  Gateway::Test::RawListener plain("127.0.0.1", 0);
  ASSERT_TRUE(plain.listening());
  std::string const tlsAt = "127.0.0.1:" + std::to_string(tls.port());
  std::string const plainAt = "127.0.0.1:" + std::to_string(plain.port());

  // Not trusted yet: the service's certificate is refused.
  Outcome untrusted = exchange(loop, "https://" + tlsAt + "/v", "/v");
  EXPECT_EQ(untrusted.error.code, ERR_HANDSHAKE) << untrusted.error.toString();

  setenv("SSL_CERT_FILE", certs.caCert.c_str(), 1);
  for (std::string host : {"127.0.0.1", "localhost"}) {
    Outcome out = exchange(loop, "https://" + host + ":" + std::to_string(tls.port()) + "/v", "/v?port=1");
    EXPECT_EQ(out.error.code, ERR_OK) << host << " " << out.error.toString();
    EXPECT_EQ(tls.requests().back().header("Host"), host + ":" + std::to_string(tls.port()));
  }
  size_t answered = tls.requests().size();
  size_t handshakes = 0;
  for (std::string const scheme : {"https", "HTTPS", "Https"}) {
    SCOPED_TRACE(scheme);
    auto viaLocation = [&](std::string const& at, std::string const& chain) {
      return exchange(loop, redirecting.url("/v"),
                      "/v?mode=redirect&count=1&chain=" + scheme + chain + "&loc=" + scheme + "://" + at + "/r");
    };
    Outcome direct = exchange(loop, scheme + "://" + tlsAt + "/v", "/v?port=1");
    EXPECT_EQ(direct.error.code, ERR_OK) << direct.error.toString();
    Outcome redirected = viaLocation(tlsAt, "-tls");
    EXPECT_EQ(redirected.error.code, ERR_OK) << redirected.error.toString();
    answered += 2;
    EXPECT_EQ(tls.requests().size(), answered);

    Outcome toPlain = exchange(loop, scheme + "://" + plainAt + "/v", "/v");
    EXPECT_EQ(toPlain.error.code, ERR_HANDSHAKE) << toPlain.error.toString();
    Outcome redirectedToPlain = viaLocation(plainAt, "-plain");
    EXPECT_EQ(redirectedToPlain.error.code, ERR_HANDSHAKE) << redirectedToPlain.error.toString();
    handshakes += 2;
    ASSERT_TRUE(plain.waitForRequests(handshakes, 10s));
  }
  unsetenv("SSL_CERT_FILE");
  for (std::string const& first : plain.requests()) {
    EXPECT_TRUE(isTlsHandshake(first)) << first;
  }
}

// Without a port, "https" in any case means port 443. The listener takes port 443 of a
// loopback address of its own, which needs the right to bind it.
TEST_F(HttpRequestTest, HttpsInAnyCaseDefaultsToPort443) {
  std::random_device seed;
  std::string const host = "127." + std::to_string(100 + seed() % 100) + "." + std::to_string(1 + seed() % 250) +
                           "." + std::to_string(1 + seed() % 250);
  Gateway::Test::RawListener listener(host, 443);
  if (!listener.listening()) GTEST_SKIP() << "cannot listen on " << host << ":443";
  size_t seen = 0;
  for (std::string const& url : {"https://" + host + "/v", "HTTPS://" + host + "/v", "Https://" + host + ":/v"}) {
    SCOPED_TRACE(url);
    Outcome out = exchange(loop, url, "/v");
    EXPECT_EQ(out.error.code, ERR_HANDSHAKE) << out.error.toString();
    ASSERT_TRUE(listener.waitForRequests(++seen, 10s));
    EXPECT_TRUE(isTlsHandshake(listener.requests().back())) << listener.requests().back();
  }
}

// A URL that names no host is a failed resolve, configured or in a Location, plain or TLS:
// the resolver would take the empty name for this machine and reach a service on loopback.
// Nothing is connected: no listener on the loopback ports such a URL would reach sees a
// connection (ports 80 and 443 are watched where they can be bound).
TEST_F(HttpRequestTest, UrlWithoutHostIsAResolveFailure) {
  StubVerifier stub(dir);
  uint16_t const port = Gateway::Test::freePort();
  std::vector<std::unique_ptr<Gateway::Test::RawListener>> watches;
  for (char const* address : {"127.0.0.1", "::1"}) {
    for (uint16_t watched : {port, uint16_t(80), uint16_t(443)}) {
      watches.push_back(std::make_unique<Gateway::Test::RawListener>(address, watched));
    }
  }
  ASSERT_TRUE(watches.front()->listening()) << "127.0.0.1:" << port;

  std::string const p = std::to_string(port);
  std::string const urls[] = {
      "http:/127.0.0.1:" + p + "/verify",  // one slash: the host went into the path
      "http:///verify",
      "http://:" + p + "/verify",
      "localhost:" + p,  // the scheme "localhost" with the path "<port>"
      "https:///verify",
      "HTTPS://:" + p + "/verify",
  };
  for (size_t i = 0; i < std::size(urls); ++i) {
    SCOPED_TRACE(urls[i]);
    Outcome direct = exchange(loop, urls[i], "/v");
    EXPECT_EQ(direct.error.code, ERR_RESOLVE) << direct.error.toString();
    EXPECT_EQ(direct.calls, 1);
    EXPECT_TRUE(direct.released);
    size_t const before = stub.requests().size();
    Outcome redirected = exchange(loop, stub.url("/v"),
                                  "/v?mode=redirect&count=1&chain=n" + std::to_string(i) + "&loc=" + urls[i]);
    EXPECT_EQ(redirected.error.code, ERR_RESOLVE) << redirected.error.toString();
    EXPECT_EQ(redirected.calls, 1);
    EXPECT_EQ(stub.requests().size(), before + 1);
  }
  for (auto const& watch : watches) {
    if (!watch->listening()) continue;
    EXPECT_EQ(watch->connections(), 0u) << watch->address() << ":" << watch->port();
  }
}

TEST_F(HttpRequestTest, Ipv6LiteralConnectsAndKeepsBracketsInHost) {
  StubVerifier stub(dir, "", "", "v6", {"--host", "::1"});
  std::string const url = "http://[::1]:" + std::to_string(stub.port()) + "/v";
  Outcome out = exchange(loop, url, "/v");
  ASSERT_EQ(out.error.code, ERR_OK) << out.error.toString();
  EXPECT_EQ(stub.requests().at(0).header("Host"), "[::1]:" + std::to_string(stub.port()));
}

}  // namespace
}  // namespace Gateway
