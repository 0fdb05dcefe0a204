// How the real gateway looks up the names of its outgoing connections, with the lookup shim
// making one name slow: an address is connected without a lookup; a name's lookup waits for
// no other, so a slow name (of targets or of the broker) delays no client that does not need
// it; and the broker's lookups are given up with their cycle, so nothing connects for a cycle
// that has ended.
#include "tests/support/free_port.h"
#include "tests/support/gateway_process.h"
#include "tests/support/lookup_shim.h"
#include "tests/support/raw_listener.h"
#include "tests/support/script_servers.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Gateway {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Test::EchoTarget;
using Test::GatewayProcess;
using Test::LookupShim;
using Test::RawListener;
using Test::StubVerifier;
using Test::TempDir;

long long msSince(Clock::time_point from) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count();
}

// One WebSocket upgrade on a plain socket: sent at construction; status() waits (bounded) for
// the status line; the destructor leaves (the socket is closed).
class Upgrade {
 public:
  Upgrade(uint16_t port, std::string const& target) : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return;
    std::string const request = "GET " + target +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  }
  ~Upgrade() { leave(); }
  Upgrade(Upgrade const&) = delete;
  Upgrade& operator=(Upgrade const&) = delete;

  // The status of the answer, or 0 when none came within `limit`.
  int status(std::chrono::milliseconds limit) {
    auto const end = Clock::now() + limit;
    while (sent && answer.find("\r\n") == std::string::npos) {
      auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      pollfd p{fd, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return 0;
      char buffer[512];
      ssize_t const n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return 0;
      answer.append(buffer, static_cast<size_t>(n));
    }
    return sent && answer.size() > 12 && answer.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(answer.substr(9, 3)) : 0;
  }

  void leave() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

 private:
  int fd;
  bool sent = false;
  std::string answer;
};

// A gateway port whose verification service names the target given in the client's path
// (`/t?host=...&port=...`), on a gateway whose name lookups go through the shim.
class NameLookupE2E : public ::testing::Test {
 protected:
  explicit NameLookupE2E(std::chrono::seconds slowTime = LookupShim::SLOW_TIME) : lookups(dir, "lookups", slowTime) {}

  bool startGateway(std::string const& extra = "") {
    port = Gateway::Test::freePort();
    std::string const yaml = "gwservers:\n"
                             "  - listen: \"127.0.0.1:" + std::to_string(port) + "\"\n"
                             "    checktoken: {url: \"" + stub.url("/verify") + "\"}\n" +
                             extra + "loglevel: {info: true, debug: false}\n";
    gateway.emplace(dir, yaml, std::vector<std::string>{}, lookups.env());
    return gateway->waitFor("Listening on 127.0.0.1:" + std::to_string(port), 20s);
  }

  static std::string path(std::string const& host, uint16_t targetPort) {
    return "/t?host=" + host + "&port=" + std::to_string(targetPort);
  }

  size_t lookupsOf(std::string const& name) const {
    auto const all = lookups.lines();
    return static_cast<size_t>(
        std::count_if(all.begin(), all.end(), [&](std::string const& l) { return l.rfind(name + " ", 0) == 0; }));
  }

  std::string log() const { return gateway ? gateway->output() : std::string(); }

  TempDir dir;
  StubVerifier stub{dir};
  LookupShim lookups;
  std::optional<GatewayProcess> gateway;
  uint16_t port = 0;
};

// A target written as an IPv4 or IPv6 address is connected as it is, as is the verification
// service at 127.0.0.1: no name lookup at all, for the exchange or for the target.
TEST_F(NameLookupE2E, AddressesAreConnectedWithoutALookup) {
  ASSERT_TRUE(startGateway()) << log();
  EchoTarget target(dir);
  RawListener target6("::1", 0);
  struct Case {
    char const* what;
    std::string host;
    uint16_t port;
  } const cases[] = {
      {"IPv4", "127.0.0.1", target.port()},
      {"IPv6", "::1", target6.port()},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.host == "::1" && !target6.listening()) continue;  // no IPv6 loopback here
    Upgrade client(port, path(c.host, c.port));
    EXPECT_EQ(client.status(10s), 101) << log();
  }
  EXPECT_EQ(target.accepts(), 1u);
  for (auto const& line : lookups.allLines()) {
    EXPECT_EQ(line.find("127.0.0.1"), std::string::npos) << line;
    EXPECT_EQ(line.find("::1"), std::string::npos) << line;
  }
}

// 40 clients whose target's name takes 3 s to look up leave 1 s into the lookups. All 40
// lookups began at once, each on its own; a client whose target is an address, and one whose
// target is a name that resolves at once, get their 101 within a second meanwhile.
TEST_F(NameLookupE2E, SlowTargetNameDelaysNoOtherClient) {
  ASSERT_TRUE(startGateway()) << log();
  EchoTarget target(dir);
  constexpr size_t kLeaving = 40;
  std::vector<std::unique_ptr<Upgrade>> leaving;
  for (size_t i = 0; i < kLeaving; ++i) {
    leaving.push_back(std::make_unique<Upgrade>(port, path(LookupShim::SLOW_NAME, target.port())));
  }
  auto const started = Clock::now();
  EXPECT_TRUE(lookups.waitFor(kLeaving, 2s)) << lookups.lines().size() << " lookups began within 2 s\n" << log();
  std::this_thread::sleep_until(started + 1s);
  leaving.clear();

  struct Case {
    char const* what;
    std::string host;
  } const cases[] = {
      {"address", "127.0.0.1"},
      {"fast name", LookupShim::FAST_NAME},
      {"localhost", "localhost"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    auto const asked = Clock::now();
    Upgrade client(port, path(c.host, target.port()));
    int const status = client.status(5s);
    EXPECT_EQ(status, 101) << log();
    EXPECT_LT(msSince(asked), 1000) << "ms to the answer";
  }
  EXPECT_EQ(lookupsOf(LookupShim::FAST_NAME), 1u);
}

// The broker is named by a name whose lookup takes 20 s, and each cycle ends after its 1 s
// timeout. Clients whose verification service and target are addresses are answered at
// once meanwhile; the next cycle's lookup begins on time (10 s after the first cycle ended),
// not behind the first; and the ended cycles' lookups are given up: nothing connects to the
// broker's port when they end.
class NameLookupSlowBroker : public NameLookupE2E {
 protected:
  NameLookupSlowBroker() : NameLookupE2E(20s) {}
};

TEST_F(NameLookupSlowBroker, SlowBrokerNameDelaysNoClientAndEndedCyclesConnectNothing) {
  RawListener broker("127.0.0.1", 0);
  ASSERT_TRUE(broker.listening());
  ASSERT_TRUE(startGateway("rabbitmq:\n  url: amqp://guest:guest@" + std::string(LookupShim::SLOW_NAME) + ":" +
                           std::to_string(broker.port()) + "/\n  timeout: 1\n  refreshtime: 10\n"))
      << log();
  ASSERT_TRUE(lookups.waitFor(1, 10s)) << log();
  auto const firstLookup = Clock::now();
  ASSERT_TRUE(gateway->waitFor("[Rabbit] TIMEOUT", 5s)) << log();

  EchoTarget target(dir);
  // Clients are spread over the I/O threads at random: 32 of them meet the broker's thread.
  for (int i = 0; i < 32; ++i) {
    SCOPED_TRACE(i);
    auto const asked = Clock::now();
    Upgrade client(port, path("127.0.0.1", target.port()));
    int const status = client.status(5s);
    EXPECT_EQ(status, 101);
    EXPECT_LT(msSince(asked), 1000) << "ms to the answer";
    if (status != 101) break;
  }

  // The second cycle starts 10 s after the first one's end; its lookup starts with it.
  EXPECT_TRUE(lookups.waitFor(2, std::chrono::duration_cast<std::chrono::milliseconds>(firstLookup + 13s - Clock::now())))
      << msSince(firstLookup) << " ms\n" << log();
  // Past the end of the first lookup: its result was thrown away.
  std::this_thread::sleep_until(firstLookup + 21s);
  EXPECT_EQ(broker.connections(), 0u) << log();
  EXPECT_EQ(lookupsOf(LookupShim::SLOW_NAME), lookups.lines().size());
}

}  // namespace
}  // namespace Gateway
