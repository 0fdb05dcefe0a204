#pragma once

#include "foundation/cfg/endpoint.h"
#include "foundation/cfg/value.h"

#include <boost/url/url.hpp>
#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace Gateway::Cfg {

// The text every masked value is replaced with.
inline constexpr const char* kMasked = "****";

// false: absent, undefined or null section (keep defaults); true: a map whose keys are all
// allowed (keys starting with "_" are comments). Raises "Must be null or map" / "Unknown key: ".
bool checkSection(const YAML::Node& section, const std::string_view* keys, std::size_t count);
bool checkSection(const YAML::Node& section, std::initializer_list<std::string_view> keys);

// Value readers. Each decrypts an "AES256:" value first, skips an absent or null node and
// raises YAML::Exception at the node's mark with its fixed message on any bad text.
void readBool(Value<bool>& target, const YAML::Node& node);
void readString(Value<std::string>& target, const YAML::Node& node);
// A token: one or more lower-case hexadecimal digits ("[a-f0-9]+"), of any length.
void readToken(Value<std::string>& target, const YAML::Node& node);
// A URL: an absolute URI whose authority parses whole (parseAbsoluteUrl), stored as written.
void readUrl(Value<boost::urls::url>& target, const YAML::Node& node);
// The broker URL: a URL as readUrl reads it that also names a host and, when it writes a
// port, one other than 0.
void readBrokerUrl(Value<boost::urls::url>& target, const YAML::Node& node);
void readNumber(Value<std::uint32_t>& target, const YAML::Node& node, std::int64_t min, std::int64_t max);
void readNumber(Value<std::uint16_t>& target, const YAML::Node& node, std::int64_t min, std::int64_t max);
void readEndpoint(Value<Endpoint>& target, const YAML::Node& node);

// Dump helpers; mask set and the value encrypted gives "****". A masked dump is the form that
// is logged: control characters in its texts are escaped (printableText).
YAML::Node valueToNode(const Value<std::string>& v, bool mask);
YAML::Node valueToNode(const Value<bool>& v, bool mask);
YAML::Node valueToNode(const Value<std::uint32_t>& v, bool mask);
YAML::Node valueToNode(const Value<std::uint16_t>& v, bool mask);
// Null node for an unconfigured endpoint (port 0).
YAML::Node valueToNode(const Value<Endpoint>& v, bool mask);
// Null node for an empty URL; with mask, the URL's password, or a user name that stands
// without one (or with an empty one), shows as "****", and so does every query value.
YAML::Node valueToNode(const Value<boost::urls::url>& v, bool mask);
YAML::Node urlToNode(boost::urls::url url, bool mask);
// A secret: "****" when mask is set and the value is not empty, whether or not it came encrypted.
YAML::Node secretToNode(const Value<std::string>& v, bool mask);

} // namespace Gateway::Cfg
