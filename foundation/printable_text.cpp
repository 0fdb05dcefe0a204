#include "foundation/printable_text.h"

#include <boost/locale/utf.hpp>

namespace Gateway {

namespace {

constexpr char kDigits[] = "0123456789abcdef";

void escapeByte(std::string& out, unsigned char byte)
{
    out += "\\x";
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0f];
}

// A byte below 0x80 as printableText shows it.
void appendAscii(std::string& out, char ch)
{
    const auto byte = static_cast<unsigned char>(ch);
    if (byte >= 0x20 && byte != 0x7f)
        out += ch;
    else if (ch == '\n')
        out += "\\n";
    else if (ch == '\r')
        out += "\\r";
    else if (ch == '\t')
        out += "\\t";
    else
        escapeByte(out, byte);
}

} // namespace

std::string printableText(std::string_view text)
{
    using Utf8 = boost::locale::utf::utf_traits<char>;
    std::string out;
    out.reserve(text.size());
    const char* const end = text.data() + text.size();
    for (const char* at = text.data(); at != end;) {
        const auto lead = static_cast<unsigned char>(*at);
        if (lead < 0x80) {
            appendAscii(out, *at++);
            continue;
        }
        const char* next = at;
        const boost::locale::utf::code_point point = Utf8::decode(next, end);
        if (point == boost::locale::utf::illegal || point == boost::locale::utf::incomplete) {
            // Not the start of a well-formed sequence: this byte alone is judged, the next one
            // may start a sequence of its own.
            if (lead <= 0x9f)
                escapeByte(out, lead);
            else
                out += *at;
            ++at;
        } else if (point <= 0x9f) {
            for (; at != next; ++at)
                escapeByte(out, static_cast<unsigned char>(*at));
        } else {
            out.append(at, next);
            at = next;
        }
    }
    return out;
}

} // namespace Gateway
