/*
 * Implements the broker side used by the AMQP tests. onData appends everything the client writes
 * to one buffer. take() drops the 8-byte protocol header once, then cuts out complete frames
 * (7-byte header, payload, 0xCE end octet) and decodes method arguments and header properties with
 * librabbitmq into pools the peer keeps. Server frames come from encoding librabbitmq method
 * structs and wrapping them with frame(); deepStart instead writes its payload byte by byte.
 * feed() pushes bytes through Connection::parse, and handshake() chains start, tune and open-ok,
 * checking the client's reply after each step.
 */
#include "tests/amqp/scripted_peer.h"

#include <gtest/gtest.h>

#include <cstring>

namespace PgwTest {

namespace {

// Big-endian, as AMQP numbers are on the wire.
void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

void put32(std::string& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v & 0xffff));
}

// Reads a big-endian 32-bit value at `at`; the caller makes sure four bytes are there.
uint32_t get32(std::string const& s, size_t at) {
  auto const* p = reinterpret_cast<unsigned char const*>(s.data() + at);
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// amqp_cstring_bytes points at the text, so the text has to outlive the encoding call; the callers
// here pass literals or their own arguments.
amqp_bytes_t bytes(char const* text) { return amqp_cstring_bytes(text); }

// Deleter for the pools: frees the pool's blocks, then the pool itself.
void freePool(amqp_pool_t* pool) {
  empty_amqp_pool(pool);
  delete pool;
}

}  // namespace

std::string text(amqp_bytes_t b) {
  // A zero length gives an empty string without touching the pointer, which may be null.
  return b.len ? std::string(static_cast<char const*>(b.bytes), b.len) : std::string();
}

ScriptedPeer::ScriptedPeer() = default;
ScriptedPeer::~ScriptedPeer() = default;

void ScriptedPeer::onData(AMQP::Connection*, char const* buffer, size_t size) {
  // Counts separate writes, so a test can check how frames were grouped.
  ++onDataCalls;
  raw.append(buffer, size);
}

void ScriptedPeer::onError(AMQP::Connection*, char const* message) {
  events.push_back(std::string("error:") + message);
}

void ScriptedPeer::onReady(AMQP::Connection*) { events.push_back("ready"); }
void ScriptedPeer::onClosed(AMQP::Connection*) { events.push_back("closed"); }
void ScriptedPeer::onHeartbeat(AMQP::Connection*) { events.push_back("heartbeat"); }

std::vector<ClientFrame> ScriptedPeer::take() {
  std::vector<ClientFrame> frames;
  // The 8-byte protocol header arrives once, before any frame; until then take() returns nothing.
  if (!headerSeen) {
    if (raw.size() < 8) return frames;
    EXPECT_EQ(raw.substr(0, 8), std::string("AMQP\0\0\x09\x01", 8));
    raw.erase(0, 8);
    headerSeen = true;
  }
  // Seven bytes are needed to read the payload size at offset 3.
  while (raw.size() >= 7) {
    uint32_t size = get32(raw, 3);
    // Waits for the whole frame, payload plus the end octet.
    if (raw.size() < size + 8u) break;
    ClientFrame f;
    f.type = static_cast<uint8_t>(raw[0]);
    f.channel = static_cast<uint16_t>(static_cast<unsigned char>(raw[1]) << 8 |
                                      static_cast<unsigned char>(raw[2]));
    f.payload = raw.substr(7, size);
    EXPECT_EQ(static_cast<unsigned char>(raw[7 + size]), 0xCE) << "frame end";
    raw.erase(0, size + 8);

    // One pool per frame, so each decoded struct keeps its memory until the peer is destroyed.
    pools.emplace_back(new amqp_pool_t, freePool);
    init_amqp_pool(pools.back().get(), 4096);
    amqp_pool_t* pool = pools.back().get();
    // Decoding reads from this heap copy, which does not move when the frames vector grows,
    // whereas f.payload is moved into the returned frame.
    payloads.push_back(std::make_unique<std::string>(f.payload));
    std::string& stable = *payloads.back();
    if (f.type == AMQP_FRAME_METHOD) {
      // The first four bytes hold class id and method id together as one 32-bit number.
      f.method = get32(f.payload, 0);
      amqp_bytes_t args{stable.size() - 4, stable.data() + 4};
      EXPECT_EQ(amqp_decode_method(f.method, pool, args, &f.decoded), 0)
          << amqp_method_name(f.method);
    } else if (f.type == AMQP_FRAME_HEADER) {
      // Header payload: class id (2 bytes), weight (2), body size (8) at offset 4, then properties
      // from offset 12.
      f.bodySize = static_cast<uint64_t>(get32(f.payload, 4)) << 32 | get32(f.payload, 8);
      amqp_bytes_t props{stable.size() - 12, stable.data() + 12};
      EXPECT_EQ(amqp_decode_properties(AMQP_BASIC_CLASS, pool, props, &f.decoded), 0);
    }
    frames.push_back(std::move(f));
  }
  return frames;
}

// Frame layout: type, channel, 32-bit payload size, payload, end octet 0xCE.
std::string ScriptedPeer::frame(uint8_t type, uint16_t channel, std::string const& payload) {
  std::string out;
  out.push_back(static_cast<char>(type));
  put16(out, channel);
  put32(out, static_cast<uint32_t>(payload.size()));
  out += payload;
  out.push_back(static_cast<char>(0xCE));
  return out;
}

std::string ScriptedPeer::method(uint16_t channel, amqp_method_number_t id, void* decoded) {
  std::vector<char> buffer(65536);
  // A negative result fails the test, and no arguments are appended.
  int size = amqp_encode_method(id, decoded, amqp_bytes_t{buffer.size(), buffer.data()});
  EXPECT_GE(size, 0) << amqp_method_name(id);
  std::string payload;
  // The method number goes first, big-endian, as take() expects when it decodes.
  put32(payload, id);
  payload.append(buffer.data(), size < 0 ? 0 : static_cast<size_t>(size));
  return frame(AMQP_FRAME_METHOD, channel, payload);
}

std::string ScriptedPeer::start(char const* mechanisms) {
  amqp_table_entry_t entries[2];
  entries[0].key = bytes("product");
  entries[0].value.kind = AMQP_FIELD_KIND_UTF8;
  entries[0].value.value.bytes = bytes("scripted");
  entries[1].key = bytes("version");
  entries[1].value.kind = AMQP_FIELD_KIND_UTF8;
  entries[1].value.value.bytes = bytes("1");
  // Version 0-9 with two UTF-8 server properties; the mechanisms default lists AMQPLAIN and PLAIN.
  amqp_connection_start_t m{};
  m.version_major = 0;
  m.version_minor = 9;
  m.server_properties = amqp_table_t{2, entries};
  m.mechanisms = bytes(mechanisms);
  m.locales = bytes("en_US");
  return method(0, AMQP_CONNECTION_START_METHOD, &m);
}

std::string ScriptedPeer::deepStart(unsigned levels, bool arrays) {
  std::string payload;
  put32(payload, AMQP_CONNECTION_START_METHOD);
  // Version major 0, minor 9.
  payload += std::string("\0\x09", 2);
  if (arrays) {
    // Each array below the top holds one array: a kind octet and a length.
    unsigned const inner = levels - 1;
    // Table length = empty key (1) + kind 'A' (1) + array length (4) + contents; e.g. levels 3
    // gives inner 2 and 2 + 4 + 5 = 11. With arrays, levels must be at least 2 for these lengths
    // to add up.
    put32(payload, 2 + 4 + 5 * (inner - 1));  // the top table: one entry
    payload += std::string("\0A", 2);
    for (unsigned level = inner; level > 0; --level) {
      // An array holding one array is 5 bytes (kind 'A' plus a 4-byte length); the innermost array
      // is empty.
      put32(payload, 5 * (level - 1));
      if (level > 1) payload += "A";
    }
  } else {
    // Each table below the top holds one entry with an empty key.
    for (unsigned level = levels; level > 0; --level) {
      // An entry holding a table is 6 bytes (empty key, kind 'F', 4-byte length); e.g. levels 2
      // writes length 6, then the entry, then the innermost length 0.
      put32(payload, 6 * (level - 1));
      if (level > 1) payload += std::string("\0F", 2);
    }
  }
  // Mechanisms and locales follow as long strings with 4-byte lengths.
  put32(payload, 5);
  payload += "PLAIN";
  put32(payload, 5);
  payload += "en_US";
  return frame(AMQP_FRAME_METHOD, 0, payload);
}

std::string ScriptedPeer::tune(uint16_t channelMax, uint32_t frameMax, uint16_t heartbeat) {
  amqp_connection_tune_t m{channelMax, frameMax, heartbeat};
  return method(0, AMQP_CONNECTION_TUNE_METHOD, &m);
}

std::string ScriptedPeer::openOk() {
  amqp_connection_open_ok_t m{amqp_empty_bytes};
  return method(0, AMQP_CONNECTION_OPEN_OK_METHOD, &m);
}

std::string ScriptedPeer::connectionClose(uint16_t code, char const* text) {
  // Class and method ids 0: the close is not blamed on any one client method.
  amqp_connection_close_t m{code, bytes(text), 0, 0};
  return method(0, AMQP_CONNECTION_CLOSE_METHOD, &m);
}

std::string ScriptedPeer::connectionCloseOk() {
  amqp_connection_close_ok_t m{0};
  return method(0, AMQP_CONNECTION_CLOSE_OK_METHOD, &m);
}

std::string ScriptedPeer::channelOpenOk(uint16_t channel) {
  amqp_channel_open_ok_t m{amqp_empty_bytes};
  return method(channel, AMQP_CHANNEL_OPEN_OK_METHOD, &m);
}

std::string ScriptedPeer::channelClose(uint16_t channel, uint16_t code, char const* text) {
  // Blames basic.publish (class basic, method 40) as the method that failed.
  amqp_channel_close_t m{code, bytes(text), AMQP_BASIC_CLASS, 40};
  return method(channel, AMQP_CHANNEL_CLOSE_METHOD, &m);
}

std::string ScriptedPeer::channelCloseOk(uint16_t channel) {
  amqp_channel_close_ok_t m{0};
  return method(channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &m);
}

std::string ScriptedPeer::selectOk(uint16_t channel) {
  amqp_confirm_select_ok_t m{0};
  return method(channel, AMQP_CONFIRM_SELECT_OK_METHOD, &m);
}

std::string ScriptedPeer::ack(uint16_t channel, uint64_t tag, bool multiple) {
  // Tag and multiple, as the broker sends them in a basic.ack.
  amqp_basic_ack_t m{tag, multiple};
  return method(channel, AMQP_BASIC_ACK_METHOD, &m);
}

std::string ScriptedPeer::nack(uint16_t channel, uint64_t tag, bool multiple) {
  // requeue 0.
  amqp_basic_nack_t m{tag, multiple, 0};
  return method(channel, AMQP_BASIC_NACK_METHOD, &m);
}

std::string ScriptedPeer::returned(uint16_t channel, char const* text, char const* exchange,
                                   char const* routingKey, std::string const& body) {
  // Reply code 312 is AMQP's no-route code; the reply text is what the test expects to reach
  // onError.
  amqp_basic_return_t m{312, bytes(text), bytes(exchange), bytes(routingKey)};
  std::string out = method(channel, AMQP_BASIC_RETURN_METHOD, &m);
  amqp_basic_properties_t props{};
  props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG;
  props.content_type = bytes("text/plain");
  std::vector<char> buffer(4096);
  int size = amqp_encode_properties(AMQP_BASIC_CLASS, &props, amqp_bytes_t{buffer.size(), buffer.data()});
  EXPECT_GE(size, 0);
  std::string header;
  put16(header, AMQP_BASIC_CLASS);
  // Weight 0, then the 64-bit body size written as a high word of 0 and a low word holding the
  // size.
  put16(header, 0);
  put32(header, 0);
  put32(header, static_cast<uint32_t>(body.size()));
  header.append(buffer.data(), size < 0 ? 0 : static_cast<size_t>(size));
  out += frame(AMQP_FRAME_HEADER, channel, header);
  // An empty body gets no body frame, as the client does on its side.
  if (!body.empty()) out += frame(AMQP_FRAME_BODY, channel, body);
  return out;
}

void ScriptedPeer::feed(AMQP::Connection& connection, std::string const& bytes) {
  // A short return means the connection stopped parsing part-way, for example after a callback
  // destroyed it.
  EXPECT_EQ(connection.parse(bytes.data(), bytes.size()), bytes.size());
}

void ScriptedPeer::handshake(AMQP::Connection& connection, uint32_t frameMax) {
  feed(connection, start());
  auto frames = take();
  ASSERT_EQ(frames.size(), 1u);
  ASSERT_EQ(frames[0].method, AMQP_CONNECTION_START_OK_METHOD);
  // 2047 channels and heartbeat 0; after tune the client must answer tune-ok and then
  // connection.open.
  feed(connection, tune(2047, frameMax, 0));
  frames = take();
  ASSERT_EQ(frames.size(), 2u);
  ASSERT_EQ(frames[0].method, AMQP_CONNECTION_TUNE_OK_METHOD);
  ASSERT_EQ(frames[1].method, AMQP_CONNECTION_OPEN_METHOD);
  feed(connection, openOk());
}

}  // namespace PgwTest
