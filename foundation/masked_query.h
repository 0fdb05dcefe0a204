#pragma once

#include <boost/url/url.hpp>

#include <string>
#include <string_view>

namespace Gateway {

// What a query shows in the log: every parameter's value replaced by "****", the names and
// their order kept ("token=abc&room=7&flag" shows as "token=****&room=****&flag"). A browser,
// which cannot set fields on a WebSocket, sends its token in the query; so may a configured
// URL ("?auth=..."). Names show percent-encoded where a query cannot hold them raw; a query
// with a malformed percent-escape is shown as "****" whole, so that no part of it is logged
// unread.
std::string maskedQuery(std::string_view encodedQuery);

// A request target with the query (everything after its first "?") shown by maskedQuery.
std::string maskedTarget(std::string_view target);

// The URL with its query shown by maskedQuery.
void maskQueryValues(boost::urls::url& url);

} // namespace Gateway
