#pragma once

#include <string>
#include <string_view>

namespace Gateway {

// The text with every control character written as an escape, so that one log entry stays one
// line and nothing in it can steer a terminal or a log reader:
// - ASCII controls: \n, \r and \t by name, the others (and DEL) as \xHH with two lower-case
//   hexadecimal digits;
// - C1 controls (U+0080 to U+009F, in UTF-8 the bytes C2 80 to C2 9F) as their two bytes,
//   \xc2\xHH: some terminals read U+009B as the start of an escape sequence, some log readers
//   U+0085 as a line break;
// - a byte 0x80 to 0x9F that is not part of a well-formed UTF-8 sequence as \xHH, since a
//   terminal that reads bytes as Latin-1 takes it for a C1 control.
// Everything else is kept as it is: backslashes, well-formed UTF-8 sequences, and the other
// bytes of malformed UTF-8 (0xA0 to 0xFF). Used for every text from the configuration file or
// from a peer before it is logged.
std::string printableText(std::string_view text);

} // namespace Gateway
