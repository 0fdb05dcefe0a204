#include "management/amqp/nesting_check.h"

#include <amqp_framing.h>

namespace AMQP {

namespace {

uint32_t read32(unsigned char const* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// The fields in front of a method's field table, as its encoding lays them out: 'o' one
// octet (a single octet field, or up to eight bit fields packed into one), 's' a short,
// 'S' a short string. Null for a method that carries no table. Every method of AMQP 0-9-1
// that has a table has exactly one.
char const* fieldsBeforeTable(amqp_method_number_t id) {
  switch (id) {
    case AMQP_CONNECTION_START_METHOD: return "oo";
    case AMQP_CONNECTION_START_OK_METHOD: return "";
    case AMQP_EXCHANGE_DECLARE_METHOD: return "sSSo";
    case AMQP_EXCHANGE_BIND_METHOD: return "sSSSo";
    case AMQP_EXCHANGE_UNBIND_METHOD: return "sSSSo";
    case AMQP_QUEUE_DECLARE_METHOD: return "sSo";
    case AMQP_QUEUE_BIND_METHOD: return "sSSSo";
    case AMQP_QUEUE_UNBIND_METHOD: return "sSSS";
    case AMQP_BASIC_CONSUME_METHOD: return "sSSo";
    default: return nullptr;
  }
}

// Moves `offset` past one short string; false when it does not fit.
bool skipShortString(unsigned char const* data, size_t size, size_t& offset) {
  if (offset >= size) return false;
  size_t length = data[offset++];
  if (size - offset < length) return false;
  offset += length;
  return true;
}

}  // namespace

NestingCheck::Verdict NestingCheck::method(amqp_method_number_t id, char const* arguments,
                                           size_t size) {
  char const* fields = fieldsBeforeTable(id);
  if (!fields) return Verdict::Fine;
  auto const* data = reinterpret_cast<unsigned char const*>(arguments);
  size_t offset = 0;
  for (char const* field = fields; *field; ++field) {
    size_t width = *field == 'o' ? 1 : *field == 's' ? 2 : 0;
    if (width == 0) {
      if (!skipShortString(data, size, offset)) return Verdict::Malformed;
    } else {
      if (size - offset < width) return Verdict::Malformed;
      offset += width;
    }
  }
  return table(data, size, offset);
}

NestingCheck::Verdict NestingCheck::properties(uint16_t classId, char const* encoded, size_t size) {
  // Only the basic class has a table among its properties (the headers).
  if (classId != AMQP_BASIC_CLASS) return Verdict::Fine;
  auto const* data = reinterpret_cast<unsigned char const*>(encoded);
  if (size < 2) return Verdict::Malformed;
  uint16_t flags = static_cast<uint16_t>(data[0] << 8 | data[1]);
  // The basic class has fourteen properties, one flag word's worth. A continuation would
  // announce more, and librabbitmq folds further flag words into the first ones in ways
  // that would tell it a different story about which properties follow; refused.
  if (flags & 1) return Verdict::Malformed;
  size_t offset = 2;
  if ((flags & AMQP_BASIC_CONTENT_TYPE_FLAG) && !skipShortString(data, size, offset))
    return Verdict::Malformed;
  if ((flags & AMQP_BASIC_CONTENT_ENCODING_FLAG) && !skipShortString(data, size, offset))
    return Verdict::Malformed;
  if (!(flags & AMQP_BASIC_HEADERS_FLAG)) return Verdict::Fine;
  return table(data, size, offset);
}

NestingCheck::Verdict NestingCheck::table(unsigned char const* data, size_t size, size_t& offset) {
  struct Level {
    size_t end;
    bool array;
  };
  // The tables and arrays entered and not yet left, outermost first.
  Level levels[maxDepth];
  unsigned depth = 0;
  size_t at = offset;

  // Enters the table or array whose length field starts at `at`.
  auto enter = [&](bool array) {
    if (depth == maxDepth) return Verdict::TooDeep;
    size_t const limit = depth == 0 ? size : levels[depth - 1].end;
    if (at > limit || limit - at < 4) return Verdict::Malformed;
    size_t const length = read32(data + at);
    at += 4;
    if (limit - at < length) return Verdict::Malformed;
    levels[depth++] = Level{at + length, array};
    return Verdict::Fine;
  };

  Verdict verdict = enter(false);
  while (verdict == Verdict::Fine && depth > 0) {
    Level const& level = levels[depth - 1];
    if (at == level.end) {
      --depth;
      continue;
    }
    size_t const end = level.end;
    if (!level.array && !skipShortString(data, end, at)) return Verdict::Malformed;
    if (at >= end) return Verdict::Malformed;
    size_t width = 0;
    switch (data[at++]) {
      case AMQP_FIELD_KIND_VOID: break;
      case AMQP_FIELD_KIND_BOOLEAN:
      case AMQP_FIELD_KIND_I8:
      case AMQP_FIELD_KIND_U8: width = 1; break;
      case AMQP_FIELD_KIND_I16:
      case AMQP_FIELD_KIND_U16: width = 2; break;
      case AMQP_FIELD_KIND_I32:
      case AMQP_FIELD_KIND_U32:
      case AMQP_FIELD_KIND_F32: width = 4; break;
      case AMQP_FIELD_KIND_DECIMAL: width = 5; break;
      case AMQP_FIELD_KIND_I64:
      case AMQP_FIELD_KIND_U64:
      case AMQP_FIELD_KIND_F64:
      case AMQP_FIELD_KIND_TIMESTAMP: width = 8; break;
      case AMQP_FIELD_KIND_UTF8:
      case AMQP_FIELD_KIND_BYTES:
        if (end - at < 4) return Verdict::Malformed;
        width = 4 + static_cast<size_t>(read32(data + at));
        break;
      case AMQP_FIELD_KIND_ARRAY: verdict = enter(true); continue;
      case AMQP_FIELD_KIND_TABLE: verdict = enter(false); continue;
      default: return Verdict::Malformed;
    }
    if (end - at < width) return Verdict::Malformed;
    at += width;
  }
  if (verdict == Verdict::Fine) offset = at;
  return verdict;
}

}  // namespace AMQP
