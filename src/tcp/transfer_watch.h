#pragma once

#include <cstdint>
#include <functional>
#include <utility>

namespace Gateway {

// What the TCP stream of an accepted connection is doing beneath the layers above it: whether
// a read and a write are under way, and a count that moves at every start and end of one. The
// owner of the WebSocket on that stream learns from it where the WebSocket layer's operations
// stand, which that layer does not tell.
class TransferWatch {
public:
    bool reading() const { return readUnderWay; }
    bool writing() const { return writeUnderWay; }
    // Moves at every start and end of a read or a write, and at every stir().
    std::uint64_t stirs() const { return count; }
    // Called after every move of the count (from within the transfer: it may only take note
    // or post work). An empty callback ends the calls.
    void onStir(std::function<void()> callback) { stirred = std::move(callback); }

    void readStarts() {
        readUnderWay = true;
        stir();
    }
    void readEnds() {
        readUnderWay = false;
        stir();
    }
    void writeStarts() {
        writeUnderWay = true;
        stir();
    }
    void writeEnds() {
        writeUnderWay = false;
        stir();
    }
    void stir() {
        ++count;
        if (stirred) {
            stirred();
        }
    }

private:
    bool readUnderWay = false;
    bool writeUnderWay = false;
    std::uint64_t count = 0;
    std::function<void()> stirred;
};

}  // namespace Gateway
