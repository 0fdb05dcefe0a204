#pragma once
// The frame envelope around librabbitmq's method and property codecs: type, channel, size,
// payload and the frame-end octet. Internal to the engine.
#include <amqp.h>
#include <amqp_framing.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace AMQP {

class Framing {
 public:
  static constexpr uint8_t methodFrame = AMQP_FRAME_METHOD;
  static constexpr uint8_t headerFrame = AMQP_FRAME_HEADER;
  static constexpr uint8_t bodyFrame = AMQP_FRAME_BODY;
  static constexpr uint8_t heartbeatFrame = AMQP_FRAME_HEARTBEAT;
  static constexpr uint8_t frameEnd = AMQP_FRAME_END;
  // Type, channel and size before the payload.
  static constexpr size_t headerSize = 7;
  // Header plus frame-end octet.
  static constexpr size_t overhead = 8;

  // One complete method frame. Throws std::runtime_error when librabbitmq cannot encode it
  // (for example a short string longer than 255 bytes).
  static std::string method(uint16_t channel, amqp_method_number_t id, void* decoded);
  // One complete content header frame of the basic class.
  static std::string header(uint16_t channel, uint64_t bodySize,
                            amqp_basic_properties_t const& properties);
  // Appends the body as frames of at most frameMax bytes each.
  static void appendBody(std::string& out, uint16_t channel, char const* data, uint64_t size,
                         uint32_t frameMax);
  static std::string heartbeat();

  // Decodes the payload of a method frame into memory from the pool. Throws
  // std::runtime_error when the payload is not a known, well-formed method, or when a field
  // table in it nests deeper than NestingCheck::maxDepth (checked before decoding).
  static amqp_method_number_t decodeMethod(char const* payload, size_t size, amqp_pool_t* pool,
                                           void** decoded);
  // Decodes the payload of a content header frame and returns its body size. Throws
  // std::runtime_error when it is malformed or its headers nest too deeply, as above.
  static uint64_t decodeHeader(char const* payload, size_t size, amqp_pool_t* pool);

  static std::string text(amqp_bytes_t bytes) {
    return bytes.len ? std::string(static_cast<char const*>(bytes.bytes), bytes.len) : std::string();
  }
  static amqp_bytes_t bytes(std::string const& value) {
    return amqp_bytes_t{value.size(), const_cast<char*>(value.data())};
  }
};

}  // namespace AMQP
