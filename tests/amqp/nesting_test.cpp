// Field tables and arrays nested deeper than the engine's limit are refused before anything
// decodes them, on a thread with the 2 MiB stack that glibc gives threads under
// `ulimit -s 2048` or `ulimit -s unlimited`.
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "management/amqp/channel.h"
#include "management/amqp/connection.h"
#include "management/amqp/table.h"
#include "management/amqp/table_codec.h"
#include "tests/amqp/scripted_peer.h"

namespace {

using PgwTest::ScriptedPeer;
using Events = std::vector<std::string>;

std::string const tooDeep = "error:received a field table nested more than 16 levels deep";

void runOnSmallStack(std::function<void()> const& body) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 2u << 20), 0);
  pthread_t thread;
  auto trampoline = [](void* arg) -> void* {
    (*static_cast<std::function<void()> const*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()>*>(&body)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

void put32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift & 0xff));
}

// A field table of `levels` tables in tables, each with one entry of an empty key.
std::string deepTable(unsigned levels) {
  std::string out;
  for (unsigned level = levels; level > 0; --level) {
    put32(out, 6 * (level - 1));
    if (level > 1) out += std::string("\0F", 2);
  }
  return out;
}

// Basic.Return on channel 1 whose message has headers nested `levels` deep.
std::string returnWithDeepHeaders(unsigned levels) {
  amqp_basic_return_t ret{312, amqp_cstring_bytes("NO_ROUTE"), amqp_cstring_bytes("exc"),
                          amqp_cstring_bytes("key")};
  std::string header("\0\x3c\0\0", 4);  // basic class, weight
  put32(header, 0);
  put32(header, 0);  // body size 0
  header += std::string("\x20\x00", 2);  // headers only
  header += deepTable(levels);
  return ScriptedPeer::method(1, AMQP_BASIC_RETURN_METHOD, &ret) +
         ScriptedPeer::frame(AMQP_FRAME_HEADER, 1, header);
}

// Queue.Declare sent to the client on channel 1 (nobody would; it is decoded all the same)
// with arguments nested `levels` deep.
std::string queueDeclareWithDeepArguments(unsigned levels) {
  std::string payload;
  put32(payload, AMQP_QUEUE_DECLARE_METHOD);
  payload += std::string("\0\0\x01q\x02", 5);  // ticket, queue "q", durable
  payload += deepTable(levels);
  return ScriptedPeer::frame(AMQP_FRAME_METHOD, 1, payload);
}

// Start whose one inner table claims more bytes than the table around it holds.
std::string startWithOverlongInnerTable() {
  std::string payload;
  put32(payload, AMQP_CONNECTION_START_METHOD);
  payload += std::string("\0\x09", 2);
  put32(payload, 6);
  payload += std::string("\0F", 2);
  put32(payload, 8);  // two more bytes than the outer table has left
  put32(payload, 5);
  payload += "PLAIN";
  put32(payload, 5);
  payload += "en_US";
  return ScriptedPeer::frame(AMQP_FRAME_METHOD, 0, payload);
}

TEST(FieldTableNesting, DeeperThanTheLimitIsRefusedBeforeDecoding) {
  struct Case {
    char const* what;
    bool afterChannelOpen;  // fed after the handshake and Channel.Open-Ok
    std::string bytes;
    std::string error;  // empty: accepted
  };
  std::vector<Case> const cases{
      {"tables 16 deep", false, ScriptedPeer::deepStart(16, false), ""},
      {"tables 17 deep", false, ScriptedPeer::deepStart(17, false), tooDeep},
      {"tables 20000 deep", false, ScriptedPeer::deepStart(20000, false), tooDeep},
      {"arrays 16 deep", false, ScriptedPeer::deepStart(16, true), ""},
      {"arrays 17 deep", false, ScriptedPeer::deepStart(17, true), tooDeep},
      {"arrays 20000 deep", false, ScriptedPeer::deepStart(20000, true), tooDeep},
      {"inner table longer than the outer one", false, startWithOverlongInnerTable(),
       "error:received a malformed or unknown method: invalid AMQP data"},
      {"message headers 16 deep", true, returnWithDeepHeaders(16), ""},
      {"message headers 20000 deep", true, returnWithDeepHeaders(20000), tooDeep},
      {"queue arguments 20000 deep", true, queueDeclareWithDeepArguments(20000), tooDeep},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    runOnSmallStack([&c] {
      ScriptedPeer peer;
      AMQP::Connection connection(&peer, AMQP::Login("u", "p"), "/");
      AMQP::Channel channel(&connection);
      Events expected;
      if (c.afterChannelOpen) {
        peer.handshake(connection);
        peer.feed(connection, ScriptedPeer::channelOpenOk(1));
        expected.push_back("ready");
      }
      peer.take();
      peer.feed(connection, c.bytes);
      if (!c.error.empty()) expected.push_back(c.error);
      EXPECT_EQ(peer.events, expected);
      EXPECT_EQ(connection.closed(), !c.error.empty());
      auto const sent = peer.take();
      if (!c.afterChannelOpen && c.error.empty()) {
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].method, AMQP_CONNECTION_START_OK_METHOD);
      } else {
        EXPECT_TRUE(sent.empty());
      }
    });
  }
}

// What the engine keeps of a decoded table, and its destruction, are bounded as well, even
// for a table that did not come through the check.
TEST(FieldTableNesting, ConvertedTablesKeepAtMostTheLimit) {
  unsigned const levels = 20000;
  std::string const key = "k";
  std::vector<amqp_table_entry_t> entries(levels);
  for (unsigned i = 0; i < levels; ++i) {
    entries[i].key = amqp_bytes_t{key.size(), const_cast<char*>(key.data())};
    entries[i].value.kind = AMQP_FIELD_KIND_TABLE;
    entries[i].value.value.table =
        i + 1 < levels ? amqp_table_t{1, &entries[i + 1]} : amqp_table_t{0, nullptr};
  }
  amqp_table_t const top{1, entries.data()};
  runOnSmallStack([&top] {
    auto table = std::make_unique<AMQP::Table>(AMQP::TableCodec::fromAmqp(top));
    unsigned depth = 1;
    for (AMQP::Table const* t = table.get(); (t = t->getTable("k")) != nullptr;) ++depth;
    EXPECT_EQ(depth, 16u);
    table.reset();
  });
}

}  // namespace
