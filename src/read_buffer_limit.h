#pragma once

#include <cstddef>
#include <cstdint>

namespace Gateway {

// Bound of the read buffer of one HTTP message read from outside. Bytes that have arrived but
// are not parsed yet wait there: the header, a chunk-size line with its extensions, a trailer
// section. The parser's header and body limits count none of the last two, so without a bound
// of its own the buffer would take an endless chunk extension or trailer section whole. Past
// it the read fails (Beast's buffer overflow), as it does for a header over its limit.
constexpr std::size_t readBufferLimit(std::uint32_t headerLimit, std::uint64_t bodyLimit) {
    return static_cast<std::size_t>(headerLimit + bodyLimit);
}

}  // namespace Gateway
