#pragma once
// A view of received bytes handed to the parser without copying them. The bytes belong to
// the caller and must stay valid while the view is in use.
#include <cstddef>

namespace AMQP {

class ByteBuffer {
 public:
  ByteBuffer(char const* data, size_t size) : bytes(data), length(size) {}

  char const* data() const { return bytes; }
  size_t size() const { return length; }

 private:
  char const* bytes;
  size_t length;
};

}  // namespace AMQP
