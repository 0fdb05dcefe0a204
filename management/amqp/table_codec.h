#pragma once
// Converts field tables between our Table and librabbitmq's representation. Internal.
#include <amqp.h>

#include "management/amqp/table.h"

namespace AMQP {

class TableCodec {
 public:
  // The result points into the table's strings and into memory from the pool; both must
  // outlive it.
  static amqp_table_t toAmqp(Table const& table, amqp_pool_t* pool);
  // Booleans, integers, strings and nested tables are kept; other field kinds are skipped,
  // and so are tables below NestingCheck::maxDepth levels (the decoder is never given
  // deeper ones).
  static Table fromAmqp(amqp_table_t const& table);

 private:
  static Table fromAmqp(amqp_table_t const& table, unsigned depth);
};

}  // namespace AMQP
