/*
 * Loads the AES key and IV from hexadecimal environment variables, using the built-in hex text
 * when a variable is unset. load picks the text, decodeInto checks it before unhex writes the
 * bytes, and fromEnvironment reads the IV only after the key succeeded, so the key's error is the
 * one returned.
 */
#include "foundation/aes_secret.h"

#include <boost/algorithm/hex.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string_view>

namespace Gateway {

namespace {

// Used when the environment does not name a key pair. Deployments that need their own pair set
// PALINOR_AES_KEY and PALINOR_AES_IV for both programs.
constexpr std::string_view kDefaultKeyHex = "0dabe40a1b8a4645eb93a4028a5ec7fa96443e3d36938dac8b0d7d13c07147fe";
constexpr std::string_view kDefaultIvHex = "ef4b0fafe70c698a04f2761c6a4f9e1e";

template <std::size_t N>
bool decodeInto(std::string_view hex, std::array<unsigned char, N>& out)
{
    // N bytes need exactly 2N digits (64 for the key, 32 for the IV), so unhex never writes past
    // out.
    if (hex.size() != N * 2)
        return false;
    // Checking every digit first turns a bad digit into a false return instead of an exception
    // from unhex.
    if (!std::all_of(hex.begin(), hex.end(), [](unsigned char c) { return std::isxdigit(c) != 0; }))
        return false;
    boost::algorithm::unhex(hex.begin(), hex.end(), out.begin());
    return true;
}

template <std::size_t N>
std::string load(const char* variable, std::string_view fallback, std::array<unsigned char, N>& out)
{
    const char* env = std::getenv(variable);
    // A set but empty variable is used as it is and fails the length check; it does not fall back.
    std::string_view hex = env ? std::string_view(env) : fallback;
    if (decodeInto(hex, out))
        return {};
    return std::string("Invalid ") + variable + ": must be " + std::to_string(N * 2) + " hexadecimal digits";
}

} // namespace

std::string AesSecret::fromEnvironment(AesSecret& secret)
{
    std::string err = load("PALINOR_AES_KEY", kDefaultKeyHex, secret.key);
    if (err.empty())
        err = load("PALINOR_AES_IV", kDefaultIvHex, secret.iv);
    return err;
}

} // namespace Gateway
