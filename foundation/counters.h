#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "foundation/text_writer.h"

namespace Gateway {

// Byte and frame counters of one kind of stream (a totals row or one side of a client).
class Counters {
public:
    Counters() = default;
    Counters(std::string name, bool countFrames) : name(std::move(name)), countFrames(countFrames) {}

    // Adds the four counters of other (name and flag unchanged).
    void add(Counters const& other);
    // Sets the four counters to 0.
    void clear();

    void toText(TextWriter& writer) const;

    // Works with rapidjson::Writer and rapidjson::PrettyWriter.
    template <class JsonWriter>
    void toJson(JsonWriter& writer) const {
        writer.StartObject();
        writer.Key("recvBytes");
        writer.Uint64(recvBytes);
        writer.Key("sendBytes");
        writer.Uint64(sendBytes);
        if (countFrames) {
            writer.Key("recvFrames");
            writer.Uint64(recvFrames);
            writer.Key("sendFrames");
            writer.Uint64(sendFrames);
        }
        writer.EndObject();
    }

    std::string name;
    bool countFrames = false;
    uint64_t recvBytes = 0;
    uint64_t sendBytes = 0;
    uint64_t recvFrames = 0;
    uint64_t sendFrames = 0;
};

}  // namespace Gateway
