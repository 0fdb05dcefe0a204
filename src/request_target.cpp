#include "src/request_target.h"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/grammar/vchars.hpp>

namespace Gateway {

namespace {

namespace grammar = boost::urls::grammar;

// The visible ASCII characters but "%", which the encoder always escapes; a "%" is passed on
// between the encoded runs instead.
constexpr grammar::lut_chars kRaw = grammar::lut_chars(grammar::vchars) - grammar::lut_chars('%');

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

} // namespace Gateway
