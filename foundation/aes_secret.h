#pragma once

#include <array>
#include <string>

namespace Gateway {

// Key and initialisation vector of "AES256:" configuration values, shared by palinor-gateway
// and palinor-crypt. Taken from PALINOR_AES_KEY (64 hex digits) and PALINOR_AES_IV (32 hex
// digits); a variable that is not set falls back to the built-in value.
struct AesSecret {
    std::array<unsigned char, 32> key{};
    std::array<unsigned char, 16> iv{};

    // Fills `secret` from the environment. Returns the empty text on success, else the reason
    // (e.g. "Invalid PALINOR_AES_KEY: must be 64 hexadecimal digits"); a malformed variable
    // never falls back silently.
    static std::string fromEnvironment(AesSecret& secret);
};

} // namespace Gateway
