/*
 * Drives the publish path of AMQP::Reliable against a ScriptedPeer. Each test builds a connection,
 * one channel and a confirming Reliable, feeds broker frames through Connection::parse, and reads
 * back what the client wrote with peer.take(). The expectations fix the order of things: frames
 * wait for the connection handshake, channel.open-ok and confirm.select-ok. Each settled publish
 * reports ack, or nack then lost, or lost then error, and ends with finalize. Other cases cover
 * stray confirms, channel and connection teardown, destruction from inside callbacks, and
 * splitting bodies at the negotiated frame size.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "management/amqp/channel.h"
#include "management/amqp/connection.h"
#include "management/amqp/envelope.h"
#include "management/amqp/flags.h"
#include "management/amqp/reliable.h"
#include "tests/amqp/scripted_peer.h"

namespace {

using PgwTest::ClientFrame;
using PgwTest::ScriptedPeer;
using PgwTest::text;
using Events = std::vector<std::string>;

// A connection with one confirming channel, opened through the scripted peer, the way
// the status publisher uses it.
class Publish : public ::testing::Test {
 protected:
  // Declared first: the callbacks write into them while the objects below are destroyed.
  Events events;
  // publish() builds its envelope from this string's bytes at the time of the call, so tests that
  // resize or clear it do so before publishing.
  std::string body = R"({"role":"Gateway"})";
  // Members are destroyed in reverse order, so reliable, channel and connection go before the
  // peer, which is still there to receive their closing frames.
  ScriptedPeer peer;
  std::unique_ptr<AMQP::Connection> connection =
      std::make_unique<AMQP::Connection>(&peer, AMQP::Login("u", "p"), "/");
  // Created before any handshake; the channel.open it asks for only goes out once the connection
  // is open, as the first test checks.
  std::unique_ptr<AMQP::Channel> channel = std::make_unique<AMQP::Channel>(connection.get());
  // Constructing it asks for publisher confirms on the channel; on a failed connection the
  // constructor throws (see ConfirmsCannotBeEnabledOnAFailedConnection).
  std::unique_ptr<AMQP::Reliable<AMQP::Tagger>> reliable =
      std::make_unique<AMQP::Reliable<AMQP::Tagger>>(*channel);

  // Brings the fixture to the state where publishes go straight out, with the frame size the
  // broker offers in tune.
  void open(uint32_t frameMax = 131072) {
    peer.handshake(*connection, frameMax);
    // channel.open-ok and confirm.select-ok are fed together; the Reliable's queue empties only
    // after the second.
    peer.feed(*connection, ScriptedPeer::channelOpenOk(1) + ScriptedPeer::selectOk(1));
    // Discards channel.open and confirm.select, so later take() calls see only what the test
    // itself sends.
    peer.take();
  }

  // Publishes and records every callback as "<name>" or "error:<text>".
  AMQP::DeferredPublish& publish(int flags = 0, std::string const& tag = "",
                                 std::string const& exchange = "exc",
                                 std::string const& key = "key") {
    AMQP::Envelope envelope(body.data(), body.size());
    // The first test expects exactly the content-type, content-encoding and delivery-mode property
    // flags, so a further setter here changes that expectation.
    envelope.setDeliveryMode(2).setContentEncoding("utf-8").setContentType("application/json");
    // The DeferredPublish is returned by reference, so a test can register another handler; later
    // registrations replace these, as the finalize in BrokerClosingTheChannel... and the ack in
    // EverythingMayBeDestroyed... show by yielding one event each.
    return reliable->publish(exchange, key, envelope, flags)
        .onAck([this, tag] { events.push_back(tag + "ack"); })
        .onNack([this, tag] { events.push_back(tag + "nack"); })
        .onLost([this, tag] { events.push_back(tag + "lost"); })
        .onError([this, tag](char const* m) { events.push_back(tag + "error:" + m); })
        .onFinalize([this, tag] { events.push_back(tag + "finalize"); });
  }

  // Drains the peer; header and body frames appear as 0 because ClientFrame::method defaults to
  // zero.
  std::vector<amqp_method_number_t> sentMethods() {
    std::vector<amqp_method_number_t> out;
    for (auto const& f : peer.take()) out.push_back(f.method);
    return out;
  }
};

TEST_F(Publish, FramesWaitForConnectionChannelAndConfirmsThenGoOutInOrder) {
  // Published before the handshake, so the message has to wait in the engine.
  publish();
  // Only the protocol header so far.
  EXPECT_TRUE(peer.take().empty());
  // Uses the default frame size of 131072.
  peer.handshake(*connection);
  // The connection was opened: the channel asks to open, its own frames wait for that.
  auto frames = peer.take();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].method, AMQP_CHANNEL_OPEN_METHOD);
  EXPECT_EQ(frames[0].channel, 1);

  // Counts handler writes from here on, to check how the next frames are grouped.
  size_t callsBefore = peer.dataCalls();
  peer.feed(*connection, ScriptedPeer::channelOpenOk(1));
  // The message waits until the broker has switched confirms on.
  frames = peer.take();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].method, AMQP_CONFIRM_SELECT_METHOD);
  // nowait 0 makes the broker answer with select-ok, which is what releases the queued message.
  EXPECT_EQ(static_cast<amqp_confirm_select_t*>(frames[0].decoded)->nowait, 0);
  peer.feed(*connection, ScriptedPeer::selectOk(1));
  // frames[0] is confirm.select; the publish adds method, header and body as frames 1 to 3.
  auto published = peer.take();
  frames.insert(frames.end(), published.begin(), published.end());
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[1].method, AMQP_BASIC_PUBLISH_METHOD);
  auto* method = static_cast<amqp_basic_publish_t*>(frames[1].decoded);
  EXPECT_EQ(text(method->exchange), "exc");
  EXPECT_EQ(text(method->routing_key), "key");
  // Flags 0 leaves both mandatory and immediate clear.
  EXPECT_FALSE(method->mandatory);
  EXPECT_FALSE(method->immediate);

  ASSERT_EQ(frames[2].type, AMQP_FRAME_HEADER);
  EXPECT_EQ(frames[2].bodySize, body.size());
  auto* props = static_cast<amqp_basic_properties_t*>(frames[2].decoded);
  EXPECT_EQ(props->_flags, AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_CONTENT_ENCODING_FLAG |
                               AMQP_BASIC_DELIVERY_MODE_FLAG);
  EXPECT_EQ(text(props->content_type), "application/json");
  EXPECT_EQ(text(props->content_encoding), "utf-8");
  EXPECT_EQ(props->delivery_mode, 2);
  ASSERT_EQ(frames[3].type, AMQP_FRAME_BODY);
  EXPECT_EQ(frames[3].payload, body);
  // Confirm request and the publish (method, header, body) are handed over separately.
  EXPECT_EQ(peer.dataCalls() - callsBefore, 2u);
  // Nothing is confirmed yet, so no callback has run.
  EXPECT_TRUE(events.empty());
}

// A confirm counts only for a message that was handed to the transport after the broker
// had switched confirms on: any other is a protocol error that ends the connection.
TEST(PublishConfirms, ConfirmForNoWrittenMessageIsAProtocolError) {
  // One stray confirm: what precedes it decides whether confirms were on and how many tags were
  // written.
  struct Case {
    char const* what;
    std::string before;   // what the broker sends before the confirm
    std::string confirm;
    std::string error;
  };
  std::string const openOk = ScriptedPeer::channelOpenOk(1);
  std::string const selectOk = ScriptedPeer::selectOk(1);
  std::string const ackNotOn = "received basic.ack before publisher confirms were enabled";
  // With openOk + selectOk the single message goes out as tag 1, so a plain ack of 2, a multiple
  // ack of 3 and a plain ack of 0 all name tags that were never written.
  std::vector<Case> const cases{
      {"ack before channel.open-ok", "", ScriptedPeer::ack(1, 1, false), ackNotOn},
      {"multiple ack before channel.open-ok", "", ScriptedPeer::ack(1, 0, true), ackNotOn},
      {"nack before channel.open-ok", "", ScriptedPeer::nack(1, 1, false),
       "received basic.nack before publisher confirms were enabled"},
      {"ack before confirm.select-ok", openOk, ScriptedPeer::ack(1, 1, false), ackNotOn},
      {"ack for a tag never written", openOk + selectOk, ScriptedPeer::ack(1, 2, false),
       "received basic.ack for delivery tag 2, which was never published"},
      {"multiple ack past what was written", openOk + selectOk, ScriptedPeer::ack(1, 3, true),
       "received basic.ack for delivery tag 3, which was never published"},
      {"ack for tag 0", openOk + selectOk, ScriptedPeer::ack(1, 0, false),
       "received basic.ack for delivery tag 0, which was never published"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    Events events;
    ScriptedPeer peer;
    // Fresh objects for each case, because every case ends with the connection closed.
    AMQP::Connection connection(&peer, AMQP::Login("u", "p"), "/");
    AMQP::Channel channel(&connection);
    AMQP::Reliable<AMQP::Tagger> reliable(channel);
    std::string const body = "{}";
    // Registered before the handshake, so the message is queued whatever the case feeds.
    reliable.publish("exc", "key", AMQP::Envelope(body.data(), body.size()))
        .onAck([&] { events.push_back("ack"); })
        .onNack([&] { events.push_back("nack"); })
        .onLost([&] { events.push_back("lost"); })
        .onError([&](char const* m) { events.push_back(std::string("error:") + m); })
        .onFinalize([&] { events.push_back("finalize"); });
    peer.handshake(connection);
    peer.feed(connection, c.before);
    peer.feed(connection, c.confirm);
    // The queued or written message is lost with the same text the handler receives as the
    // connection error.
    EXPECT_EQ(events, (Events{"lost", "error:" + c.error, "finalize"}));
    // The handler gets the error but no "closed".
    EXPECT_EQ(peer.events, (Events{"ready", "error:" + c.error}));
    EXPECT_TRUE(connection.closed());
  }
}

TEST_F(Publish, AckRunsAckThenFinalize) {
  open();
  publish();
  // Drops the published frames; only the confirms matter here.
  peer.take();
  peer.feed(*connection, ScriptedPeer::ack(1, 1, false));
  EXPECT_EQ(events, (Events{"ack", "finalize"}));
  // The acked message no longer counts as outstanding.
  EXPECT_EQ(reliable->unacknowledged(), 0u);
  // A repeated confirm finds nothing to settle.
  peer.feed(*connection, ScriptedPeer::ack(1, 1, false));
  EXPECT_EQ(events.size(), 2u);
}

TEST_F(Publish, MessagesThatWaitedForConfirmsAreNumberedInOrderWhenSent) {
  // Both are queued before the connection exists.
  publish(0, "1");
  publish(0, "2");
  peer.handshake(*connection);
  peer.feed(*connection, ScriptedPeer::channelOpenOk(1));
  // After channel.open-ok both are still counted as outstanding, although neither has been sent.
  EXPECT_EQ(reliable->unacknowledged(), 2u);
  // select-ok sends them as tags 1 and 2, in publish order.
  peer.feed(*connection, ScriptedPeer::selectOk(1));
  // Goes straight out as tag 3.
  publish(0, "3");
  // Confirms out of order each settle only the message their tag names.
  peer.feed(*connection, ScriptedPeer::ack(1, 2, false) + ScriptedPeer::nack(1, 1, false) +
                             ScriptedPeer::ack(1, 3, false));
  EXPECT_EQ(events, (Events{"2ack", "2finalize", "1nack", "1lost", "1finalize", "3ack", "3finalize"}));
}

// A nack reports nack and then lost; no error callback runs.
TEST_F(Publish, NackRunsNackLostFinalize) {
  open();
  publish();
  peer.feed(*connection, ScriptedPeer::nack(1, 1, false));
  EXPECT_EQ(events, (Events{"nack", "lost", "finalize"}));
}

TEST_F(Publish, MultipleConfirmsSettleEveryMessageUpToTheTag) {
  open();
  publish(0, "1");
  publish(0, "2");
  publish(0, "3");
  // Multiple ack of 2 settles tags 1 and 2, in tag order.
  peer.feed(*connection, ScriptedPeer::ack(1, 2, true));
  EXPECT_EQ(events, (Events{"1ack", "1finalize", "2ack", "2finalize"}));
  events.clear();
  // Tags 1 and 2 are already settled, so this multiple nack reaches only 3.
  peer.feed(*connection, ScriptedPeer::nack(1, 3, true));
  EXPECT_EQ(events, (Events{"3nack", "3lost", "3finalize"}));
  events.clear();
  // Tag 0 with `multiple` covers everything outstanding.
  publish(0, "4");
  publish(0, "5");
  // Tag 0 with multiple settles 4 and 5.
  peer.feed(*connection, ScriptedPeer::ack(1, 0, true));
  EXPECT_EQ(events, (Events{"4ack", "4finalize", "5ack", "5finalize"}));
}

TEST_F(Publish, ClosingTheChannelLosesWhatIsUnconfirmed) {
  open();
  publish();
  peer.take();
  // The first close starts the closing handshake and returns true; a second one returns false.
  EXPECT_TRUE(channel->close());
  EXPECT_FALSE(channel->close());
  EXPECT_FALSE(channel->usable());
  EXPECT_EQ(sentMethods(), std::vector<amqp_method_number_t>{AMQP_CHANNEL_CLOSE_METHOD});
  // Nothing more goes out on a closing channel.
  auto& late = reliable->publish("exc", "key", AMQP::Envelope(body));
  // The DeferredPublish converts to false when it could not be sent.
  EXPECT_FALSE(late);
  // close-ok loses the message that was never confirmed, with the text "channel closed".
  peer.feed(*connection, ScriptedPeer::channelCloseOk(1));
  EXPECT_EQ(events, (Events{"lost", "error:channel closed", "finalize"}));
  // A channel close leaves the connection ready.
  EXPECT_TRUE(connection->ready());
}

// What waits for confirms to be switched on is never sent once the channel is closing.
TEST_F(Publish, ChannelClosedWhileOpeningSendsItsQueueThenTheClose) {
  // Queued before the handshake; close is called while the channel is still opening.
  publish();
  EXPECT_TRUE(channel->close());
  peer.handshake(*connection);
  peer.feed(*connection, ScriptedPeer::channelOpenOk(1) + ScriptedPeer::selectOk(1));
  // confirm.select still goes out, but no basic.publish comes between it and channel.close.
  EXPECT_EQ(sentMethods(), (std::vector<amqp_method_number_t>{AMQP_CHANNEL_OPEN_METHOD,
                                                               AMQP_CONFIRM_SELECT_METHOD,
                                                               AMQP_CHANNEL_CLOSE_METHOD}));
  peer.feed(*connection, ScriptedPeer::channelCloseOk(1));
  EXPECT_EQ(events, (Events{"lost", "error:channel closed", "finalize"}));
}

TEST_F(Publish, ReturnedMandatoryMessageIsLostWithTheBrokersReason) {
  open();
  // Message 1 goes with routing key "nowhere", message 2 with "key"; both set mandatory.
  publish(AMQP::mandatory, "1", "exc", "nowhere");
  publish(AMQP::mandatory, "2", "exc", "key");
  auto frames = peer.take();
  ASSERT_GE(frames.size(), 1u);
  // frames[0] is message 1's basic.publish method.
  EXPECT_TRUE(static_cast<amqp_basic_publish_t*>(frames[0].decoded)->mandatory);
  // The second message is unroutable; its return comes before the first one's confirm.
  peer.feed(*connection, ScriptedPeer::returned(1, "NO_ROUTE", "exc", "key", body) +
                             ScriptedPeer::ack(1, 2, true));
  // The return names exchange "exc" and key "key", the pair message 2 was published with, and
  // message 2 is the one lost; the multiple ack of 2 then acks only message 1.
  EXPECT_EQ(events, (Events{"2lost", "2error:NO_ROUTE", "2finalize", "1ack", "1finalize"}));
}

TEST_F(Publish, BrokerClosingTheChannelLosesThePublishThenConnectionClosesCleanly) {
  open();
  std::vector<std::string> channelErrors;
  // The channel's own error handler gets the broker's reason in addition to the publish callbacks.
  channel->onError([&](char const* m) { channelErrors.push_back(m); });
  // As the status publisher does: close the connection once the publish is settled.
  publish().onFinalize([this] {
    events.push_back("finalize");
    EXPECT_TRUE(connection->close());
  });
  peer.take();
  char const* reason = "NOT_FOUND - no exchange 'exc' in vhost '/'";
  // Broker-side channel.close with code 404.
  peer.feed(*connection, ScriptedPeer::channelClose(1, 404, reason));
  EXPECT_EQ(events, (Events{"lost", std::string("error:") + reason, "finalize"}));
  EXPECT_EQ(channelErrors, Events{reason});
  // The client answers with close-ok, then sends the connection.close that the finalize callback
  // asked for.
  EXPECT_EQ(sentMethods(), (std::vector<amqp_method_number_t>{AMQP_CHANNEL_CLOSE_OK_METHOD,
                                                               AMQP_CONNECTION_CLOSE_METHOD}));
  peer.feed(*connection, ScriptedPeer::connectionCloseOk());
  // The handler sees "closed" only after connection.close-ok arrives.
  EXPECT_EQ(peer.events, (Events{"ready", "closed"}));
  EXPECT_FALSE(channel->usable());
}

TEST_F(Publish, TransportFailureLosesUnconfirmedMessages) {
  // Queued before any handshake, so nothing has been written when the failure comes.
  publish();
  // fail() returns true and loses the queued message with its own text.
  EXPECT_TRUE(connection->fail("ERR_CONNECT [Connection refused]"));
  EXPECT_EQ(events, (Events{"lost", "error:ERR_CONNECT [Connection refused]", "finalize"}));
  // fail() does not reach the handler.
  EXPECT_TRUE(peer.events.empty());
}

TEST_F(Publish, BrokerClosingTheConnectionLosesMessagesBeforeTellingTheHandler) {
  open();
  publish();
  // Broker-initiated connection.close, code 320.
  peer.feed(*connection, ScriptedPeer::connectionClose(320, "CONNECTION_FORCED - shutdown"));
  EXPECT_EQ(events, (Events{"lost", "error:CONNECTION_FORCED - shutdown", "finalize"}));
  // The handler gets the same text as an error, and no "closed".
  EXPECT_EQ(peer.events, (Events{"ready", "error:CONNECTION_FORCED - shutdown"}));
}

TEST_F(Publish, OrderlyCloseLosesWhatIsStillUnconfirmed) {
  open();
  publish();
  // Client-initiated close while the message is still unconfirmed.
  EXPECT_TRUE(connection->close());
  peer.feed(*connection, ScriptedPeer::connectionCloseOk());
  // Only lost and finalize are fixed; the error text at events[1] is not checked.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], "lost");
  EXPECT_EQ(events[2], "finalize");
  EXPECT_EQ(peer.events, (Events{"ready", "closed"}));
}

TEST_F(Publish, PublishThatCannotBeSentFailsAtRegistration) {
  open();
  // After fail(), nothing more can be written.
  connection->fail("gone");
  std::vector<std::string> order;
  auto& deferred = reliable->publish("exc", "key", AMQP::Envelope(body))
                       .onAck([&] { order.push_back("ack"); })
                       .onLost([&] { order.push_back("lost"); });
  // ack and lost are registered but never run.
  EXPECT_FALSE(deferred);
  EXPECT_TRUE(order.empty());
  // Registering onError on a publish that failed runs it at once with "Frame could not be sent".
  deferred.onError([&](char const* m) { order.push_back(std::string("error:") + m); });
  EXPECT_EQ(order, (Events{"error:Frame could not be sent"}));
  // A finalize registered afterwards also runs at once.
  deferred.onFinalize([&] { order.push_back("finalize"); });
  EXPECT_EQ(order, (Events{"error:Frame could not be sent", "finalize"}));
  // Destroying the Reliable adds no second finalize.
  reliable.reset();
  EXPECT_EQ(order.size(), 2u);
}

TEST_F(Publish, ConfirmsCannotBeEnabledOnAFailedConnection) {
  connection->fail("gone");
  // A channel created on a connection that has already failed.
  AMQP::Channel late(connection.get());
  try {
    // The constructor throws runtime_error instead of returning a Reliable without confirms.
    AMQP::Reliable<AMQP::Tagger> confirming(late);
    FAIL() << "no exception";
  } catch (std::runtime_error const& error) {
    EXPECT_STREQ(error.what(), "could not enable publisher confirms");
  }
}

TEST_F(Publish, DestroyingTheReliableFinalizesUnsettledMessagesOnly) {
  open();
  publish(0, "1");
  publish(0, "2");
  // Settles message 1 in full before the reset.
  peer.feed(*connection, ScriptedPeer::ack(1, 1, false));
  events.clear();
  // Only the unsettled message 2 gets finalize, without lost or error.
  reliable.reset();
  EXPECT_EQ(events, (Events{"2finalize"}));
  // A confirm for a publisher that is gone is ignored.
  peer.feed(*connection, ScriptedPeer::ack(1, 2, false));
  EXPECT_EQ(events.size(), 1u);
}

TEST_F(Publish, DestroyingEverythingInMemberOrderIsQuiet) {
  open();
  publish();
  peer.take();
  // Reset in reverse member order, as the fixture's destructor would do.
  reliable.reset();
  channel.reset();
  connection.reset();
  EXPECT_EQ(events, (Events{"finalize"}));
  // Tearing down sends channel.close and connection.close and runs only finalize.
  EXPECT_EQ(sentMethods(), (std::vector<amqp_method_number_t>{AMQP_CHANNEL_CLOSE_METHOD,
                                                               AMQP_CONNECTION_CLOSE_METHOD}));
}

// The user may tear everything down from inside a callback that the parser triggered.
TEST_F(Publish, EverythingMayBeDestroyedFromInsideACallback) {
  open();
  publish(0, "1");
  // Replaces message 2's ack handler with one that records the ack and then destroys the whole
  // stack.
  publish(0, "2").onAck([this] {
    events.push_back("2ack");
    reliable.reset();
    channel.reset();
    connection.reset();
  });
  // The ack for tag 3 would be a protocol error if it were parsed.
  std::string bytes = ScriptedPeer::ack(1, 2, true) + ScriptedPeer::ack(1, 3, false);
  ASSERT_TRUE(connection);
  // Kept so parse can be called after the unique_ptr has been reset inside the callback.
  AMQP::Connection* raw = connection.get();
  // Stops after the frame whose callback destroyed the connection.
  EXPECT_EQ(raw->parse(bytes.data(), bytes.size()), ScriptedPeer::ack(1, 2, true).size());
  EXPECT_EQ(events, (Events{"1ack", "1finalize", "2ack", "2finalize"}));
}

TEST_F(Publish, BodyIsSplitAtTheNegotiatedFrameSize) {
  // The broker offers 4096 in tune.
  open(4096);
  body.assign(10000, 'x');
  // A repeating alphabet makes a misordered or dropped chunk show up in the join.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  publish();
  auto frames = peer.take();
  // Method, header and three body frames: 4088 + 4088 + 1824 = 10000.
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(frames[1].bodySize, 10000u);
  std::string joined;
  for (size_t i = 2; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].type, AMQP_FRAME_BODY);
    // Each frame adds 8 bytes (7-byte header plus end octet), so a payload may be at most 4088.
    EXPECT_LE(frames[i].payload.size() + 8, 4096u);
    joined += frames[i].payload;
  }
  // The first chunk fills a frame: 4096 − 8 = 4088.
  EXPECT_EQ(frames[2].payload.size(), 4088u);
  EXPECT_EQ(joined, body);
}

TEST_F(Publish, EmptyBodyHasNoBodyFrame) {
  open();
  body.clear();
  publish();
  auto frames = peer.take();
  // Method and header only; a zero body size sends no body frame.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].bodySize, 0u);
}

TEST_F(Publish, OverlongExchangeNameCannotBeSent) {
  open();
  std::vector<std::string> order;
  // 300 bytes is more than an AMQP short string can hold (255).
  reliable->publish(std::string(300, 'e'), "key", AMQP::Envelope(body))
      .onError([&](char const* m) { order.push_back(m); });
  EXPECT_EQ(order, (Events{"Frame could not be sent"}));
  // Nothing at all is written for the failed publish.
  EXPECT_TRUE(peer.take().empty());
  // The channel is still in order for the next message.
  publish();
  peer.feed(*connection, ScriptedPeer::ack(1, 1, false));
  EXPECT_EQ(events, (Events{"ack", "finalize"}));
}

}  // namespace
