#include "src/request_target.h"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/hexdig_chars.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/grammar/vchars.hpp>

namespace Gateway {

namespace {

namespace grammar = boost::urls::grammar;

// The visible ASCII characters but "%", which the encoder always escapes; a "%" is passed on
// between the encoded runs instead.
constexpr grammar::lut_chars kRaw = grammar::lut_chars(grammar::vchars) - grammar::lut_chars('%');

// Raw in a decoded path: what kRaw allows but the delimiters that would end the path.
constexpr grammar::lut_chars kRawInPath = kRaw - grammar::lut_chars("?#");

// `text` with every valid escape decoded; a "%" that starts none stays as it is. A target need
// not be a valid URL (the HTTP parser lets "%zz" through), so decoding must not fail on one.
std::string decodeLeniently(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        int const high = i + 2 < text.size() && text[i] == '%' ? grammar::hexdig_value(text[i + 1]) : -1;
        int const low = high < 0 ? -1 : grammar::hexdig_value(text[i + 2]);
        if (low < 0) {
            out += text[i];
            continue;
        }
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

} // namespace

std::string requestTarget(std::string_view text)
{
    std::string target;
    for (;;) {
        std::size_t const percent = text.find('%');
        target += boost::urls::encode(text.substr(0, percent), kRaw);
        if (percent == std::string_view::npos)
            return target;
        target += '%';
        text.remove_prefix(percent + 1);
    }
}

std::string pathTarget(std::string_view decodedPath)
{
    return boost::urls::encode(decodedPath, kRawInPath);
}

bool staysUnderPath(std::string_view clientTarget)
{
    if (clientTarget.empty() || clientTarget.front() != '/')
        return false;
    // An origin-form target has no fragment. A service that reads its target as a URL would
    // drop what follows a raw "#" and resolve a ".." before it; sent encoded instead, the text
    // after it would become path, ".." segments included.
    if (clientTarget.find('#') != std::string_view::npos)
        return false;
    std::string const path = decodeLeniently(clientTarget.substr(0, clientTarget.find('?')));
    std::string_view rest = path;
    while (!rest.empty()) {
        std::size_t const end = rest.find_first_of("/\\");
        std::string_view segment = rest.substr(0, end);
        segment = segment.substr(0, segment.find(';'));
        if (segment == "..")
            return false;
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    return true;
}

} // namespace Gateway
