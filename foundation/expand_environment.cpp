/*
 * Expands environment references in one pass from left to right, copying unchanged every byte that
 * does not form a complete reference.
 */
#include "foundation/expand_environment.h"

#include <algorithm>
#include <cstdlib>

namespace Gateway {

namespace {

bool isNameStart(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool isNameChar(char c)
{
    return isNameStart(c) || (c >= '0' && c <= '9');
}

bool isPrintable(char c)
{
    auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u <= 0x7e;
}

} // namespace

std::string expandEnvironment(const std::string& input)
{
    // find returns npos when there is no zero byte, so min then gives the full size.
    const std::size_t end = std::min(input.find('\0'), input.size());
    std::string out;
    out.reserve(end);

    auto replace = [&out](const std::string& name, const std::string& fallback) {
        const char* value = std::getenv(name.c_str());
        out += value ? std::string(value) : fallback;
    };

    std::size_t i = 0;
    while (i < end) {
        if (input[i] != '$' || i + 1 >= end || input[i + 1] != '{') {
            out += input[i++];
            continue;
        }
        const std::size_t nameBegin = i + 2;
        // A "${" without a name start after it is copied as two characters and scanning resumes
        // after them, so "${1}" stays as written.
        if (nameBegin >= end || !isNameStart(input[nameBegin])) {
            out.append(input, i, 2);
            i = nameBegin;
            continue;
        }
        std::size_t k = nameBegin + 1;
        while (k < end && isNameChar(input[k]))
            ++k;
        const std::string name = input.substr(nameBegin, k - nameBegin);

        if (k < end && input[k] == '}') {
            replace(name, {});
            i = k + 1;
            continue;
        }
        if (k < end && input[k] == ':') {
            std::size_t m = k + 1;
            // A default may hold only printable ASCII other than '}'. A control byte or the end of
            // input leaves the reference unfinished, and it is copied as written.
            while (m < end && input[m] != '}' && isPrintable(input[m]))
                ++m;
            if (m < end && input[m] == '}') {
                replace(name, input.substr(k + 1, m - k - 1));
                i = m + 1;
            } else {
                out.append(input, i, m - i);
                i = m;
            }
            continue;
        }
        // A name followed by anything but '}' or ':' (for example "${A-B}") is copied up to the
        // end of the name, and the rest is scanned normally.
        out.append(input, i, k - i);
        i = k;
    }
    return out;
}

} // namespace Gateway
