/*
 * Writes names and values between quotes as given, without escaping any quote inside them.
 */
#include "foundation/text_writer.h"

namespace Gateway {

void TextWriter::key(std::string const& name) {
    for (int i = 0; i < level; ++i) {
        stream << "    ";
    }
    stream << '"' << name << "\": ";
}

void TextWriter::string(std::string const& value) {
    stream << '"' << value << "\"\r\n";
}

}  // namespace Gateway
