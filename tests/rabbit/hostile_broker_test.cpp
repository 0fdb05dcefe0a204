// The real service, its thread stacks at 2 MiB (what glibc gives threads under
// `ulimit -s 2048` or `ulimit -s unlimited`), against brokers that the test plays on a
// loopback socket. The first cycle meets a broker that misbehaves: the cycle ends with its
// error line and no ACK, the service lives on, and with `single: true` the next cycle, against
// a broker that behaves, publishes and is confirmed.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "tests/amqp/scripted_peer.h"
#include "tests/rabbit/io_helpers.h"
#include "tests/support/child_process.h"
#include "tests/support/gateway_bin.h"
#include "tests/support/temp_dir.h"

using namespace std::chrono_literals;
using Gateway::Test::LoopbackListener;
using Gateway::Test::PeerSocket;
using PgwTest::ScriptedPeer;

namespace {

struct Frame {
  uint8_t type = 0;
  uint16_t channel = 0;
  amqp_method_number_t method = 0;  // method frames only
};

// The next frame the client sends; type 0 when none arrives in time.
Frame readFrame(PeerSocket& peer) {
  Frame frame;
  std::string const header = peer.read(7);
  if (header.size() != 7) return frame;
  auto const* h = reinterpret_cast<unsigned char const*>(header.data());
  uint32_t const size = uint32_t(h[3]) << 24 | uint32_t(h[4]) << 16 | uint32_t(h[5]) << 8 | h[6];
  std::string const rest = peer.read(size + 1);
  if (rest.size() != size + 1) return frame;
  frame.type = h[0];
  frame.channel = static_cast<uint16_t>(h[1] << 8 | h[2]);
  if (frame.type == AMQP_FRAME_METHOD && size >= 4) {
    auto const* p = reinterpret_cast<unsigned char const*>(rest.data());
    frame.method = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  }
  return frame;
}

class BrokerScript {
 public:
  BrokerScript(PeerSocket& peer, std::ostringstream& problems, char const* cycle)
      : peer(peer), problems(problems), cycle(cycle) {}

  void expect(amqp_method_number_t method) {
    Frame const frame = readFrame(peer);
    if (frame.type != AMQP_FRAME_METHOD || frame.method != method)
      problems << cycle << ": expected " << amqp_method_name(method) << ", got type "
               << int(frame.type) << " method " << frame.method << "\n";
  }
  void expectContent() {
    if (readFrame(peer).type != AMQP_FRAME_HEADER) problems << cycle << ": no content header\n";
    if (readFrame(peer).type != AMQP_FRAME_BODY) problems << cycle << ": no body\n";
  }
  void send(std::string const& bytes) { peer.write(bytes); }
  void protocolHeader() {
    if (peer.read(8) != std::string("AMQP\0\0\x09\x01", 8)) problems << cycle << ": no protocol header\n";
  }
  // Start to Connection.Open-Ok, then the client's Channel.Open.
  void openConnectionAndWaitForChannelOpen() {
    protocolHeader();
    send(ScriptedPeer::start());
    expect(AMQP_CONNECTION_START_OK_METHOD);
    send(ScriptedPeer::tune(2047, 131072, 0));
    expect(AMQP_CONNECTION_TUNE_OK_METHOD);
    expect(AMQP_CONNECTION_OPEN_METHOD);
    send(ScriptedPeer::openOk());
    expect(AMQP_CHANNEL_OPEN_METHOD);
  }
  // Reads until the client closes the socket (bounded).
  void drain() {
    std::string ignored;
    for (int i = 0; i < 50 && peer.readSome(ignored) > 0; ++i) {
    }
  }

 private:
  PeerSocket& peer;
  std::ostringstream& problems;
  char const* cycle;
};

// A broker that does everything right and confirms the message.
void confirmingBroker(BrokerScript& broker) {
  broker.openConnectionAndWaitForChannelOpen();
  broker.send(ScriptedPeer::channelOpenOk(1));
  broker.expect(AMQP_CONFIRM_SELECT_METHOD);
  broker.send(ScriptedPeer::selectOk(1));
  broker.expect(AMQP_BASIC_PUBLISH_METHOD);
  broker.expectContent();
  broker.send(ScriptedPeer::ack(1, 1, false));
  broker.expect(AMQP_CONNECTION_CLOSE_METHOD);
  broker.send(ScriptedPeer::connectionCloseOk());
  broker.drain();
}

struct Case {
  char const* name;
  std::function<void(BrokerScript&)> firstCycle;
  std::string error;  // the first cycle's ERROR line
};

// Keeps the test names that ctest registers stable.
void PrintTo(Case const& c, std::ostream* out) { *out << c.name; }

class HostileBroker : public ::testing::TestWithParam<Case> {};

TEST_P(HostileBroker, CycleEndsWithItsErrorAndTheNextIsConfirmed) {
  Case const& c = GetParam();
  Gateway::Test::TempDir dir;
  LoopbackListener listener;
  std::ostringstream problems;
  std::thread broker([&] {
    char const* const names[] = {"first cycle", "second cycle"};
    for (int cycle = 0; cycle < 2; ++cycle) {
      PeerSocket peer = listener.accept(30s);
      if (!peer.valid()) {
        problems << names[cycle] << ": no connection\n";
        return;
      }
      BrokerScript script(peer, problems, names[cycle]);
      if (cycle == 0)
        c.firstCycle(script);
      else
        confirmingBroker(script);
    }
  });
  std::string const cfg = dir.write("gw.yaml", "rabbitmq:\n  url: amqp://user:pass@127.0.0.1:" +
                                                   std::to_string(listener.port()) +
                                                   "/\n  timeout: 5\n  refreshtime: 10\n  single: true\n");
  Gateway::Test::ChildProcess gw("/usr/bin/prlimit", {"--stack=2097152", Gateway::Test::gatewayBin, "-c", cfg},
                                 dir.file("gw.log"));
  bool const acked = gw.waitForLine("[Rabbit] ACK\n", 40s);
  // The broker's part ends when the service has closed the second connection.
  broker.join();
  gw.sendSignal(SIGINT);
  EXPECT_EQ(gw.waitExit(10s), std::optional<int>(2)) << gw.output();
  EXPECT_EQ(problems.str(), "");
  EXPECT_TRUE(acked) << gw.output();

  // The first cycle: its error line and no ACK; the second: the ACK.
  std::string const out = gw.output();
  size_t const second = out.find("[Rabbit] Start URL[", out.find("[Rabbit] Start URL[") + 1);
  ASSERT_NE(second, std::string::npos) << out;
  std::string const first = out.substr(0, second);
  EXPECT_EQ(gw.count("[Rabbit] ERROR["), 1u) << out;
  EXPECT_NE(first.find("] [ERROR] [Rabbit] ERROR[" + c.error + "]\n"), std::string::npos) << out;
  EXPECT_EQ(first.find("[Rabbit] ACK"), std::string::npos) << out;
  EXPECT_EQ(gw.count("[Rabbit] ACK\n"), 1u) << out;
  EXPECT_EQ(gw.count("[Rabbit] Start URL["), 2u) << out;
}

std::string const tooDeep = "received a field table nested more than 16 levels deep";

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileBroker,
    ::testing::Values(
        Case{"TablesNested20000Deep",
             [](BrokerScript& broker) {
               broker.protocolHeader();
               broker.send(ScriptedPeer::deepStart(20000, false));
               broker.drain();
             },
             tooDeep},
        Case{"ArraysNested20000Deep",
             [](BrokerScript& broker) {
               broker.protocolHeader();
               broker.send(ScriptedPeer::deepStart(20000, true));
               broker.drain();
             },
             tooDeep},
        Case{"AckBeforeChannelOpenOk",
             [](BrokerScript& broker) {
               broker.openConnectionAndWaitForChannelOpen();
               broker.send(ScriptedPeer::ack(1, 1, false) + ScriptedPeer::channelOpenOk(1));
               broker.drain();
             },
             "received basic.ack before publisher confirms were enabled"},
        Case{"AckBeforeConfirmSelectOk",
             [](BrokerScript& broker) {
               broker.openConnectionAndWaitForChannelOpen();
               broker.send(ScriptedPeer::channelOpenOk(1));
               broker.expect(AMQP_CONFIRM_SELECT_METHOD);
               broker.send(ScriptedPeer::ack(1, 1, false) + ScriptedPeer::selectOk(1));
               broker.drain();
             },
             "received basic.ack before publisher confirms were enabled"}),
    [](::testing::TestParamInfo<Case> const& info) { return std::string(info.param.name); });

}  // namespace
