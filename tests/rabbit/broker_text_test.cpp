// The real service against a broker that the test plays on a loopback socket: the reply
// text with which the broker closes the connection or the channel must not be able to
// write log lines of its own.
#include <gtest/gtest.h>

#include <csignal>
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

// A line end followed by what looks like the start of a log entry of its own.
char const forgedText[] = "bye\n[1999-12-31 23:59:59.999 +0000] [PID:1] [CRITICAL] forged\x1b[2K";
std::string const forgedStart = "[1999-12-31 23:59:59.999 +0000]";
std::string const escapedText = "bye\\n[1999-12-31 23:59:59.999 +0000] [PID:1] [CRITICAL] forged\\x1b[2K";

// The method of the next frame the client sends (0 when none arrives in time).
amqp_method_number_t readMethod(PeerSocket& peer) {
  std::string const header = peer.read(7);
  if (header.size() != 7) return 0;
  auto const* h = reinterpret_cast<unsigned char const*>(header.data());
  uint32_t const size = uint32_t(h[3]) << 24 | uint32_t(h[4]) << 16 | uint32_t(h[5]) << 8 | h[6];
  std::string const rest = peer.read(size + 1);
  if (h[0] != AMQP_FRAME_METHOD || rest.size() != size + 1 || size < 4) return 0;
  auto const* p = reinterpret_cast<unsigned char const*>(rest.data());
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Plays the broker up to the client's Channel.Open, then sends `close`; keeps the socket
// until the client lets it go. Failures are written to `problems`.
void playBroker(LoopbackListener& listener, std::string const& close, std::ostringstream& problems) {
  PeerSocket peer = listener.accept(20s);
  if (!peer.valid()) {
    problems << "no connection\n";
    return;
  }
  if (peer.read(8) != std::string("AMQP\0\0\x09\x01", 8)) problems << "no protocol header\n";
  peer.write(ScriptedPeer::start());
  if (readMethod(peer) != AMQP_CONNECTION_START_OK_METHOD) problems << "no start-ok\n";
  peer.write(ScriptedPeer::tune(2047, 131072, 0));
  if (readMethod(peer) != AMQP_CONNECTION_TUNE_OK_METHOD) problems << "no tune-ok\n";
  if (readMethod(peer) != AMQP_CONNECTION_OPEN_METHOD) problems << "no open\n";
  peer.write(ScriptedPeer::openOk());
  if (readMethod(peer) != AMQP_CHANNEL_OPEN_METHOD) problems << "no channel open\n";
  peer.write(close);
  std::string ignored;
  for (int i = 0; i < 20 && peer.readSome(ignored) > 0; ++i) {
  }
}

TEST(BrokerReplyText, IsEscapedInsideTheOneErrorLine) {
  struct Case {
    char const* what;
    std::string close;
  } const cases[] = {
      {"connection", ScriptedPeer::connectionClose(320, forgedText)},
      {"channel", ScriptedPeer::channelClose(1, 406, forgedText)},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    Gateway::Test::TempDir dir;
    LoopbackListener listener;
    std::ostringstream problems;
    std::thread broker([&] { playBroker(listener, c.close, problems); });
    std::string const cfg = dir.write("gw.yaml", "rabbitmq:\n  url: amqp://user:pass@127.0.0.1:" +
                                                     std::to_string(listener.port()) + "/\n");
    Gateway::Test::ChildProcess gw(Gateway::Test::gatewayBin, {"-c", cfg}, dir.file("gw.log"));
    bool const logged = gw.waitForLine("[Rabbit] ERROR[", 30s);
    gw.sendSignal(SIGINT);
    EXPECT_EQ(gw.waitExit(10s), std::optional<int>(2));
    broker.join();
    EXPECT_EQ(problems.str(), "");
    ASSERT_TRUE(logged) << gw.output();

    std::string const out = gw.output();
    EXPECT_NE(out.find("] [ERROR] [Rabbit] ERROR[" + escapedText + "]\n"), std::string::npos) << out;
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
      EXPECT_NE(line.rfind(forgedStart, 0), 0u) << "forged line: " << line;
  }
}

}  // namespace
