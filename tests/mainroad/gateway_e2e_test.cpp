// The main road through the real gateway: token check with the stub verification service,
// target connect, WebSocket accept and tunnel, observed from a real WebSocket client, the
// stub's record of the check-token request, "/info" and the gateway's log.
#include "tests/mainroad/ws_client.h"
#include "tests/support/child_process.h"
#include "tests/support/free_port.h"
#include "tests/support/gateway_bin.h"
#include "tests/support/gateway_process.h"
#include "tests/support/script_servers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certs.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cctype>
#include <optional>
#include <csignal>
#include <random>
#include <thread>

namespace Gateway {
namespace {

using namespace std::chrono_literals;
namespace http = boost::beast::http;
using Test::ChildProcess;
using Test::EchoTarget;
using Test::StubVerifier;
using Test::TempDir;
using Test::TestCerts;
using Test::WsClient;

// One HTTP exchange on a plain gateway port (an upgrade request or a GET of "/info").
http::response<http::string_body> rawRequest(uint16_t port, std::string const& target, bool upgrade,
                                             std::chrono::seconds limit = 15s) {
  boost::asio::io_context io;
  boost::beast::tcp_stream stream(io);
  http::request<http::string_body> request{http::verb::get, target, 11};
  request.set(http::field::host, "127.0.0.1");
  if (upgrade) {
    request.set(http::field::upgrade, "websocket");
    request.set(http::field::connection, "Upgrade");
    request.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    request.set(http::field::sec_websocket_version, "13");
  }
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  bool done = false;
  stream.expires_after(limit);
  stream.async_connect({boost::asio::ip::make_address("127.0.0.1"), port}, [&](auto ec) {
    if (ec) {
      done = true;
      return;
    }
    http::async_write(stream, request, [&](auto ec, size_t) {
      if (ec) {
        done = true;
        return;
      }
      http::async_read_header(stream, buffer, parser, [&](auto ec, size_t) {
        // A 101 has no body; any other answer is read to its end.
        if (ec || parser.get().result_int() == 101) {
          done = true;
          return;
        }
        http::async_read(stream, buffer, parser, [&](auto, size_t) { done = true; });
      });
    });
  });
  while (!done) io.run_one();
  return parser.release();
}

rapidjson::Document info(uint16_t port) {
  auto answer = rawRequest(port, "/info?json", false);
  rapidjson::Document doc;
  doc.Parse(answer.body().c_str());
  EXPECT_TRUE(doc.IsObject() && doc.HasMember("numClients") && doc.HasMember("allDevice")) << answer.body();
  return doc;
}

uint64_t numClients(uint16_t port) {
  auto doc = info(port);
  return doc.IsObject() && doc.HasMember("numClients") ? doc["numClients"].GetUint64() : ~0ull;
}

// Every byte but letters and digits percent-encoded, for a query value.
std::string queryValue(std::string const& text) {
  static char const hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// A gateway with four ports:
//   plain   reconnect 2, verification over HTTP
//   plain0  reconnect 0, verification over HTTPS
//   tls     TLS port, reconnect 0, verification over HTTP
//   noVerifier  verification service address where nothing listens
class MainRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    certs.emplace(dir.path());
    stub.emplace(dir);
    stubTls.emplace(dir, certs->serverCert, certs->serverKey, "stub-tls");
    // A free port can be taken by another process before the gateway binds it: try again.
    for (int attempt = 0; attempt < 3 && !startGateway(); ++attempt) {
    }
    ASSERT_TRUE(gateway && listening()) << (gateway ? log() : "");
  }

  bool listening() const {
    for (uint16_t port : {plain, plain0, tls, noVerifier}) {
      if (!gateway->waitForLine("Listening on 127.0.0.1:" + std::to_string(port), 10s)) return false;
    }
    return true;
  }

  bool startGateway() {
    gateway.reset();
    plain = Gateway::Test::freePort();
    plain0 = Gateway::Test::freePort();
    tls = Gateway::Test::freePort();
    noVerifier = Gateway::Test::freePort();
    std::string const url = stub->url("/verify");
    std::string const cfg =
        "gwservers:\n"
        "  - listen: \"127.0.0.1:" + std::to_string(plain) + "\"\n"
        "    checktoken: {url: \"" + url + "\"}\n"
        "    tcp_downstream: {reconnect: 2}\n"
        "  - listen: \"127.0.0.1:" + std::to_string(plain0) + "\"\n"
        "    checktoken: {url: \"" + stubTls->url("/verify") + "\"}\n"
        "  - listen: \"127.0.0.1:" + std::to_string(tls) + "\"\n"
        "    ssl: {key: \"" + certs->serverKey + "\", cert: \"" + certs->serverCert + "\"}\n"
        "    checktoken: {url: \"" + url + "\"}\n"
        "  - listen: \"127.0.0.1:" + std::to_string(noVerifier) + "\"\n"
        "    checktoken: {url: \"http://127.0.0.1:" + std::to_string(Gateway::Test::freePort()) + "/v\"}\n"
        "loglevel: {info: true, debug: false}\n";
    gateway.emplace(Gateway::Test::gatewayBin, std::vector<std::string>{"-c", dir.write("gw.yaml", cfg)},
                    dir.file("gw.log"), std::map<std::string, std::string>{{"SSL_CERT_FILE", certs->caCert}});
    // Every port reports either "Listening on" or "Listening Error".
    for (int i = 0; i < 200 && gateway->count("Listening ") < 4; ++i) std::this_thread::sleep_for(50ms);
    return gateway->count("Listening Error") == 0 && listening();
  }

  void TearDown() override {
    if (gateway) {
      std::string const out = log();
      EXPECT_EQ(out.find("AddressSanitizer"), std::string::npos) << out;
      EXPECT_EQ(out.find("runtime error"), std::string::npos) << out;
    }
  }

  std::string log() const { return gateway->output(); }
  template <bool SSL>
  void echoThroughTunnel(uint16_t gwPort, bool sslTarget);

  TempDir dir;
  std::optional<TestCerts> certs;
  std::optional<StubVerifier> stub;
  std::optional<StubVerifier> stubTls;
  std::optional<ChildProcess> gateway;
  uint16_t plain = 0, plain0 = 0, tls = 0, noVerifier = 0;
};

// Big messages, an empty one and many small ones come back byte for byte; the check-token
// request, "/info" and the OPEN and CLOSE lines follow the tunnel's life.
template <bool SSL>
void MainRoad::echoThroughTunnel(uint16_t gwPort, bool sslTarget) {
  ChildProcess& gw = *gateway;
  std::vector<std::string> targetArgs;
  if (sslTarget) {
    targetArgs = {"--cert", certs->serverCert, "--key", certs->serverKey};
  }
  EchoTarget target(dir, targetArgs, "target");
  std::string const tp = std::to_string(target.port());
  std::string const clientTarget = "//t/1?port=" + tp + "&ssl=" + (sslTarget ? "1" : "0");

  WsClient<SSL> client(certs->caCert);
  ASSERT_FALSE(client.open(gwPort, clientTarget, {{"X-Pnor-User", "alice"}, {"x-other", "no"}}));
  std::string const up = "up[127.0.0.1:" + std::to_string(client.localPort()) + "] down[127.0.0.1:" + tp + "]";
  EXPECT_TRUE(gw.waitForLine("OPEN " + up + ", total connects 1", 10s)) << gw.output();

  auto const request = stub->requests().back();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/verify/t/1?port=" + tp + "&ssl=" + (sslTarget ? "1" : "0"));
  EXPECT_EQ(request.header("X-Forwarded-For"), "127.0.0.1");
  EXPECT_EQ(request.header("X-Pnor-User"), "alice");
  EXPECT_FALSE(request.hasHeader("x-other"));
  EXPECT_EQ(request.headers.back().first, "Host");
  EXPECT_EQ(request.body, "");

  std::vector<std::string> messages{randomBytes(1 << 20, 1), "", randomBytes(70000, 2)};
  for (unsigned i = 0; i < 300; ++i) messages.push_back(randomBytes(1 + i % 97, 100 + i));
  messages.push_back("");
  messages.push_back("end");
  std::string sent;
  for (auto const& m : messages) sent += m;

  auto echo = client.echo(messages);
  ASSERT_FALSE(echo.error) << echo.error.message();
  ASSERT_EQ(echo.received.size(), sent.size());
  EXPECT_TRUE(echo.received == sent) << "echo differs";
  EXPECT_EQ(numClients(plain), 1u);

  // The live entry names the client as the up side and the target as the down side.
  rapidjson::Document full;
  full.Parse(rawRequest(plain, "/info?json&full", false).body().c_str());
  ASSERT_TRUE(full.IsObject() && full.HasMember("clients") && full["clients"].IsArray());
  ASSERT_EQ(full["clients"].Size(), 1u);
  auto const& entry = full["clients"][0];
  EXPECT_EQ(std::string(entry["ipUp"].GetString()), "127.0.0.1:" + std::to_string(client.localPort()));
  EXPECT_EQ(std::string(entry["ipDown"].GetString()), "127.0.0.1:" + tp);

  EXPECT_FALSE(client.close());
  std::string const n = std::to_string(sent.size());
  EXPECT_TRUE(gw.waitForLine("CLOSE " + up + ", webUp[" + n + "/" + n + "] tcpDown[" + n + "/" + n +
                                 "], total connects 0",
                             10s))
      << gw.output();
  EXPECT_EQ(numClients(plain), 0u);

  // Frames count WebSocket messages with payload only; the target side counts none.
  auto doc = info(plain);
  auto const& webUp = doc["allDevice"]["webUp"];
  EXPECT_EQ(webUp["recvBytes"].GetUint64(), sent.size());
  EXPECT_EQ(webUp["recvFrames"].GetUint64(), messages.size() - 2);
  EXPECT_EQ(webUp["sendFrames"].GetUint64(), echo.messages);
  EXPECT_FALSE(doc["allDevice"]["tcpDown"].HasMember("recvFrames"));
}

TEST_F(MainRoad, PlainPortToTcpTargetEchoesByteExact) {
  echoThroughTunnel<false>(plain, false);
}

TEST_F(MainRoad, TlsPortToTlsTargetEchoesByteExact) {
  echoThroughTunnel<true>(tls, true);
}

TEST_F(MainRoad, VerificationOutcomesReachTheClient) {
  TempDir targetDir;
  EchoTarget target(targetDir);
  std::string const e = std::to_string(target.port());
  struct Case {
    uint16_t port;
    std::string target;
    unsigned status;
    std::string reason;
    std::string field;  // "Name: value" the answer must carry, or ""
    std::string body;
  } const cases[] = {
      {plain, "/x?mode=refuse&status=401&reason=Go%20Away&hdr=WWW-Authenticate:Bearer%20realm%3Dgw&body=denied",
       401, "Go Away", "WWW-Authenticate: Bearer realm=gw", "denied"},
      {plain, "/x?mode=refuse&status=307&hdr=Location:http://elsewhere/", 307, "Temporary Redirect",
       "Location: http://elsewhere/", ""},
      {plain, "/x?mode=redirect&count=8&chain=r8&port=" + e, 101, "Switching Protocols", "", ""},
      {plain, "/x?mode=redirect&count=9&chain=r9&port=" + e, 500, "Reached the maximum number of redirects", "",
       ""},
      {plain, "/x?mode=ok&body=not-json", 406, "Not Acceptable", "", ""},
      {plain, "/x?port=" + std::to_string(Gateway::Test::freePort()), 504, "Gateway Timeout", "", ""},
      {plain, "/x?mode=slow&delay=0.3&port=" + e, 101, "Switching Protocols", "", ""},
      {plain0, "/x?port=" + e, 101, "Switching Protocols", "", ""},  // HTTPS verification
      {noVerifier, "/x", 400, "Bad Request", "", ""},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.target);
    auto answer = rawRequest(c.port, c.target, true);
    EXPECT_EQ(answer.result_int(), c.status) << answer;
    EXPECT_EQ(answer.reason(), c.reason);
    EXPECT_EQ(answer.body(), c.body);
    if (!c.field.empty()) {
      auto const colon = c.field.find(':');
      EXPECT_EQ(answer[c.field.substr(0, colon)], c.field.substr(colon + 2)) << answer;
    }
  }
  // Eight redirects were followed, and the ninth redirect answer was the last request.
  size_t r8 = 0, r9 = 0;
  for (auto const& r : stub->requests()) {
    r8 += r.target.find("chain=r8") != std::string::npos;
    r9 += r.target.find("chain=r9") != std::string::npos;
  }
  EXPECT_EQ(r8, 9u);
  EXPECT_EQ(r9, 9u);
}

// Interim answers of the verification service are skipped; a zero byte in the host or after
// the JSON makes the answer malformed, and nothing is connected for it.
TEST_F(MainRoad, VerificationAnswersAreReadSoundly) {
  TempDir targetDir;
  EchoTarget target(targetDir);
  std::string const p = std::to_string(target.port());
  std::string const json = R"({"host":"127.0.0.1","port":)" + p + R"(,"ssl_target":false})";
  struct Case {
    std::string what;
    std::string target;
    unsigned status;
  } const cases[] = {
      {"100 and 103 with a field before the 200", "/z?interim=100&interim=103&port=" + p, 101},
      {"zero byte in the host", "/z?host=127.0.0.1%00.evil&port=" + p, 406},
      {"zero byte after the JSON", "/z?body=" + queryValue(json + std::string(1, '\0')), 406},
      {"zero byte and more after the JSON", "/z?body=" + queryValue(json + std::string(1, '\0') + "{}"), 406},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    auto answer = rawRequest(plain, c.target, true);
    EXPECT_EQ(answer.result_int(), c.status) << answer;
    if (c.status == 101) {
      EXPECT_TRUE(target.process().waitForLine("ACCEPT 1", 5s));
    }
  }
  // Only the admitted client reached the target.
  EXPECT_FALSE(target.process().waitForLine("ACCEPT 2", 300ms)) << target.process().output();
  EXPECT_EQ(gateway->count("JSON parsing error"), 3u) << log();
}

// Outgoing TLS checks the peer's name, by DNS name and by IP literal, for the verification
// service and for the target alike: a certificate from the trusted CA for another name refuses
// the client, the CA's certificate for the right name admits it.
TEST_F(MainRoad, OutgoingTlsPeersAreCheckedByName) {
  auto const other = certs->issueServer("other", "other.example", "DNS:other.example");
  StubVerifier wrongStub(dir, other.cert, other.key, "stub-other");
  TempDir targetDir;
  EchoTarget right(targetDir, {"--cert", certs->serverCert, "--key", certs->serverKey}, "right");
  EchoTarget wrong(targetDir, {"--cert", other.cert, "--key", other.key}, "wrong");

  uint16_t const byName = Gateway::Test::freePort();
  uint16_t const wrongByName = Gateway::Test::freePort();
  uint16_t const wrongByIp = Gateway::Test::freePort();
  auto entry = [](uint16_t port, std::string const& url) {
    return "  - listen: \"127.0.0.1:" + std::to_string(port) + "\"\n    checktoken: {url: \"" + url + "\"}\n";
  };
  std::string const verify = "/verify";
  Gateway::Test::GatewayProcess gw(dir,
                          "gwservers:\n" +
                              entry(byName, "https://localhost:" + std::to_string(stubTls->port()) + verify) +
                              entry(wrongByName, "https://localhost:" + std::to_string(wrongStub.port()) + verify) +
                              entry(wrongByIp, wrongStub.url(verify)),
                          {}, {{"SSL_CERT_FILE", certs->caCert}}, "gw-names");
  for (uint16_t port : {byName, wrongByName, wrongByIp}) {
    ASSERT_TRUE(gw.waitFor("Listening on 127.0.0.1:" + std::to_string(port))) << gw.output();
  }

  std::string const r = std::to_string(right.port());
  std::string const w = std::to_string(wrong.port());
  struct Case {
    std::string what;
    uint16_t port;
    std::string target;
    unsigned status;
  } const cases[] = {
      {"verifier and target by DNS name, matching", byName, "/n?host=localhost&ssl=1&port=" + r, 101},
      {"target by IP literal, matching", plain, "/n?host=127.0.0.1&ssl=1&port=" + r, 101},
      {"verifier by DNS name, other name", wrongByName, "/n?host=localhost&ssl=1&port=" + r, 400},
      {"verifier by IP literal, other name", wrongByIp, "/n?host=localhost&ssl=1&port=" + r, 400},
      {"target by DNS name, other name", plain, "/n?host=localhost&ssl=1&port=" + w, 504},
      {"target by IP literal, other name", plain, "/n?host=127.0.0.1&ssl=1&port=" + w, 504},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    auto answer = rawRequest(c.port, c.target, true);
    EXPECT_EQ(answer.result_int(), c.status) << answer;
  }
  EXPECT_TRUE(wrongStub.requests().empty());
  std::string const out = gw.output();
  EXPECT_EQ(out.find("AddressSanitizer"), std::string::npos) << out;
  EXPECT_EQ(out.find("runtime error"), std::string::npos) << out;
}

// Counts reach the shared statistics when a tunnel moves bytes more than 10 s after its last
// flush, and at its end; in between "/info" shows the older state.
TEST_F(MainRoad, TunnelCountsAreFlushedAfterTenSecondsAndAtTheEnd) {
  TempDir targetDir;
  EchoTarget target(targetDir);
  WsClient<false> client;
  ASSERT_FALSE(client.open(plain, "/f?port=" + std::to_string(target.port())));
  auto clientUp = [&] {
    auto doc = info(plain);
    return doc["allDevice"]["webUp"]["recvBytes"].GetUint64();
  };
  ASSERT_FALSE(client.echo({randomBytes(100, 1)}).error);
  EXPECT_EQ(clientUp(), 0u);
  std::this_thread::sleep_for(10500ms);
  ASSERT_FALSE(client.echo({randomBytes(50, 2)}).error);
  EXPECT_EQ(clientUp(), 150u);  // flushed by the read of the second message
  ASSERT_FALSE(client.echo({randomBytes(25, 3)}).error);
  EXPECT_EQ(clientUp(), 150u);
  EXPECT_FALSE(client.close());
  ASSERT_TRUE(gateway->waitForLine("CLOSE up[", 10s)) << log();
  EXPECT_EQ(clientUp(), 175u);
}

// A verification service that takes the request and never answers does not hold the client
// for ever: the exchange gives up after 20 s and the client gets 408.
TEST_F(MainRoad, SilentVerificationServiceEndsIn408) {
  auto answer = rawRequest(plain, "/x?mode=dead", true, 40s);
  EXPECT_EQ(answer.result_int(), 408) << answer;
  EXPECT_NE(log().find("Response fin ERR_TIMEOUT"), std::string::npos) << log();
}

// A Location whose authority does not parse whole is not followed: the client gets 400.
TEST_F(MainRoad, LocationThatDoesNotParseWholeEndsIn400) {
  TempDir targetDir;
  EchoTarget target(targetDir);
  std::string const location = "http://127.0.0.1:" + std::to_string(stub->port()) + "x/r";
  auto answer = rawRequest(plain, "/x?mode=redirect&count=1&chain=junk-port&loc=" + location +
                                      "&port=" + std::to_string(target.port()), true);
  EXPECT_EQ(answer.result_int(), 400) << answer;
  EXPECT_NE(log().find("Response fin ERR_PARSER"), std::string::npos) << log();
  size_t asked = 0;
  for (auto const& r : stub->requests()) asked += r.target.find("chain=junk-port") != std::string::npos;
  EXPECT_EQ(asked, 1u);
}

TEST_F(MainRoad, TargetIsReconnectedWithinTheBudgetInARow) {
  TempDir targetDir;
  // Every connection closes after echoing 1000 bytes; the third one is the last accepted.
  EchoTarget target(targetDir, {"--close-after", "1000", "--max-accepts", "3"});
  WsClient<false> client;
  ASSERT_FALSE(client.open(plain, "/r?port=" + std::to_string(target.port())));
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    auto echo = client.echo({randomBytes(1000, round)});
    ASSERT_FALSE(echo.error) << echo.error.message();
    // After each success the whole budget is back, so each reconnect logs budget 1 left.
    std::string const line = "reconnect_tcpDown[1] (ERR_OK)";
    ASSERT_TRUE(gateway->waitForLine(line, 10s)) << log();
    for (int i = 0; i < 100 && gateway->count(line) < size_t(round); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(gateway->count(line), size_t(round)) << log();
  }
  auto echo = client.echo({randomBytes(1000, 3)});
  ASSERT_FALSE(echo.error) << echo.error.message();
  // The third close finds no listener any more: two refused attempts, then the tunnel ends.
  EXPECT_TRUE(client.readUntilEnd());
  EXPECT_TRUE(gateway->waitForLine("webUp[3000/3000] tcpDown[3000/3000], total connects 0", 10s)) << log();
  std::string const out = log();
  EXPECT_NE(out.find("reconnect_tcpDown[1] (ERR_CONNECT"), std::string::npos) << out;
  EXPECT_NE(out.find("reconnect_tcpDown[0] (ERR_CONNECT"), std::string::npos) << out;
  EXPECT_EQ(target.accepts(), 3u);
}

TEST_F(MainRoad, TargetCloseEndsTheTunnelWithoutBudget) {
  TempDir targetDir;
  EchoTarget target(targetDir, {"--close-after", "500"});
  WsClient<false> client;
  ASSERT_FALSE(client.open(plain0, "/r?port=" + std::to_string(target.port())));
  auto echo = client.echo({randomBytes(500, 7)});
  ASSERT_FALSE(echo.error) << echo.error.message();
  EXPECT_TRUE(client.readUntilEnd());
  EXPECT_TRUE(gateway->waitForLine("webUp[500/500] tcpDown[500/500], total connects 0", 10s)) << log();
  EXPECT_NE(log().find("recv_tcpDown[ERR_READ [End of file]], st[0]"), std::string::npos) << log();
  EXPECT_EQ(log().find("reconnect_tcpDown"), std::string::npos);
  EXPECT_EQ(target.accepts(), 1u);
}

TEST_F(MainRoad, TargetThatDoesNotReadHoldsTheClientBack) {
  TempDir targetDir;
  EchoTarget target(targetDir, {"--silent"});
  WsClient<false> client;
  ASSERT_FALSE(client.open(plain0, "/s?port=" + std::to_string(target.port())));
  // 64 MiB offered; without back-pressure the gateway would take it all into memory.
  std::vector<std::string> messages(1024, randomBytes(64 * 1024, 9));
  auto echo = client.echo(messages, 3s);
  EXPECT_TRUE(echo.received.empty());
  // While the target side is stuck the client side is not read either, so only the target's
  // end (no reconnect budget on this port) ends the tunnel.
  target.process().sendSignal(SIGKILL);
  ASSERT_TRUE(gateway->waitForLine("CLOSE up[", 10s)) << log();
  std::string const out = log();
  auto const at = out.find("webUp[", out.find("CLOSE up["));
  uint64_t const taken = std::stoull(out.substr(at + 6));
  EXPECT_GT(taken, 0u);
  EXPECT_LT(taken, 16u << 20) << out.substr(at, 80);
}

// A verification URL whose host starts with a dotted quad and goes on names a host: it is
// resolved as a name (one under ".invalid", which no resolver answers, so the test holds with
// or without DNS), and nothing goes to the quad's address, neither to the port the URL names
// nor to the scheme's default one.
TEST(VerificationUrl, HostStartingWithADottedQuadIsAName) {
  TempDir dir;
  StubVerifier stub(dir);
  uint16_t const port = Gateway::Test::freePort();
  std::string const listen = "127.0.0.1:" + std::to_string(port);
  Gateway::Test::GatewayProcess gw(dir, "gwservers:\n  - listen: \"" + listen +
                                            "\"\n    checktoken: {url: \"http://127.0.0.1.invalid:" +
                                            std::to_string(stub.port()) + "/verify\"}\n");
  ASSERT_TRUE(gw.waitFor("Listening on " + listen)) << gw.output();
  auto answer = rawRequest(port, "/x?port=1", true);
  EXPECT_EQ(answer.result_int(), 400) << answer;
  EXPECT_TRUE(stub.requests().empty());
  EXPECT_TRUE(gw.waitFor("Response fin ERR_RESOLVE", 5s)) << gw.output();
  EXPECT_EQ(gw.output().find("ERR_CONNECT"), std::string::npos) << gw.output();
}

}  // namespace
}  // namespace Gateway
