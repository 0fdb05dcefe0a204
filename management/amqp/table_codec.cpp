/*
 * Converts field tables between Table and librabbitmq's amqp_table_t. toAmqp allocates one entry
 * array per level from the caller's pool, points it at the Table's own keys and strings, and
 * recurses into nested tables. fromAmqp copies every key and string into a new Table, widens every
 * integer kind to int64_t, and stops recursing at NestingCheck::maxDepth.
 */
#include "management/amqp/table_codec.h"

#include "management/amqp/nesting_check.h"

#include <new>
#include <string>
#include <type_traits>

namespace AMQP {

namespace {

amqp_bytes_t view(std::string const& text) {
  return amqp_bytes_t{text.size(), const_cast<char*>(text.data())};
}

}  // namespace

amqp_table_t TableCodec::toAmqp(Table const& table, amqp_pool_t* pool) {
  amqp_table_t out{0, nullptr};
  // An empty table stays {0, nullptr} and takes nothing from the pool, and so does an empty nested
  // table.
  if (table.size() == 0) return out;
  auto* entries = static_cast<amqp_table_entry_t*>(
      amqp_pool_alloc(pool, sizeof(amqp_table_entry_t) * table.size()));
  // amqp_pool_alloc signals failure with null, so this is turned into an exception here.
  if (!entries) throw std::bad_alloc();
  int n = 0;
  for (auto const& [key, value] : table.entries()) {
    amqp_table_entry_t& entry = entries[n++];
    entry.key = view(key);
    std::visit(
        [&](auto const& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, bool>) {
            entry.value.kind = AMQP_FIELD_KIND_BOOLEAN;
            entry.value.value.boolean = v ? 1 : 0;
          } else if constexpr (std::is_same_v<T, int64_t>) {
            entry.value.kind = AMQP_FIELD_KIND_I64;
            entry.value.value.i64 = v;
          } else if constexpr (std::is_same_v<T, std::string>) {
            entry.value.kind = AMQP_FIELD_KIND_UTF8;
            entry.value.value.bytes = view(v);
          } else {
            entry.value.kind = AMQP_FIELD_KIND_TABLE;
            entry.value.value.table = toAmqp(*v, pool);
          }
        },
        value);
  }
  out.num_entries = n;
  out.entries = entries;
  return out;
}

// The outer table is depth 1. A nested table is kept only while its parent's depth is below
// maxDepth, so at most maxDepth levels survive. A deeper key is left out entirely.
Table TableCodec::fromAmqp(amqp_table_t const& table) { return fromAmqp(table, 1); }

Table TableCodec::fromAmqp(amqp_table_t const& table, unsigned depth) {
  Table out;
  for (int i = 0; i < table.num_entries; ++i) {
    amqp_table_entry_t const& entry = table.entries[i];
    std::string key(static_cast<char const*>(entry.key.bytes), entry.key.len);
    amqp_field_value_t const& value = entry.value;
    switch (value.kind) {
      case AMQP_FIELD_KIND_BOOLEAN: out.set(key, value.value.boolean != 0); break;
      case AMQP_FIELD_KIND_I8: out.set(key, int64_t{value.value.i8}); break;
      case AMQP_FIELD_KIND_U8: out.set(key, int64_t{value.value.u8}); break;
      case AMQP_FIELD_KIND_I16: out.set(key, int64_t{value.value.i16}); break;
      case AMQP_FIELD_KIND_U16: out.set(key, int64_t{value.value.u16}); break;
      case AMQP_FIELD_KIND_I32: out.set(key, int64_t{value.value.i32}); break;
      case AMQP_FIELD_KIND_U32: out.set(key, int64_t{value.value.u32}); break;
      case AMQP_FIELD_KIND_I64: out.set(key, int64_t{value.value.i64}); break;
      // This is a cast and not brace-initialisation, because uint64_t to int64_t narrows. A value
      // above INT64_MAX comes out negative: 2^64-1 becomes -1.
      case AMQP_FIELD_KIND_U64: out.set(key, static_cast<int64_t>(value.value.u64)); break;
      case AMQP_FIELD_KIND_UTF8:
      // Byte strings and UTF-8 strings both become std::string, so toAmqp later writes either one
      // back as UTF8.
      case AMQP_FIELD_KIND_BYTES:
        out.set(key, std::string(static_cast<char const*>(value.value.bytes.bytes),
                                 value.value.bytes.len));
        break;
      case AMQP_FIELD_KIND_TABLE:
        // One call per level here, and the Table frees its levels the same way: bounded
        // like what the decoder is given.
        if (depth < NestingCheck::maxDepth) out.set(key, fromAmqp(value.value.table, depth + 1));
        break;
      default: break;
    }
  }
  return out;
}

}  // namespace AMQP
