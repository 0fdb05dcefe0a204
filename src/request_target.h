#pragma once

#include <string>
#include <string_view>

namespace Gateway {

// `text` as the target of a request line can carry it: every byte that cannot stand there raw
// (control characters, space, DEL and bytes above 127) percent-encoded, every other byte as it
// is, "%" included. A line end in the text can thus never end the request line early, and a
// text without such bytes comes out unchanged.
std::string requestTarget(std::string_view text);

} // namespace Gateway
