/*
 * Implements the arithmetic and text form of one counter row. The text form puts each counter on
 * its own line, one level deeper than the caller's key, and lowers the level again afterwards.
 */
#include "foundation/counters.h"

namespace Gateway {

void Counters::add(Counters const& other) {
    recvBytes += other.recvBytes;
    sendBytes += other.sendBytes;
    recvFrames += other.recvFrames;
    sendFrames += other.sendFrames;
}

void Counters::clear() {
    recvBytes = 0;
    sendBytes = 0;
    recvFrames = 0;
    sendFrames = 0;
}

void Counters::toText(TextWriter& writer) const {
    ++writer.level;
    writer.stream << "\r\n";
    writer.key("recvBytes");
    writer.stream << recvBytes << "\r\n";
    writer.key("sendBytes");
    writer.stream << sendBytes << "\r\n";
    // Frame counts appear only in rows built with countFrames true, as in toJson.
    if (countFrames) {
        writer.key("recvFrames");
        writer.stream << recvFrames << "\r\n";
        writer.key("sendFrames");
        writer.stream << sendFrames << "\r\n";
    }
    if (writer.level > 0) {
        --writer.level;
    }
}

}  // namespace Gateway
