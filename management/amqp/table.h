#pragma once
// A field table as exchanged in the connection's property negotiation: keys mapped to
// booleans, integers, strings or nested tables.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>

namespace AMQP {

class Table {
 public:
  using Value = std::variant<bool, int64_t, std::string, std::shared_ptr<Table const>>;

  Table& set(std::string const& key, bool value);
  Table& set(std::string const& key, int64_t value);
  Table& set(std::string const& key, std::string value);
  Table& set(std::string const& key, char const* value) { return set(key, std::string(value)); }
  Table& set(std::string const& key, Table const& value);
  Table& remove(std::string const& key);

  bool contains(std::string const& key) const { return fields.count(key) != 0; }
  // Null when the key is absent or holds another type.
  bool const* getBool(std::string const& key) const;
  int64_t const* getInteger(std::string const& key) const;
  std::string const* getString(std::string const& key) const;
  Table const* getTable(std::string const& key) const;

  std::map<std::string, Value> const& entries() const { return fields; }
  size_t size() const { return fields.size(); }

 private:
  std::map<std::string, Value> fields;
};

}  // namespace AMQP
