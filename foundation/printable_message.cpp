/*
 * Classifies HTTP field names for masking: a fixed list of credential fields, plus any field with
 * the token prefix, both compared without regard to case.
 */
#include "foundation/printable_message.h"

#include <algorithm>
#include <iterator>

#include <boost/algorithm/string/predicate.hpp>

namespace Gateway {

namespace {

constexpr std::string_view kCredentialFields[] = {"authorization", "proxy-authorization", "cookie", "set-cookie"};
constexpr std::string_view kTokenFieldPrefix = "x-pnor-";

}  // namespace

bool isCredentialField(std::string_view name) {
    // The whole name must match, so "cookie2" is not a credential field.
    return std::any_of(std::begin(kCredentialFields), std::end(kCredentialFields),
                       [&](std::string_view c) { return boost::algorithm::iequals(name, c); });
}

bool isTokenField(std::string_view name) { return boost::algorithm::istarts_with(name, kTokenFieldPrefix); }

}  // namespace Gateway
