#pragma once

#include <boost/url/error_types.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include <string_view>

namespace Gateway {

// URLs with their authority read whole, as RFC 3986 reads it: from "//" to the first "/", "?"
// or "#", the host being all of it between the user information and the port.
//
// Boost.URL ends an IPv4 host at the last digit of a dotted quad and a port at its last digit,
// and reads whatever follows as the path: "http://10.1.2.3.nip.io/v" would name the host
// 10.1.2.3 with the path ".nip.io/v", "http://h:80x/v" port 80 with the path "x/v", and
// "http://u:p@q@h/" the host "q" with the path "@h/". Here a host that starts with a dotted
// quad and goes on is a name (reg-name), and a URL whose authority does not parse whole (a
// port with other characters, a port above 65535, a second unencoded "@") is refused.
// An empty port stays as written: it stands for the scheme's default port.

// `parsed` as Boost.URL parsed it from its whole text; the result keeps that text unchanged.
boost::urls::result<boost::urls::url> wholeAuthority(boost::urls::url_view const& parsed);

// An absolute URI (scheme, no fragment) with its authority read whole.
boost::urls::result<boost::urls::url> parseAbsoluteUrl(std::string_view text);

} // namespace Gateway
