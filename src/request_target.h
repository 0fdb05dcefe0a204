#pragma once

#include <string>
#include <string_view>

namespace Gateway {

// `text` as the target of a request line can carry it: every byte that cannot stand there raw
// (control characters, space, DEL and bytes above 127) percent-encoded, every other byte as it
// is, "%" included. A line end in the text can thus never end the request line early, and a
// text without such bytes comes out unchanged.
std::string requestTarget(std::string_view text);

// A percent-decoded path as the start of a request target, meaning what the path meant before
// it was decoded: as requestTarget, and "%", "?" and "#" percent-encoded too, since raw they
// would start another escape, the query or a fragment.
std::string pathTarget(std::string_view decodedPath);

// Whether a client's request target, appended to a path, keeps the request under that path for
// a service that normalises what it receives. It must be in origin form (start with "/" and
// hold no raw "#"), and no segment of its path (up to the first "?") may be "..": not as
// written, not once percent-decoded, not with path parameters (";...") cut off, and not with
// "\" read as "/", as some services read it.
bool staysUnderPath(std::string_view clientTarget);

} // namespace Gateway
