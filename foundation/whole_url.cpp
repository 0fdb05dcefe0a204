#include "foundation/whole_url.h"

#include <boost/url/grammar/error.hpp>
#include <boost/url/parse.hpp>

#include <charconv>
#include <string>

namespace Gateway {

namespace {

using boost::urls::result;
using boost::urls::url;

namespace grammar = boost::urls::grammar;

// The authority as written: from the first "//" to the first "/", "?" or "#" after it.
std::string_view writtenAuthority(std::string_view text)
{
    const std::size_t begin = text.find("//") + 2;
    const std::size_t end = text.find_first_of("/?#", begin);
    return text.substr(begin, end == std::string_view::npos ? end : end - begin);
}

// The port's text holds digits only (the grammar's); its value must fit a port.
bool portInRange(const url& u)
{
    const std::string_view port = u.port();
    if (port.empty())
        return true;
    unsigned long value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    return ec == std::errc() && end == port.data() + port.size() && value <= 65535;
}

// Boost.URL ended the authority before its end. The one whole reading left is a host that is
// a name: everything after the user information up to the port's ":".
result<url> readHostAsName(const boost::urls::url_view& parsed, std::string_view authority)
{
    const std::string_view text = parsed.buffer();
    const std::size_t at = authority.find('@');
    const std::string_view hostPort = at == std::string_view::npos ? authority : authority.substr(at + 1);
    const std::string_view host = hostPort.substr(0, hostPort.find(':'));
    const std::size_t hostBegin = static_cast<std::size_t>(host.data() - text.data());

    // With a plain name in the host's place the rest parses as it is written; the host then
    // goes in as a name. A character that a name cannot hold (a second "@", a bracket) comes
    // out percent-encoded, a port with more after it leaves the authority short: either way
    // the URL is no longer its text.
    std::string probe(text.substr(0, hostBegin));
    probe += 'h';
    probe += text.substr(hostBegin + host.size());
    auto reparsed = boost::urls::parse_uri_reference(probe);
    if (!reparsed)
        return reparsed.error();
    url whole(*reparsed);
    try {
        whole.set_encoded_host_name(host);
    } catch (const boost::system::system_error& e) {
        return e.code();
    }
    if (whole.buffer() != text || whole.encoded_authority() != authority)
        return boost::system::error_code(grammar::error::invalid);
    return whole;
}

} // namespace

result<url> wholeAuthority(const boost::urls::url_view& parsed)
{
    if (!parsed.has_authority())
        return url(parsed);
    const std::string_view authority = writtenAuthority(parsed.buffer());
    result<url> whole = parsed.encoded_authority() == authority ? result<url>(url(parsed))
                                                                : readHostAsName(parsed, authority);
    if (whole && !portInRange(*whole))
        return boost::system::error_code(grammar::error::out_of_range);
    return whole;
}

result<url> parseAbsoluteUrl(std::string_view text)
{
    auto parsed = boost::urls::parse_absolute_uri(text);
    if (!parsed)
        return parsed.error();
    return wholeAuthority(*parsed);
}

} // namespace Gateway
