#pragma once
// A message to publish: the body (not copied; it must stay valid until it is published)
// and the content properties that are set on it.
#include <cstdint>
#include <string>
#include <string_view>

namespace AMQP {

class Envelope {
 public:
  Envelope(char const* data, uint64_t size) : bytes(data), length(size) {}
  explicit Envelope(std::string_view data) : Envelope(data.data(), data.size()) {}

  char const* body() const { return bytes; }
  uint64_t bodySize() const { return length; }

  Envelope& setContentType(std::string value);
  Envelope& setContentEncoding(std::string value);
  // 1 transient, 2 persistent.
  Envelope& setDeliveryMode(uint8_t value);
  Envelope& setPersistent(bool value = true) { return setDeliveryMode(value ? 2 : 1); }

  bool hasContentType() const { return contentTypeSet; }
  bool hasContentEncoding() const { return contentEncodingSet; }
  bool hasDeliveryMode() const { return deliveryModeSet; }
  std::string const& contentType() const { return type; }
  std::string const& contentEncoding() const { return encoding; }
  uint8_t deliveryMode() const { return mode; }
  bool persistent() const { return deliveryModeSet && mode == 2; }

 private:
  char const* bytes;
  uint64_t length;
  std::string type;
  std::string encoding;
  uint8_t mode = 0;
  bool contentTypeSet = false;
  bool contentEncodingSet = false;
  bool deliveryModeSet = false;
};

}  // namespace AMQP
