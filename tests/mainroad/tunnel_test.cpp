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
// pending until endRead; writes stay pending until finishWrite; a shutdown completes at once,
// or with holdShutdown set only at finishShutdown. Every call the tunnel makes is recorded in
// `events`; close() ends what is pending with "operation aborted", as a socket does.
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
    if (pendingShutdown) {
      net::post(executor, [handler = std::exchange(pendingShutdown, nullptr)] {
        handler(Error(ERR_WRITE, net::error::operation_aborted));
      });
    }
  }
  std::string remoteAddress() override { return "192.0.2.1"; }
  uint16_t remotePort() override { return 1; }
  void asyncShutdown(bool, ConnectHandler&& handler) override {
    events.push_back(name + " shutdown");
    pendingShutdown = std::move(handler);
    if (!holdShutdown) finishShutdown();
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
  void finishShutdown() {
    if (!pendingShutdown) return;
    net::post(executor, [handler = std::exchange(pendingShutdown, nullptr)] { handler(Error(ERR_OK)); });
  }

  std::deque<Step> script;
  std::string written;
  bool holdShutdown = false;

 private:
  net::any_io_executor executor;
  std::vector<std::string>& events;
  std::string name;
  IoHandler pendingRead;
  boost::beast::flat_buffer* readInto = nullptr;
  IoHandler pendingWrite;
  net::const_buffer writeData;
  ConnectHandler pendingShutdown;
};

// One side leaves with its orderly end; later the peer of the side that stays ends too.
struct OrderlyEnd {
  char const* what;
  bool clientLeaves;
  Error leaverEnd;
  Error peerEnd;
};
OrderlyEnd const orderlyEnds[] = {
    {"client closes, then the target ends", true, Error(ERR_READ, boost::beast::websocket::error::closed),
     Error(ERR_READ, net::error::eof)},
    {"target ends, then the client sends its close frame", false, Error(ERR_READ, net::error::eof),
     Error(ERR_READ, boost::beast::websocket::error::closed)},
};

class TunnelTest : public ::testing::Test {
 protected:
  // A started tunnel between scripted streams whose leaving side gives `bytes` and then its end.
  struct Ending {
    std::shared_ptr<ScriptedStream> up;
    std::shared_ptr<ScriptedStream> down;
    ScriptedStream& leaver;
    ScriptedStream& drainer;
    std::string drainerName;
    std::weak_ptr<Tunnel> tunnel;
  };

  TunnelTest() {
    data->sid = "0123456789abcdef0123456789abcdef";
    data->cfg = &server;
    data->statistic = &statistic;
  }

  void settle() {
    io.restart();
    io.poll();
  }

  // The events of one side ("up" or "down"), in order.
  std::vector<std::string> eventsOf(std::string const& side) const {
    std::vector<std::string> out;
    for (auto const& e : events) {
      if (e.rfind(side + " ", 0) == 0) out.push_back(e);
    }
    return out;
  }

  Ending startEnding(OrderlyEnd const& c, std::string const& bytes) {
    events.clear();
    auto up = std::make_shared<ScriptedStream>(io, events, "up");
    auto down = std::make_shared<ScriptedStream>(io, events, "down");
    Ending e{up, down, c.clientLeaves ? *up : *down, c.clientLeaves ? *down : *up, c.clientLeaves ? "down" : "up", {}};
    e.leaver.script.push_back({bytes, c.leaverEnd});
    auto tunnel = std::make_shared<Tunnel>("[Tunnel]", data, up, down);
    e.tunnel = tunnel;
    tunnel->start();
    return e;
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
  for (auto const& c : orderlyEnds) {
    SCOPED_TRACE(c.what);
    std::string const payload(3000, 'x');
    Ending e = startEnding(c, payload);
    settle();
    std::string const& drainerName = e.drainerName;
    EXPECT_NE(std::find(events.begin(), events.end(), drainerName + " write 3000"), events.end());

    e.drainer.endRead(c.peerEnd);
    settle();
    e.drainer.finishWrite();
    settle();

    EXPECT_EQ(e.drainer.written.size(), payload.size());
    EXPECT_EQ(eventsOf(drainerName), (std::vector<std::string>{drainerName + " write 3000", drainerName + " shutdown",
                                                               drainerName + " close"}));
    EXPECT_TRUE(e.tunnel.expired()) << "the tunnel is still held";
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
    std::vector<std::string> const upEvents = eventsOf("up");
    ASSERT_FALSE(upEvents.empty());
    EXPECT_EQ(std::count(upEvents.begin(), upEvents.end(), "up shutdown"), c.shutDown ? 1 : 0);
    EXPECT_EQ(upEvents.back(), "up close");
    if (c.shutDown) {
      EXPECT_EQ(upEvents.front(), "up shutdown");
    }
    EXPECT_TRUE(tunnel.expired()) << "the tunnel is still held";
  }
}

// The peer ends while the draining side's own end (close_notify and FIN, or the close frame)
// is still being written: the side is closed only once that write is done. Closed at once,
// the socket would cut the end short, and the peer could get a reset or a truncated end.
TEST_F(TunnelTest, PeersEndDuringTheSidesOwnShutdownClosesTheSideOnlyOnceTheShutdownIsDone) {
  for (auto const& c : orderlyEnds) {
    SCOPED_TRACE(c.what);
    Ending e = startEnding(c, "abc");
    std::string const& name = e.drainerName;
    e.drainer.holdShutdown = true;
    settle();
    e.drainer.finishWrite();
    settle();
    ASSERT_EQ(eventsOf(name), (std::vector<std::string>{name + " write 3", name + " shutdown"}));

    e.drainer.endRead(c.peerEnd);
    settle();
    EXPECT_EQ(eventsOf(name), (std::vector<std::string>{name + " write 3", name + " shutdown"}))
        << "closed while its shutdown was still being written";
    EXPECT_FALSE(e.tunnel.expired());

    e.drainer.finishShutdown();
    settle();
    EXPECT_EQ(e.drainer.written, "abc");
    EXPECT_EQ(eventsOf(name), (std::vector<std::string>{name + " write 3", name + " shutdown", name + " close"}));
    EXPECT_TRUE(e.tunnel.expired()) << "the tunnel is still held";
  }
}

// What the counters hold once one side has ended: a side's receive count is what was read from
// it while the other side could still take it, including bytes that were then dropped because
// that other side ended before they were written; its send count is what was written to it;
// what a draining side still sends is read and thrown away uncounted.
TEST_F(TunnelTest, CountersHoldWhatWasReadWhileTheTunnelCouldPassItOnAndWhatWasWritten) {
  struct Case {
    char const* what;
    bool clientLeaves;
    Error leaverEnd;
    Error drainerEnd;
  } const cases[] = {
      {"target ends first while client data is held", false, Error(ERR_READ, net::error::eof),
       Error(ERR_READ, boost::beast::websocket::error::closed)},
      {"client fails first while target data is held", true, Error(ERR_READ, net::error::connection_reset),
       Error(ERR_READ, net::error::eof)},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    StatisticAll stats;
    data->statistic = &stats;
    auto up = std::make_shared<ScriptedStream>(io, events, "up");
    auto down = std::make_shared<ScriptedStream>(io, events, "down");
    ScriptedStream& leaver = c.clientLeaves ? *up : *down;
    ScriptedStream& drainer = c.clientLeaves ? *down : *up;
    leaver.script.push_back({std::string(3000, 'l'), Error(ERR_OK)});
    drainer.script.push_back({std::string(700, 'd'), Error(ERR_OK)});
    std::weak_ptr<Tunnel> tunnel;
    {
      auto t = std::make_shared<Tunnel>("[Tunnel]", data, up, down);
      tunnel = t;
      t->start();
    }
    settle();
    // The leaver's 3,000 bytes reach the drainer; the drainer's 700 stay in the write to the
    // leaver, which never completes.
    drainer.finishWrite();
    settle();
    drainer.script.push_back({std::string(500, 'x'), Error(ERR_OK)});
    drainer.script.push_back({"", c.drainerEnd});
    leaver.endRead(c.leaverEnd);
    settle();

    ASSERT_TRUE(tunnel.expired()) << "the tunnel is still held";
    EXPECT_EQ(drainer.written, std::string(3000, 'l'));
    EXPECT_EQ(leaver.written, "");
    Counters const& client = stats.allDevice[StatisticAll::WEB_UP];
    Counters const& target = stats.allDevice[StatisticAll::TCP_DOWN];
    Counters const& leaving = c.clientLeaves ? client : target;
    Counters const& draining = c.clientLeaves ? target : client;
    EXPECT_EQ(leaving.recvBytes, 3000u);
    EXPECT_EQ(leaving.sendBytes, 0u);
    EXPECT_EQ(draining.recvBytes, 700u);  // dropped with the leaver, counted all the same
    EXPECT_EQ(draining.sendBytes, 3000u);
    EXPECT_EQ(client.recvFrames, 1u);
    EXPECT_EQ(client.sendFrames, c.clientLeaves ? 0u : 1u);
  }
}

}  // namespace
}  // namespace Gateway
