#include "src/session_id.h"

#include <boost/uuid/random_generator.hpp>

namespace Gateway {

std::string SessionId::generate() {
    // The pure generator reads the kernel's random source (getrandom) for every id and sets
    // the version and variant bits.
    boost::uuids::random_generator generator;
    return toText(generator());
}

std::string SessionId::toText(boost::uuids::uuid const& id) {
    static char const digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(32);
    for (auto byte : id) {
        text.push_back(digits[(byte >> 4) & 0x0f]);
        text.push_back(digits[byte & 0x0f]);
    }
    return text;
}

}  // namespace Gateway
