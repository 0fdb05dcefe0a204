// A tunnel's end, driven with scripted streams: the order of what each side is asked to do
// once the other side has ended, without the timing of real sockets.
#include "foundation/statistic_all.h"
#include "src/client_data.h"
#include "src/stream_interface.h"
#include "src/tunnel.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/websocket/error.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace Gateway {
namespace {

namespace net = boost::asio;

// One end of a tunnel whose reads follow a script. A read with no scripted step left stays
// pending until endRead; writes stay pending until finishWrite. Every call the tunnel makes
// is recorded in `events`; close() ends what is pending with "operation aborted", as a socket does.
class ScriptedStream : public StreamInterface {
 public:
  struct Step {
    std::string bytes;
    Error error;
  };

  ScriptedStream(net::io_context& io, std::vector<std::string>& events, std::string name)
      : executor(io.get_executor()), events(events), name(std::move(name)) {}

  net::any_io_executor getExecutor() override { return executor; }
  void asyncConnect(std::chrono::nanoseconds, ConnectHandler&& handler) override {
    net::post(executor, [handler = std::move(handler)] { handler(Error(ERR_CONNECT)); });
  }
  void asyncRead(boost::beast::flat_buffer& buffer, IoHandler&& handler) override {
    pendingRead = std::move(handler);
    readInto = &buffer;
    if (!script.empty()) {
      Step const step = script.front();
      script.pop_front();
      endRead(step.error, step.bytes);
    }
  }
  void asyncWrite(net::const_buffer const& data, IoHandler&& handler) override {
    events.push_back(name + " write " + std::to_string(data.size()));
    pendingWrite = std::move(handler);
    writeData = data;
  }
  void close() override {
    events.push_back(name + " close");
    if (pendingRead) endRead(Error(ERR_READ, net::error::operation_aborted));
    if (pendingWrite) {
      net::post(executor, [handler = std::exchange(pendingWrite, nullptr)] {
        handler(Error(ERR_WRITE, net::error::operation_aborted), 0, 0);
      });
    }
  }
  std::string remoteAddress() override { return "192.0.2.1"; }
  uint16_t remotePort() override { return 1; }
  void asyncShutdown(bool, ConnectHandler&& handler) override {
    events.push_back(name + " shutdown");
    net::post(executor, [handler = std::move(handler)] { handler(Error(ERR_OK)); });
  }

  void endRead(Error const& error, std::string const& bytes = "") {
    if (!pendingRead) return;
    net::buffer_copy(readInto->prepare(bytes.size()), net::buffer(bytes));
    net::post(executor, [handler = std::exchange(pendingRead, nullptr), error, n = bytes.size()] {
      handler(error, n, n > 0 ? 1 : 0);
    });
  }
  void finishWrite() {
    if (!pendingWrite) return;
    written.append(static_cast<char const*>(writeData.data()), writeData.size());
    net::post(executor, [handler = std::exchange(pendingWrite, nullptr), n = writeData.size()] {
      handler(Error(ERR_OK), n, 1);
    });
  }

  std::deque<Step> script;
  std::string written;

 private:
  net::any_io_executor executor;
  std::vector<std::string>& events;
  std::string name;
  IoHandler pendingRead;
  boost::beast::flat_buffer* readInto = nullptr;
  IoHandler pendingWrite;
  net::const_buffer writeData;
};

class TunnelTest : public ::testing::Test {
 protected:
  TunnelTest() {
    data->sid = "0123456789abcdef0123456789abcdef";
    data->cfg = &server;
    data->statistic = &statistic;
  }

  void settle() {
    io.restart();
    io.poll();
  }

  net::io_context io;
  Cfg::GWServer server;
  StatisticAll statistic;
  std::shared_ptr<ClientData> data = std::make_shared<ClientData>();
  std::vector<std::string> events;
};

// One side gives 3,000 bytes and ends; while they are being written to the other side, that
// side's peer ends its sending in order. The peer can still read: it gets every byte, then
// the orderly end, and only then is the side closed.
TEST_F(TunnelTest, DrainingSideWritesEverythingAndEndsInOrderWhenItsPeerStopsSending) {
  struct Case {
    char const* what;
    bool clientLeaves;
    Error leaverEnd;
    Error peerEnd;
  } const cases[] = {
      {"client closes, target half-closes", true, Error(ERR_READ, boost::beast::websocket::error::closed),
       Error(ERR_READ, net::error::eof)},
      {"target ends, client sends its close frame", false, Error(ERR_READ, net::error::eof),
       Error(ERR_READ, boost::beast::websocket::error::closed)},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    events.clear();
    auto up = std::make_shared<ScriptedStream>(io, events, "up");
    auto down = std::make_shared<ScriptedStream>(io, events, "down");
    ScriptedStream& leaver = c.clientLeaves ? *up : *down;
    ScriptedStream& drainer = c.clientLeaves ? *down : *up;
    std::string const payload(3000, 'x');
    leaver.script.push_back({payload, c.leaverEnd});
    std::weak_ptr<Tunnel> tunnel;
    {
      auto t = std::make_shared<Tunnel>("[Tunnel]", data, up, down);
      tunnel = t;
      t->start();
    }
    settle();
    std::string const drainerName = c.clientLeaves ? "down" : "up";
    EXPECT_NE(std::find(events.begin(), events.end(), drainerName + " write 3000"), events.end());

    drainer.endRead(c.peerEnd);
    settle();
    drainer.finishWrite();
    settle();

    EXPECT_EQ(drainer.written.size(), payload.size());
    std::vector<std::string> drainerEvents;
    for (auto const& e : events) {
      if (e.rfind(drainerName + " ", 0) == 0) drainerEvents.push_back(e);
    }
    EXPECT_EQ(drainerEvents, (std::vector<std::string>{drainerName + " write 3000", drainerName + " shutdown",
                                                        drainerName + " close"}));
    EXPECT_TRUE(tunnel.expired()) << "the tunnel is still held";
  }
}

// The WebSocket layer answers the client's close frame, and a frame that it refuses, with a
// close frame of its own: the client side is then shut down (which waits for the client's end
// of TCP) before it is closed. A client that ended its connection without a close frame has
// no WebSocket left to end: its side is closed without a shutdown. The target gets the bytes
// in every case.
TEST_F(TunnelTest, ClientSideIsShutDownBeforeItIsClosedOnlyWhileItsWebSocketEnds) {
  namespace websocket = boost::beast::websocket;
  struct Case {
    char const* what;
    Error end;
    bool shutDown;
  } const cases[] = {
      {"close frame", Error(ERR_READ, websocket::error::closed), true},
      {"refused frame", Error(ERR_READ, websocket::error::bad_opcode), true},
      {"message too big", Error(ERR_READ, websocket::error::message_too_big), true},
      {"end of its connection", Error(ERR_READ, net::error::eof), false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    events.clear();
    auto up = std::make_shared<ScriptedStream>(io, events, "up");
    auto down = std::make_shared<ScriptedStream>(io, events, "down");
    up->script.push_back({"abc", c.end});
    std::weak_ptr<Tunnel> tunnel;
    {
      auto t = std::make_shared<Tunnel>("[Tunnel]", data, up, down);
      tunnel = t;
      t->start();
    }
    settle();
    down->finishWrite();
    settle();
    down->endRead(Error(ERR_READ, net::error::eof));
    settle();

    EXPECT_EQ(down->written, "abc");
    std::vector<std::string> upEvents;
    for (auto const& e : events) {
      if (e.rfind("up ", 0) == 0) upEvents.push_back(e);
    }
    ASSERT_FALSE(upEvents.empty());
    EXPECT_EQ(std::count(upEvents.begin(), upEvents.end(), "up shutdown"), c.shutDown ? 1 : 0);
    EXPECT_EQ(upEvents.back(), "up close");
    if (c.shutDown) {
      EXPECT_EQ(upEvents.front(), "up shutdown");
    }
    EXPECT_TRUE(tunnel.expired()) << "the tunnel is still held";
  }
}

}  // namespace
}  // namespace Gateway
