/*
 * Turns YAML scalars into typed settings and turns them back into dump nodes. Every reader takes
 * the same path: prepare skips an absent or null node and decrypts an "AES256:" value; the text is
 * then checked; a failure throws YAML::Exception at the node's mark; success stores the value
 * together with the encrypted flag. checkSection guards each section before its readers run. On
 * the dump side, that flag and the mask switch decide which values are replaced with kMasked.
 */
#include "foundation/cfg/readers.h"

#include "foundation/decrypt_node.h"
#include "foundation/masked_query.h"
#include "foundation/printable_text.h"
#include "foundation/whole_url.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <sstream>

namespace Gateway::Cfg {

namespace {

// The node a reader checks, the encrypted flag, and where the value stands in the file.
struct Input {
    YAML::Node node;
    bool encrypted = false;
    // Mark of the node as written, so errors point there even after decryption has replaced the
    // node.
    YAML::Mark mark;
};

// Decrypts the node when it holds an "AES256:" value. Returns false for a node the reader
// skips (absent, undefined or null): the target keeps its default.
bool prepare(const YAML::Node& in, Input& input)
{
    if (!in.IsDefined() || in.IsNull())
        return false;
    auto [node, flag] = decryptNode(in);
    input.node = node;
    input.encrypted = flag;
    input.mark = in.Mark();
    return true;
}

// Every reader error ends here; Config::parse catches the exception and turns its mark into a
// one-based line and column.
[[noreturn]] void fail(const YAML::Mark& mark, const std::string& message)
{
    throw YAML::Exception(mark, message);
}

[[noreturn]] void fail(const YAML::Node& node, const std::string& message)
{
    throw YAML::Exception(node.Mark(), message);
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Unsigned integer as the standard stream reads it with base detection (0x hex, 0 octal),
// no skipping of leading whitespace, only whitespace after the digits.
template <typename T>
bool parseUnsigned(const std::string& text, T& result)
{
    // A minus sign is refused up front because the stream would accept it and wrap the number into
    // a large unsigned value.
    if (text.empty() || text[0] == '-')
        return false;
    // Offset of the number after an optional plus sign.
    std::size_t digits = text[0] == '+' ? 1 : 0;
    // Refuses a "0x" prefix with no hex digit after it, such as "0x" or "+0xg", instead of leaving
    // that case to the stream.
    if (text.size() >= digits + 2 && text[digits] == '0' && (text[digits + 1] == 'x' || text[digits + 1] == 'X')
        && (text.size() == digits + 2 || !std::isxdigit(static_cast<unsigned char>(text[digits + 2]))))
        return false;

    std::istringstream in(text);
    // With basefield cleared, the stream picks the base from the prefix: "0x1F" reads 31, "017"
    // reads 15 and "10" reads 10.
    in.unsetf(std::ios_base::basefield);
    // Without skipws a leading space makes the read fail, so " 5" is refused.
    in.unsetf(std::ios_base::skipws);
    unsigned long long value = 0;
    in >> value;
    // fail covers non-numeric text and values beyond unsigned long long; the max test catches
    // values too large for T, such as 70000 for a uint16_t.
    if (in.fail() || value > std::numeric_limits<T>::max())
        return false;
    // Anything left after the number must be whitespace: "42 " passes, while "42abc" and "4.2"
    // fail.
    if (!in.eof()) {
        std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!std::all_of(rest.begin(), rest.end(), [](unsigned char c) { return std::isspace(c) != 0; }))
            return false;
    }
    result = static_cast<T>(value);
    return true;
}

template <typename T>
void readUnsigned(Value<T>& target, const YAML::Node& in, std::int64_t min, std::int64_t max)
{
    Input input;
    if (!prepare(in, input))
        return;
    const YAML::Node& node = input.node;
    T value{};
    // The range is compared in int64, so min and max work for both widths; with [1, 60], "0" or
    // "61" raises "Must be null or number from interval [1, 60]".
    if (!node.IsScalar() || !parseUnsigned(node.Scalar(), value) || static_cast<std::int64_t>(value) < min
        || static_cast<std::int64_t>(value) > max)
        fail(input.mark, "Must be null or number from interval [" + std::to_string(min) + ", " + std::to_string(max) + "]");
    target.value = value;
    target.encrypted = input.encrypted;
}

// Port text after the colon: decimal digits to the end, 1..65535.
bool parsePort(std::string_view text, std::uint16_t& port)
{
    // Digits only: "8080" passes, while an empty port, "+80" or "80 " fail.
    if (text.empty() || !std::all_of(text.begin(), text.end(), isDigit))
        return false;
    unsigned long value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars reports overflow in ec; the range test then refuses "0" and "65536", while "080"
    // gives port 80.
    if (ec != std::errc() || ptr != text.data() + text.size() || value < 1 || value > 65535)
        return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

// Accepts "[IPv6]:port", or "IPv4:port" where the text starts with a digit; a host name fails at
// the first-character test.
bool parseEndpoint(const std::string& text, Endpoint& endpoint)
{
    // The address parsers stop at a zero byte, which a decrypted value may hold.
    if (text.empty() || text.find('\0') != std::string::npos)
        return false;
    boost::system::error_code ec;
    std::size_t portBegin = 0;
    if (text[0] == '[') {
        // The address is the text between "[" and the first "]": "[::1]:8080" gives ::1 and the
        // port text "8080".
        const std::size_t close = text.find(']');
        if (close == std::string::npos)
            return false;
        auto v6 = boost::asio::ip::make_address_v6(text.substr(1, close - 1), ec);
        // After "]" there must be ":" and a digit; the size test keeps both indexes inside the
        // text.
        if (ec || text.size() < close + 3 || text[close + 1] != ':'
            || !isDigit(text[close + 2]))
            return false;
        endpoint.address = v6;
        portBegin = close + 2;
    } else if (isDigit(text[0])) {
        const std::size_t colon = text.find(':');
        if (colon == std::string::npos)
            return false;
        auto v4 = boost::asio::ip::make_address_v4(text.substr(0, colon), ec);
        if (ec || text.size() < colon + 2 || !isDigit(text[colon + 1]))
            return false;
        endpoint.address = v4;
        portBegin = colon + 1;
    } else {
        return false;
    }
    // parsePort sees everything after the colon, so any text after the digits fails.
    return parsePort(std::string_view(text).substr(portBegin), endpoint.port);
}

// A string reader: any scalar whose text passes `valid`; every failure gives `message`.
template <typename Valid>
void readText(Value<std::string>& target, const YAML::Node& in, const char* message, Valid valid)
{
    Input input;
    if (!prepare(in, input))
        return;
    const YAML::Node& node = input.node;
    if (!node.IsScalar() || !valid(node.Scalar()))
        fail(input.mark, message);
    target.value = node.Scalar();
    target.encrypted = input.encrypted;
}

YAML::Node masked()
{
    return YAML::Node(kMasked);
}

} // namespace

bool checkSection(const YAML::Node& section, const std::string_view* keys, std::size_t count)
{
    if (!section.IsDefined() || section.IsNull())
        return false;
    if (!section.IsMap())
        fail(section, "Must be null or map");
    for (auto it = section.begin(); it != section.end(); ++it) {
        // A key that is not a scalar becomes the empty text, which no key list holds, so it raises
        // "Unknown key: ".
        const std::string key = it->first.IsScalar() ? it->first.Scalar() : std::string();
        if (!key.empty() && key[0] == '_')
            continue;
        if (std::find(keys, keys + count, std::string_view(key)) == keys + count)
            fail(it->first, "Unknown key: " + key);
    }
    return true;
}

bool checkSection(const YAML::Node& section, std::initializer_list<std::string_view> keys)
{
    return checkSection(section, keys.begin(), keys.size());
}

void readBool(Value<bool>& target, const YAML::Node& in)
{
    Input input;
    if (!prepare(in, input))
        return;
    const YAML::Node& node = input.node;
    bool value = false;
    // yaml-cpp's bool conversion accepts its usual spellings, such as true/false, yes/no and
    // on/off.
    if (!node.IsScalar() || !YAML::convert<bool>::decode(node, value))
        fail(input.mark, "Must be null or bool");
    target.value = value;
    target.encrypted = input.encrypted;
}

void readString(Value<std::string>& target, const YAML::Node& in)
{
    // Every scalar passes, so a number or bool in the file is kept as its text.
    readText(target, in, "Must be null or string", [](const std::string&) { return true; });
}

void readToken(Value<std::string>& target, const YAML::Node& in)
{
    // Checked character by character: std::regex recurses once per character, so a long
    // token would overflow the stack.
    readText(target, in, "Must be null or string used regex: [a-f0-9]+", [](const std::string& text) {
        // Upper-case digits such as "AB" are refused, and so is the empty string.
        return !text.empty() && text.find_first_not_of("0123456789abcdef") == std::string::npos;
    });
}

void readUrl(Value<boost::urls::url>& target, const YAML::Node& in)
{
    Input input;
    if (!prepare(in, input))
        return;
    const YAML::Node& node = input.node;
    if (!node.IsScalar())
        fail(input.mark, "Must be null or url");
    auto parsed = parseAbsoluteUrl(node.Scalar());
    if (!parsed)
        fail(input.mark, "Must be null or url");
    target.value = std::move(*parsed);
    target.encrypted = input.encrypted;
}

void readBrokerUrl(Value<boost::urls::url>& target, const YAML::Node& in)
{
    // Read into a temporary, so the target changes only after the broker checks pass.
    Value<boost::urls::url> read;
    readUrl(read, in);
    // An absent or null node leaves read empty, and the target then keeps its value.
    if (read.value.empty())
        return;
    const boost::urls::url& url = read.value;
    // An empty host would be taken for this machine; a port of zeros reaches nothing.
    const std::string_view port = url.port();
    if (url.encoded_host().empty()
        || (url.has_port() && !port.empty() && port.find_first_not_of('0') == std::string_view::npos))
        fail(in.Mark(), "Must be null or url with a host and PORT != 0");
    target = std::move(read);
}

void readNumber(Value<std::uint32_t>& target, const YAML::Node& node, std::int64_t min, std::int64_t max)
{
    readUnsigned(target, node, min, max);
}

void readNumber(Value<std::uint16_t>& target, const YAML::Node& node, std::int64_t min, std::int64_t max)
{
    readUnsigned(target, node, min, max);
}

void readEndpoint(Value<Endpoint>& target, const YAML::Node& in)
{
    Input input;
    if (!prepare(in, input))
        return;
    const YAML::Node& node = input.node;
    // A fresh Endpoint, because parseEndpoint sets the address before the port is checked; a
    // failed parse never reaches the target.
    Endpoint endpoint;
    if (!node.IsScalar() || !parseEndpoint(node.Scalar(), endpoint))
        fail(input.mark, "Must be null or string format 'IP_ADDR:PORT' and PORT != 0");
    target.value = endpoint;
    target.encrypted = input.encrypted;
}

YAML::Node valueToNode(const Value<std::string>& v, bool mask)
{
    // The unmasked form returns the raw text; only the masked form is escaped.
    if (!mask)
        return YAML::Node(v.value);
    return v.encrypted ? masked() : YAML::Node(printableText(v.value));
}

YAML::Node valueToNode(const Value<bool>& v, bool mask)
{
    return mask && v.encrypted ? masked() : YAML::Node(v.value);
}

YAML::Node valueToNode(const Value<std::uint32_t>& v, bool mask)
{
    return mask && v.encrypted ? masked() : YAML::Node(std::to_string(v.value));
}

YAML::Node valueToNode(const Value<std::uint16_t>& v, bool mask)
{
    return mask && v.encrypted ? masked() : YAML::Node(std::to_string(v.value));
}

YAML::Node valueToNode(const Value<Endpoint>& v, bool mask)
{
    if (mask && v.encrypted)
        return masked();
    const std::string text = v.value.toString();
    return text.empty() ? YAML::Node() : YAML::Node(text);
}

YAML::Node valueToNode(const Value<boost::urls::url>& v, bool mask)
{
    return mask && v.encrypted ? masked() : urlToNode(v.value, mask);
}

// Takes the URL by value, so the masking edits below never touch the caller's URL.
YAML::Node urlToNode(boost::urls::url url, bool mask)
{
    if (url.empty())
        return YAML::Node();
    if (!mask)
        return YAML::Node(std::string(url.buffer()));
    // A password inside a URL is a secret whether the URL came encrypted or not; so is a user
    // name without one, which is how a URL carries a bare token ("http://TOKEN@host/", or
    // "http://TOKEN:@host/" as in curl -u TOKEN:).
    if (!url.user().empty() && url.password().empty())
        url.set_user(kMasked);
    else if (url.has_password())
        url.set_password(kMasked);
    // Query values may be tokens too ("?auth=..."); their names stay readable.
    maskQueryValues(url);
    return YAML::Node(printableText(url.buffer()));
}

// Under mask, only an empty, unencrypted secret is shown, as the empty text, so the dump can tell
// an unset secret from a set one.
YAML::Node secretToNode(const Value<std::string>& v, bool mask)
{
    return mask && (v.encrypted || !v.value.empty()) ? masked() : YAML::Node(v.value);
}

} // namespace Gateway::Cfg
