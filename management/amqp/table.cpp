/*
 * Keeps a field table as one map from key to a variant of bool, int64_t, string or a shared
 * pointer to a const nested Table. Each set overload replaces whatever the key held, of any type,
 * and returns the table for chaining. The getters share one lookup that yields null for a missing
 * key and for a value of another type.
 */
#include "management/amqp/table.h"

namespace AMQP {

Table& Table::set(std::string const& key, bool value) {
  fields[key] = value;
  return *this;
}

Table& Table::set(std::string const& key, int64_t value) {
  fields[key] = value;
  return *this;
}

Table& Table::set(std::string const& key, std::string value) {
  fields[key] = std::move(value);
  return *this;
}

Table& Table::set(std::string const& key, Table const& value) {
  // The nested table is copied once into const shared storage, so later changes to the argument do
  // not reach this entry.
  fields[key] = std::make_shared<Table const>(value);
  return *this;
}

Table& Table::remove(std::string const& key) {
  fields.erase(key);
  return *this;
}

namespace {

template <typename T>
T const* find(std::map<std::string, Table::Value> const& fields, std::string const& key) {
  auto it = fields.find(key);
  return it == fields.end() ? nullptr : std::get_if<T>(&it->second);
}

}  // namespace

bool const* Table::getBool(std::string const& key) const { return find<bool>(fields, key); }

int64_t const* Table::getInteger(std::string const& key) const {
  return find<int64_t>(fields, key);
}

std::string const* Table::getString(std::string const& key) const {
  return find<std::string>(fields, key);
}

Table const* Table::getTable(std::string const& key) const {
  auto const* table = find<std::shared_ptr<Table const>>(fields, key);
  return table ? table->get() : nullptr;
}

}  // namespace AMQP
