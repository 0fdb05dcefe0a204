#pragma once
// Field tables and arrays may hold further tables and arrays. librabbitmq decodes them with
// one nested call per level, and a frame of 131072 bytes can hold some 25,000 levels: enough
// to run a thread out of stack. Brokers send two or three levels, so every table of a method
// or a content header is measured here before it is handed to the decoder, by walking its
// encoding with an explicit stack of fixed size (no recursion).
//
// A table that passes holds at most maxDepth levels (the outermost table counts as one) and
// is well formed: every field kind is known, every length stays inside the payload and every
// nested table or array ends inside the one around it. Internal to the engine.
#include <amqp.h>

#include <cstddef>
#include <cstdint>

namespace AMQP {

class NestingCheck {
 public:
  static constexpr unsigned maxDepth = 16;

  enum class Verdict { Fine, TooDeep, Malformed };

  // The arguments of a method frame (after the method id). Methods without a field table
  // are always Fine; so is an id the decoder does not know (it refuses that itself).
  static Verdict method(amqp_method_number_t id, char const* arguments, size_t size);
  // The encoded properties of a content header (after class id, weight and body size).
  static Verdict properties(uint16_t classId, char const* encoded, size_t size);
  // The field table that starts at `offset`; `offset` moves past it when it is Fine.
  static Verdict table(unsigned char const* data, size_t size, size_t& offset);
};

}  // namespace AMQP
