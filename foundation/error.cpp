/*
 * Renders an Error for log lines: the code's name from a table indexed by the code, plus the
 * library's message when ec reports a failure.
 */
#include "foundation/error.h"

#include <array>

#include "foundation/printable_text.h"

namespace Gateway {

std::string Error::toString() const {
    static constexpr std::array<char const*, 10> names = {
        "ERR_OK",   "ERR_TIMEOUT",      "ERR_RESOLVE", "ERR_CONNECT", "ERR_WRITE",
        "ERR_READ", "ERR_MAX_REDIRECT", "ERR_PARSER",  "ERR_ACCEPT",  "ERR_HANDSHAKE",
    };
    // Compared as unsigned so that negative codes are unknown too.
    auto const index = static_cast<uint32_t>(code);
    // For example, code 12 gives "ERR_UNKNOWN", and code -1 becomes 4294967295, which is unknown
    // too.
    std::string text = index < names.size() ? names[index] : "ERR_UNKNOWN";
    if (ec.failed()) {
        text += " [";
        text += printableText(ec.message());
        text += "]";
    }
    return text;
}

}  // namespace Gateway
