/*
 * Builds outgoing frames around librabbitmq's encoders and decodes incoming method and content
 * header payloads. Every frame is built the same way: startFrame writes the type, the channel and
 * a zero size placeholder, the payload follows, and finishFrame patches in the real size and
 * appends the frame-end octet. Before decoding, NestingCheck walks each payload so that deep or
 * malformed field tables throw before librabbitmq's decoder sees them. Encode and decode failures
 * become std::runtime_error.
 */
#include "management/amqp/framing.h"

#include <stdexcept>
#include <vector>

#include "management/amqp/nesting_check.h"

namespace AMQP {

namespace {

// Enough for every method this engine sends; the client properties are the largest.
constexpr size_t encodeBufferSize = 65536;

// Values go out big-endian, most significant byte first; put32 and put64 are each built from two
// halves.
void put16(std::string& out, uint16_t value) {
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value & 0xff));
}

void put32(std::string& out, uint32_t value) {
  put16(out, static_cast<uint16_t>(value >> 16));
  put16(out, static_cast<uint16_t>(value & 0xffff));
}

void put64(std::string& out, uint64_t value) {
  put32(out, static_cast<uint32_t>(value >> 32));
  put32(out, static_cast<uint32_t>(value & 0xffffffff));
}

// Reads big-endian; the caller must make sure the bytes exist.
uint16_t get16(unsigned char const* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

uint32_t get32(unsigned char const* p) {
  return static_cast<uint32_t>(get16(p)) << 16 | get16(p + 2);
}

// Throws for a field table that must not reach librabbitmq's decoder; `malformed` begins
// the text for one that is not well formed, which the decoder would refuse as well.
void checkNesting(NestingCheck::Verdict verdict, char const* malformed) {
  if (verdict == NestingCheck::Verdict::TooDeep)
    throw std::runtime_error("received a field table nested more than " +
                             std::to_string(NestingCheck::maxDepth) + " levels deep");
  if (verdict == NestingCheck::Verdict::Malformed)
    throw std::runtime_error(std::string(malformed) +
                             amqp_error_string2(AMQP_STATUS_BAD_AMQP_DATA));
}

// Starts a frame whose payload size is patched in by finishFrame.
size_t startFrame(std::string& out, uint8_t type, uint16_t channel) {
  out.push_back(static_cast<char>(type));
  put16(out, channel);
  // Offset of the size field, returned so that finishFrame can patch it once the payload length is
  // known.
  size_t sizeAt = out.size();
  put32(out, 0);
  return sizeAt;
}

void finishFrame(std::string& out, size_t sizeAt) {
  // The size counts only the bytes after the four size bytes. For a heartbeat, sizeAt is 3 and
  // out.size() is 7, giving size 0. The loop writes the size big-endian.
  uint32_t size = static_cast<uint32_t>(out.size() - sizeAt - 4);
  for (int i = 0; i < 4; ++i) out[sizeAt + i] = static_cast<char>(size >> (24 - 8 * i));
  out.push_back(static_cast<char>(Framing::frameEnd));
}

}  // namespace

std::string Framing::method(uint16_t channel, amqp_method_number_t id, void* decoded) {
  // A fixed scratch buffer; librabbitmq returns a negative status when the method does not fit.
  std::vector<char> buffer(encodeBufferSize);
  int size = amqp_encode_method(id, decoded, amqp_bytes_t{buffer.size(), buffer.data()});
  if (size < 0)
    throw std::runtime_error(std::string("cannot encode ") + amqp_method_name(id) + ": " +
                             amqp_error_string2(size));
  std::string out;
  // Room for the frame overhead, the 4-byte method id and the encoded arguments.
  out.reserve(overhead + 4 + static_cast<size_t>(size));
  size_t sizeAt = startFrame(out, methodFrame, channel);
  put32(out, id);
  out.append(buffer.data(), static_cast<size_t>(size));
  finishFrame(out, sizeAt);
  return out;
}

std::string Framing::header(uint16_t channel, uint64_t bodySize,
                            amqp_basic_properties_t const& properties) {
  std::vector<char> buffer(encodeBufferSize);
  // Copied because the encoder takes a non-const pointer.
  amqp_basic_properties_t copy = properties;
  int size = amqp_encode_properties(AMQP_BASIC_CLASS, &copy,
                                    amqp_bytes_t{buffer.size(), buffer.data()});
  if (size < 0)
    throw std::runtime_error(std::string("cannot encode message properties: ") +
                             amqp_error_string2(size));
  std::string out;
  size_t sizeAt = startFrame(out, headerFrame, channel);
  put16(out, AMQP_BASIC_CLASS);
  // Class id, weight and body size make the 12 bytes in front of the properties, the same offsets
  // decodeHeader reads.
  put16(out, 0);  // weight
  put64(out, bodySize);
  out.append(buffer.data(), static_cast<size_t>(size));
  finishFrame(out, sizeAt);
  return out;
}

void Framing::appendBody(std::string& out, uint16_t channel, char const* data, uint64_t size,
                         uint32_t frameMax) {
  // With frameMax 4096 each body frame carries 4088 bytes, so a 10000-byte body becomes frames of
  // 4088, 4088 and 1824. When frameMax is not above the overhead, the whole body goes in one
  // frame. An empty body adds no frames.
  uint64_t chunk = frameMax > overhead ? frameMax - overhead : size;
  while (size > 0) {
    uint64_t part = size < chunk ? size : chunk;
    size_t sizeAt = startFrame(out, bodyFrame, channel);
    out.append(data, static_cast<size_t>(part));
    finishFrame(out, sizeAt);
    data += part;
    size -= part;
  }
}

std::string Framing::heartbeat() {
  std::string out;
  size_t sizeAt = startFrame(out, heartbeatFrame, 0);
  finishFrame(out, sizeAt);
  return out;
}

amqp_method_number_t Framing::decodeMethod(char const* payload, size_t size, amqp_pool_t* pool,
                                           void** decoded) {
  // The payload must hold at least the 4-byte method id.
  if (size < 4) throw std::runtime_error("received a method frame that is too short");
  auto id = static_cast<amqp_method_number_t>(get32(reinterpret_cast<unsigned char const*>(payload)));
  checkNesting(NestingCheck::method(id, payload + 4, size - 4),
               "received a malformed or unknown method: ");
  amqp_bytes_t arguments{size - 4, const_cast<char*>(payload + 4)};
  int status = amqp_decode_method(id, pool, arguments, decoded);
  if (status < 0)
    throw std::runtime_error(std::string("received a malformed or unknown method: ") +
                             amqp_error_string2(status));
  return id;
}

uint64_t Framing::decodeHeader(char const* payload, size_t size, amqp_pool_t* pool) {
  // 14 bytes: class id 2, weight 2, body size 8 and the 2-byte property flags that NestingCheck
  // reads.
  if (size < 14) throw std::runtime_error("received a content header frame that is too short");
  auto const* p = reinterpret_cast<unsigned char const*>(payload);
  uint16_t classId = get16(p);
  // Bytes 2 and 3 hold the weight and are skipped; the body size is the 64-bit value in bytes 4 to
  // 11.
  uint64_t bodySize = static_cast<uint64_t>(get32(p + 4)) << 32 | get32(p + 8);
  void* properties = nullptr;
  checkNesting(NestingCheck::properties(classId, payload + 12, size - 12),
               "received malformed message properties: ");
  amqp_bytes_t encoded{size - 12, const_cast<char*>(payload + 12)};
  int status = amqp_decode_properties(classId, pool, encoded, &properties);
  if (status < 0)
    throw std::runtime_error(std::string("received malformed message properties: ") +
                             amqp_error_string2(status));
  return bodySize;
}

}  // namespace AMQP
