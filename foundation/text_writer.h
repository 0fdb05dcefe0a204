#pragma once

#include <sstream>
#include <string>

namespace Gateway {

// Indented plain-text writer used by the "/info" text rendering.
class TextWriter {
public:
    // level * 4 blanks, the quoted name, ": ".
    void key(std::string const& name);
    // The quoted value followed by "\r\n".
    void string(std::string const& value);

    std::string str() const { return stream.str(); }

    std::stringstream stream;
    int level = 0;
};

}  // namespace Gateway
