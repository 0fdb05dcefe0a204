#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Gateway {

// Where an admitted client goes, as the verification service's 200 answer names it.
// When ok is false the other fields mean nothing.
struct TokenTarget {
    bool ok = false;
    std::string host;
    uint16_t port = 0;
    bool ssl_target = false;
    std::string proto = "tcp";  // "tcp" or "udp"
};

// Reads the JSON object of a 200 answer: "host" (string), "port" (unsigned 32-bit integer,
// low 16 bits kept), "ssl_target" (bool) are required; "proto" is "tcp" unless it is exactly
// "udp". Comments, trailing commas and NaN/Infinity literals are tolerated. A zero byte in the
// body or in the host makes the answer malformed.
TokenTarget parseTokenTarget(std::string_view body);

}  // namespace Gateway
