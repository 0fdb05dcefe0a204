#pragma once

#include <string>
#include <string_view>

namespace Gateway {

// The text with every ASCII control character written as an escape: \n, \r and \t by name,
// the others (and DEL) as \xHH with two lower-case hexadecimal digits. Everything else,
// backslashes and UTF-8 sequences included, is kept as it is. Used for texts taken from the
// configuration file before they are logged, so that one log entry stays one line.
std::string printableText(std::string_view text);

} // namespace Gateway
