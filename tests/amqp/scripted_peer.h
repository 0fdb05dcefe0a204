#pragma once
// The broker's side of a connection under test: a ConnectionHandler that collects and
// decodes what the client sends, builds server frames with librabbitmq's encoder, and
// writes down every notification the engine gives, in order.
#include <amqp.h>
#include <amqp_framing.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "management/amqp/connection.h"
#include "management/amqp/connection_handler.h"

namespace PgwTest {

// One frame the client sent.
struct ClientFrame {
  uint8_t type = 0;
  uint16_t channel = 0;
  std::string payload;
  amqp_method_number_t method = 0;  // method frames only
  void* decoded = nullptr;          // method arguments or (header frames) properties
  uint64_t bodySize = 0;            // header frames only
};

class ScriptedPeer : public AMQP::ConnectionHandler {
 public:
  ScriptedPeer();
  ~ScriptedPeer() override;

  // --- what the client sent
  // Every complete frame sent since the last take (the protocol header is checked and
  // dropped). Fails the test on a malformed frame.
  std::vector<ClientFrame> take();
  // Raw bytes not yet taken.
  std::string const& pending() const { return raw; }
  size_t dataCalls() const { return onDataCalls; }

  // --- frames from the broker
  static std::string method(uint16_t channel, amqp_method_number_t id, void* decoded);
  static std::string frame(uint8_t type, uint16_t channel, std::string const& payload);
  static std::string start(char const* mechanisms = "AMQPLAIN PLAIN");
  // Connection.Start whose server properties nest `levels` deep: tables in tables, or (with
  // `arrays`) a table holding arrays in arrays. Built by hand: the encoder would recurse.
  static std::string deepStart(unsigned levels, bool arrays);
  static std::string tune(uint16_t channelMax, uint32_t frameMax, uint16_t heartbeat);
  static std::string openOk();
  static std::string connectionClose(uint16_t code, char const* text);
  static std::string connectionCloseOk();
  static std::string channelOpenOk(uint16_t channel);
  static std::string channelClose(uint16_t channel, uint16_t code, char const* text);
  static std::string channelCloseOk(uint16_t channel);
  static std::string selectOk(uint16_t channel);
  static std::string ack(uint16_t channel, uint64_t tag, bool multiple);
  static std::string nack(uint16_t channel, uint64_t tag, bool multiple);
  // Basic.Return with the returned message's header and body.
  static std::string returned(uint16_t channel, char const* text, char const* exchange,
                              char const* routingKey, std::string const& body);

  // Feeds all bytes; fails the test unless the connection consumed every one.
  void feed(AMQP::Connection& connection, std::string const& bytes);
  // Start, tune (2047 channels, frameMax, no heartbeat) and open-ok, checking the client's
  // answers; leaves the client's frames after Connection.Open untaken.
  void handshake(AMQP::Connection& connection, uint32_t frameMax = 131072);

  // --- notifications, in order ("ready", "error:<text>", "closed", ...)
  std::vector<std::string> events;

  void onData(AMQP::Connection* connection, char const* buffer, size_t size) override;
  void onError(AMQP::Connection* connection, char const* message) override;
  void onReady(AMQP::Connection* connection) override;
  void onClosed(AMQP::Connection* connection) override;
  void onHeartbeat(AMQP::Connection* connection) override;

 private:
  std::string raw;
  bool headerSeen = false;
  size_t onDataCalls = 0;
  // Decoded strings point into the frame bytes, so both stay put until the peer goes.
  std::vector<std::unique_ptr<amqp_pool_t, void (*)(amqp_pool_t*)>> pools;
  std::vector<std::unique_ptr<std::string>> payloads;
};

// Text of an amqp_bytes_t.
std::string text(amqp_bytes_t bytes);

}  // namespace PgwTest
