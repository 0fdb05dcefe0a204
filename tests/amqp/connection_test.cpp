/*
 * Drives AMQP::Connection and AMQP::Channel against ScriptedPeer, which acts as the connection
 * handler. The peer's static builders produce broker frames as bytes, and peer.feed delivers them
 * to the connection. peer.take returns the client frames sent since the previous take, decoded,
 * and peer.events records handler callbacks in order. The tests cover login and tuning,
 * heartbeats, frames split across parse calls, closing and failing, malformed input and the frame
 * size cap. A channel created before the handshake only has its Channel.Open sent once the
 * connection is open.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "management/amqp/channel.h"
#include "management/amqp/connection.h"
#include "tests/amqp/scripted_peer.h"

namespace {

using PgwTest::ClientFrame;
using PgwTest::ScriptedPeer;
using PgwTest::text;

// Reduces frames to their method numbers so that a whole sent sequence can be compared in one
// assertion.
std::vector<amqp_method_number_t> methods(std::vector<ClientFrame> const& frames) {
  std::vector<amqp_method_number_t> out;
  for (auto const& f : frames) out.push_back(f.method);
  return out;
}

TEST(Connection, HandshakeLogsInWithPlainAndDeclinesHeartbeats) {
  ScriptedPeer peer;
  // The ':' and '@' in user and password check that both go into the PLAIN response unescaped.
  AMQP::Connection connection(&peer, AMQP::Login("us:er", "p@ss"), "vh");
  // The protocol header is handed over by the constructor, before anything was received.
  EXPECT_EQ(peer.pending(), std::string("AMQP\0\0\x09\x01", 8));
  EXPECT_TRUE(peer.take().empty());
  EXPECT_FALSE(connection.ready());

  peer.feed(connection, ScriptedPeer::start());
  auto frames = peer.take();
  ASSERT_EQ(frames.size(), 1u);
  ASSERT_EQ(frames[0].method, AMQP_CONNECTION_START_OK_METHOD);
  auto* startOk = static_cast<amqp_connection_start_ok_t*>(frames[0].decoded);
  EXPECT_EQ(text(startOk->mechanism), "PLAIN");
  // The PLAIN response is NUL, user, NUL, password; here that is 1 + 5 + 1 + 4 = 11 bytes, with no
  // trailing NUL.
  EXPECT_EQ(text(startOk->response), std::string("\0us:er\0p@ss", 11));
  bool failureClose = false;
  // Looks for the capabilities table in client_properties and then for
  // authentication_failure_close inside it; failureClose stays false if either is missing or the
  // value is not a true boolean.
  for (int i = 0; i < startOk->client_properties.num_entries; ++i) {
    auto const& entry = startOk->client_properties.entries[i];
    if (text(entry.key) != "capabilities") continue;
    ASSERT_EQ(entry.value.kind, AMQP_FIELD_KIND_TABLE);
    for (int j = 0; j < entry.value.value.table.num_entries; ++j) {
      auto const& cap = entry.value.value.table.entries[j];
      if (text(cap.key) == "authentication_failure_close")
        failureClose = cap.value.kind == AMQP_FIELD_KIND_BOOLEAN && cap.value.value.boolean;
    }
  }
  // Without it the broker drops a refused login without saying why.
  EXPECT_TRUE(failureClose);

  // The broker offers channel_max 100, frame_max 65536 and a 60 second heartbeat. The default
  // handler answers heartbeat 0 and accepts both limits, and Connection.Open follows Tune-Ok in
  // the same feed.
  peer.feed(connection, ScriptedPeer::tune(100, 65536, 60));
  frames = peer.take();
  ASSERT_EQ(methods(frames), (std::vector<amqp_method_number_t>{AMQP_CONNECTION_TUNE_OK_METHOD,
                                                                AMQP_CONNECTION_OPEN_METHOD}));
  auto* tuneOk = static_cast<amqp_connection_tune_ok_t*>(frames[0].decoded);
  EXPECT_EQ(tuneOk->channel_max, 100);
  EXPECT_EQ(tuneOk->frame_max, 65536u);
  EXPECT_EQ(tuneOk->heartbeat, 0);
  EXPECT_EQ(text(static_cast<amqp_connection_open_t*>(frames[1].decoded)->virtual_host), "vh");
  EXPECT_EQ(connection.maxFrame(), 65536u);
  EXPECT_TRUE(peer.events.empty());
  // Tuning is not enough; ready() and the onReady event wait for Open-Ok.
  EXPECT_FALSE(connection.ready());

  peer.feed(connection, ScriptedPeer::openOk());
  EXPECT_TRUE(connection.ready());
  EXPECT_EQ(peer.events, std::vector<std::string>{"ready"});
  // Heartbeats were declined, so the connection sends none.
  EXPECT_TRUE(connection.heartbeat());
}

// Records the interval the broker offered and answers 15, which the connection then puts into
// Tune-Ok in place of the offer.
class HeartbeatPeer : public ScriptedPeer {
 public:
  uint16_t offered = 0;
  uint16_t onNegotiate(AMQP::Connection*, uint16_t interval) override {
    offered = interval;
    return 15;
  }
};

TEST(Connection, NegotiatedHeartbeatIsSentAndBrokerHeartbeatsReported) {
  HeartbeatPeer peer;
  AMQP::Connection connection(&peer, AMQP::Login("u", "p"), "/");
  EXPECT_FALSE(connection.heartbeat());  // not before tuning
  peer.feed(connection, ScriptedPeer::start());
  peer.take();
  // Zero channel and frame limits, with a 60 second heartbeat offer that onNegotiate sees
  // unchanged.
  peer.feed(connection, ScriptedPeer::tune(0, 0, 60));
  auto frames = peer.take();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(peer.offered, 60);
  auto* tuneOk = static_cast<amqp_connection_tune_ok_t*>(frames[0].decoded);
  EXPECT_EQ(tuneOk->heartbeat, 15);
  peer.feed(connection, ScriptedPeer::openOk());

  // A heartbeat frame on channel 0 with an empty payload is reported to the handler as a
  // "heartbeat" event and changes nothing else.
  peer.feed(connection, ScriptedPeer::frame(AMQP_FRAME_HEARTBEAT, 0, ""));
  EXPECT_EQ(peer.events, (std::vector<std::string>{"ready", "heartbeat"}));
  // With a nonzero interval agreed, heartbeat() returns true and sends exactly one heartbeat frame
  // with an empty payload.
  ASSERT_TRUE(connection.heartbeat());
  frames = peer.take();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].type, AMQP_FRAME_HEARTBEAT);
  EXPECT_TRUE(frames[0].payload.empty());
}

// The whole exchange, from Connection.Start to the broker's ack, fed the way a transport
// does it: bytes arrive one at a time and what parse leaves unconsumed is offered again.
TEST(Connection, FramesSplitIntoSingleBytesAreReassembled) {
  ScriptedPeer peer;
  AMQP::Connection connection(&peer, AMQP::Login("u", "p"), "/");
  AMQP::Channel channel(&connection);
  std::string script = ScriptedPeer::start() + ScriptedPeer::tune(2047, 131072, 0) +
                       ScriptedPeer::openOk() + ScriptedPeer::channelOpenOk(1) +
                       ScriptedPeer::frame(AMQP_FRAME_HEARTBEAT, 0, "");
  std::string buffer;
  size_t consumedTotal = 0;
  // The length of the Start frame; parse must consume nothing until that frame's last byte has
  // arrived.
  size_t firstFrame = ScriptedPeer::start().size();
  for (size_t i = 0; i < script.size(); ++i) {
    buffer.push_back(script[i]);
    // Only whole frames are consumed, so used stays 0 until a frame completes and is then that
    // frame's full length.
    uint64_t used = connection.parse(buffer.data(), buffer.size());
    ASSERT_LE(used, buffer.size());
    if (i + 1 < firstFrame) {
      ASSERT_EQ(used, 0u) << "at byte " << i;
      // Once the frame header is in, the parser knows how much the frame needs.
      if (buffer.size() >= 7) {
        EXPECT_EQ(connection.expected(), firstFrame);
      }
    }
    // Consumed bytes are dropped; the rest is offered again together with the next byte, as a
    // transport would do.
    buffer.erase(0, used);
    consumedTotal += used;
  }
  // Every byte of the script was consumed exactly once, and nothing is left over.
  EXPECT_EQ(consumedTotal, script.size());
  EXPECT_TRUE(buffer.empty());
  EXPECT_TRUE(connection.ready());
  EXPECT_TRUE(channel.ready());
  EXPECT_EQ(peer.events, (std::vector<std::string>{"ready", "heartbeat"}));
  // Channel.Open goes out only after Open-Ok, even though the channel was created before any byte
  // arrived.
  EXPECT_EQ(methods(peer.take()),
            (std::vector<amqp_method_number_t>{AMQP_CONNECTION_START_OK_METHOD,
                                               AMQP_CONNECTION_TUNE_OK_METHOD,
                                               AMQP_CONNECTION_OPEN_METHOD,
                                               AMQP_CHANNEL_OPEN_METHOD}));
}

TEST(Connection, PartialFrameAfterCompleteOnesIsLeftUnconsumed) {
  ScriptedPeer peer;
  AMQP::Connection connection(&peer, AMQP::Login("u", "p"), "/");
  std::string start = ScriptedPeer::start();
  std::string tune = ScriptedPeer::tune(2047, 131072, 0);
  std::string bytes = start + tune.substr(0, 10);
  // Start plus the first 10 bytes of Tune: parse consumes exactly the Start frame and stops at the
  // partial one.
  EXPECT_EQ(connection.parse(bytes.data(), bytes.size()), start.size());
  // The 10 bytes already hold Tune's whole header, so its full size is known.
  EXPECT_EQ(connection.expected(), tune.size());
  std::string rest = tune;
  // The whole Tune frame is offered again because none of it was consumed; the ByteBuffer overload
  // takes all of it.
  EXPECT_EQ(connection.parse(AMQP::ByteBuffer(rest.data(), rest.size())), rest.size());
  EXPECT_EQ(methods(peer.take()),
            (std::vector<amqp_method_number_t>{AMQP_CONNECTION_START_OK_METHOD,
                                               AMQP_CONNECTION_TUNE_OK_METHOD,
                                               AMQP_CONNECTION_OPEN_METHOD}));
}

TEST(Connection, CloseIsSentOnceAndConfirmedOnce) {
  ScriptedPeer peer;
  AMQP::Connection connection(&peer, AMQP::Login("u", "p"), "/");
  peer.handshake(connection);
  // Only the call that sends Close returns true. usable() turns false at once, while closed()
  // waits for Close-Ok.
  EXPECT_TRUE(connection.close());
  EXPECT_FALSE(connection.close());
  EXPECT_FALSE(connection.usable());
  auto frames = peer.take();
  ASSERT_EQ(methods(frames), std::vector<amqp_method_number_t>{AMQP_CONNECTION_CLOSE_METHOD});
  // 200 is the AMQP reply code for a normal shutdown.
  EXPECT_EQ(static_cast<amqp_connection_close_t*>(frames[0].decoded)->reply_code, 200);

  peer.feed(connection, ScriptedPeer::connectionCloseOk());
  // Close-Ok completes the close and fires onClosed; after that neither close nor fail returns
  // true or sends anything.
  EXPECT_TRUE(connection.closed());
  EXPECT_FALSE(connection.close());
  EXPECT_FALSE(connection.fail("late"));
  EXPECT_EQ(peer.events, (std::vector<std::string>{"ready", "closed"}));
  EXPECT_TRUE(peer.take().empty());
}

TEST(Connection, CloseDuringHandshakeFollowsQueuedFrames) {
  ScriptedPeer peer;
  AMQP::Connection connection(&peer, AMQP::Login("u", "p"), "/");
  AMQP::Channel channel(&connection);
  // Close is accepted before the handshake but held back. It is sent after the queued
  // Channel.Open, so the channel's request stays ahead of it.
  EXPECT_TRUE(connection.close());
  EXPECT_FALSE(connection.close());
  peer.handshake(connection);
  EXPECT_EQ(methods(peer.take()),
            (std::vector<amqp_method_number_t>{AMQP_CHANNEL_OPEN_METHOD,
                                               AMQP_CONNECTION_CLOSE_METHOD}));
  peer.feed(connection, ScriptedPeer::connectionCloseOk());
  EXPECT_EQ(peer.events, (std::vector<std::string>{"ready", "closed"}));
}

TEST(Connection, BrokerRefusingTheLoginIsReportedToHandlerAndChannels) {
  ScriptedPeer peer;
  AMQP::Connection connection(&peer, AMQP::Login("u", "bad"), "/");
  AMQP::Channel channel(&connection);
  std::vector<std::string> channelErrors;
  channel.onError([&](char const* message) { channelErrors.push_back(message); });
  peer.feed(connection, ScriptedPeer::start());
  peer.feed(connection, ScriptedPeer::tune(2047, 131072, 0));
  peer.take();
  char const* reason = "ACCESS_REFUSED - Login was refused using authentication mechanism PLAIN";
  // A 403 refusal during Open is answered with Close-Ok. Its reply text reaches the channel
  // verbatim and the handler as "error:" + text, and no "closed" event follows.
  peer.feed(connection, ScriptedPeer::connectionClose(403, reason));
  EXPECT_EQ(methods(peer.take()),
            std::vector<amqp_method_number_t>{AMQP_CONNECTION_CLOSE_OK_METHOD});
  EXPECT_EQ(channelErrors, std::vector<std::string>{reason});
  EXPECT_EQ(peer.events, std::vector<std::string>{std::string("error:") + reason});
  EXPECT_TRUE(connection.closed());
  EXPECT_FALSE(channel.usable());
}

TEST(Connection, FailReportsToChannelsButNotToTheHandler) {
  ScriptedPeer peer;
  AMQP::Connection connection(&peer, AMQP::Login("u", "p"), "/");
  AMQP::Channel channel(&connection);
  std::vector<std::string> channelErrors;
  channel.onError([&](char const* message) { channelErrors.push_back(message); });
  // fail reports a local failure: true only on the first call, passed to channels but not to the
  // handler, and nothing is sent.
  EXPECT_TRUE(connection.fail("ERR_CONNECT [Connection refused]"));
  EXPECT_FALSE(connection.fail("again"));
  EXPECT_EQ(channelErrors, std::vector<std::string>{"ERR_CONNECT [Connection refused]"});
  EXPECT_TRUE(peer.events.empty());
  EXPECT_TRUE(connection.closed());
  EXPECT_FALSE(connection.close());
  // A channel built on a failed connection is unusable from the start.
  AMQP::Channel late(&connection);
  EXPECT_FALSE(late.usable());
  EXPECT_TRUE(peer.take().empty());
}

struct BadInput {
  char const* name;
  std::string bytes;
};

// Each case gets a fresh connection. Bad bytes are all consumed, one error goes to the handler and
// one to the channel, and the connection closes without sending anything back.
TEST(Connection, MalformedInputFailsTheConnectionOnce) {
  std::string start = ScriptedPeer::start();
  std::string badEnd = start;
  // Corrupts only the frame-end octet of an otherwise valid Start frame.
  badEnd.back() = 'x';
  std::string huge("\x01\x00\x00\x7f\xff\xff\xff", 7);
  std::vector<BadInput> cases{
      {"bad frame end", badEnd},
      {"unknown frame type", ScriptedPeer::frame(9, 0, "abc")},
      {"oversized frame", huge},
      {"other protocol version", std::string("AMQP\0\0\x09\x00", 8)},
      {"method out of order", ScriptedPeer::openOk()},
      {"truncated method", ScriptedPeer::frame(AMQP_FRAME_METHOD, 0, std::string("\x00\x0a\x00\x0a\x00", 5))},
      {"no PLAIN mechanism", ScriptedPeer::start("AMQPLAIN EXTERNAL")},
      {"channel frame before open", ScriptedPeer::channelOpenOk(1)},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer;
    AMQP::Connection connection(&peer, AMQP::Login("u", "p"), "/");
    AMQP::Channel channel(&connection);
    int channelErrors = 0;
    channel.onError([&](char const*) { ++channelErrors; });
    EXPECT_EQ(connection.parse(c.bytes.data(), c.bytes.size()), c.bytes.size());
    ASSERT_EQ(peer.events.size(), 1u);
    EXPECT_EQ(peer.events[0].rfind("error:", 0), 0u);
    EXPECT_EQ(channelErrors, 1);
    EXPECT_TRUE(connection.closed());
    EXPECT_TRUE(peer.take().empty());
  }
}

// The broker proposes the frame size, but the client decides how much it buffers: whatever
// is proposed, at most 131072 bytes are accepted (0, "no limit", included), and a frame
// whose header announces more than the agreed size is refused as soon as the header is in,
// before any of its body has arrived.
TEST(Connection, ProposedFrameMaxIsCappedAndLargerFramesRefusedAtTheirHeader) {
  struct Case {
    uint32_t proposed;
    uint32_t accepted;
  } const cases[] = {
      {0xFFFFFFFFu, 131072}, {0, 131072}, {131073, 131072}, {131072, 131072}, {65536, 65536}, {4096, 4096},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE("proposed " + std::to_string(c.proposed));
    ScriptedPeer peer;
    AMQP::Connection connection(&peer, AMQP::Login("u", "p"), "/");
    peer.feed(connection, ScriptedPeer::start());
    peer.take();
    peer.feed(connection, ScriptedPeer::tune(2047, c.proposed, 0));
    auto frames = peer.take();
    ASSERT_EQ(methods(frames), (std::vector<amqp_method_number_t>{AMQP_CONNECTION_TUNE_OK_METHOD,
                                                                  AMQP_CONNECTION_OPEN_METHOD}));
    EXPECT_EQ(static_cast<amqp_connection_tune_ok_t*>(frames[0].decoded)->frame_max, c.accepted);
    EXPECT_EQ(connection.maxFrame(), c.accepted);
  }

  // Frame headers (no body yet) of a body frame on channel 1 after each negotiation.
  auto header = [](uint32_t payload) {
    std::string bytes("\x03\x00\x01", 3);
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>(payload >> shift & 0xFF));
    return bytes;
  };
  struct Frame {
    uint32_t proposed;
    uint32_t payload;
    bool refused;
  } const headers[] = {
      {0xFFFFFFFFu, 1u << 30, true},    {0xFFFFFFFFu, 131072 - 7, true}, {0xFFFFFFFFu, 131072 - 8, false},
      {0, 131072 - 7, true},            {65536, 65536 - 7, true},        {65536, 65536 - 8, false},
  };
  for (auto const& f : headers) {
    SCOPED_TRACE("proposed " + std::to_string(f.proposed) + ", payload " + std::to_string(f.payload));
    ScriptedPeer peer;
    AMQP::Connection connection(&peer, AMQP::Login("u", "p"), "/");
    peer.handshake(connection, f.proposed);
    ASSERT_TRUE(connection.ready());
    std::string const bytes = header(f.payload);
    if (f.refused) {
      // On refusal the 7 header bytes are consumed and the error is raised before any body byte
      // has arrived.
      EXPECT_EQ(connection.parse(bytes.data(), bytes.size()), bytes.size());
      EXPECT_EQ(peer.events, (std::vector<std::string>{
                                 "ready", "error:received a frame larger than the negotiated maximum"}));
      EXPECT_TRUE(connection.closed());
    } else {
      // Allowed: the parser waits for the rest of the frame.
      EXPECT_EQ(connection.parse(bytes.data(), bytes.size()), 0u);
      // The payload plus 7 header bytes and the end octet.
      EXPECT_EQ(connection.expected(), f.payload + 8);
      EXPECT_EQ(peer.events, std::vector<std::string>{"ready"});
      EXPECT_FALSE(connection.closed());
    }
  }
}

TEST(Connection, BlockedAndUnblockedChangeNothing) {
  ScriptedPeer peer;
  AMQP::Connection connection(&peer, AMQP::Login("u", "p"), "/");
  peer.handshake(connection);
  amqp_connection_blocked_t blocked{amqp_cstring_bytes("low on memory")};
  amqp_connection_unblocked_t unblocked{0};
  // Both methods arrive in one feed; neither raises an event nor costs the connection its ready
  // state.
  peer.feed(connection, ScriptedPeer::method(0, AMQP_CONNECTION_BLOCKED_METHOD, &blocked) +
                            ScriptedPeer::method(0, AMQP_CONNECTION_UNBLOCKED_METHOD, &unblocked));
  EXPECT_TRUE(connection.ready());
  EXPECT_EQ(peer.events, std::vector<std::string>{"ready"});
}

TEST(Connection, DestroyingAnOpenConnectionSaysGoodbye) {
  ScriptedPeer peer;
  auto connection = std::make_unique<AMQP::Connection>(&peer, AMQP::Login("u", "p"), "/");
  auto channel = std::make_unique<AMQP::Channel>(connection.get());
  peer.handshake(*connection);
  peer.feed(*connection, ScriptedPeer::channelOpenOk(1));
  peer.take();
  // Destroying an open connection sends Connection.Close at once and does not wait for Close-Ok.
  connection.reset();
  EXPECT_EQ(methods(peer.take()), std::vector<amqp_method_number_t>{AMQP_CONNECTION_CLOSE_METHOD});
  // The channel outlived its connection: it is cut loose and sends nothing.
  EXPECT_FALSE(channel->usable());
  // A channel cut loose from its connection refuses to close and sends nothing when it is
  // destroyed.
  EXPECT_FALSE(channel->close());
  channel.reset();
  EXPECT_TRUE(peer.take().empty());
}

TEST(Connection, ChannelsGetTheirOwnNumbers) {
  ScriptedPeer peer;
  AMQP::Connection connection(&peer, AMQP::Login("u", "p"), "/");
  AMQP::Channel first(&connection);
  AMQP::Channel second(&connection);
  // Channel numbers are handed out from 1 in creation order, before any handshake.
  EXPECT_EQ(first.id(), 1);
  EXPECT_EQ(second.id(), 2);
  peer.handshake(connection);
  auto frames = peer.take();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].channel, 1);
  EXPECT_EQ(frames[1].channel, 2);
  bool ready = false;
  second.onReady([&] { ready = true; });
  // Open-Ok for channel 2 readies only the second channel; the first keeps waiting for its own.
  peer.feed(connection, ScriptedPeer::channelOpenOk(2));
  EXPECT_TRUE(ready);
  EXPECT_FALSE(first.ready());
}

}  // namespace
