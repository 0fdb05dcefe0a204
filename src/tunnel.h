#pragma once

#include "foundation/counters.h"
#include "foundation/error.h"
#include "foundation/logger.h"
#include "foundation/client_stat.h"
#include "src/stream_interface.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <string_view>

namespace Gateway {

struct ClientData;

// Pumps bytes both ways between the client's WebSocket (up) and the target connection (down).
// At most one read and one write are in flight per direction, and a side is read again only
// once the bytes it gave have all been written to the other side, so a slow side holds back
// the other instead of growing memory. The down side is reconnected up to "tcp_downstream"
// "reconnect" times in a row, at most once a second. When one side ends for good, the other
// drains: it gets every byte already read, then an orderly end (end of stream towards the
// target, a close frame towards the client), and what it still sends is thrown away until it
// ends too or DRAIN_TIME has passed. A peer's orderly end of stream only ends reading from
// it: a draining side still writes what it holds before its own end. The client's close
// frame is its end at once, and so is a frame that the WebSocket layer refuses (an error of
// the client's); answering it and waiting for the client's end of TCP is part of the
// tunnel's bounded end. A client that ends its TCP connection without a close frame is closed
// at once: its WebSocket cannot be ended in order any more. Registered in the statistics from
// construction to destruction; logs OPEN when built and CLOSE when the last pending operation
// has released it.
class Tunnel : public std::enable_shared_from_this<Tunnel>, public Logger {
public:
    static constexpr std::chrono::seconds RECONNECT_TIMEOUT{20};
    static constexpr std::uint64_t FLUSH_INTERVAL_MS = 10000;
    // A reconnect waits until the connection it replaces is this old, so that a target that
    // drops every connection at once is not tried in a tight loop.
    static constexpr std::chrono::milliseconds RECONNECT_SPACING{1000};
    // Bound of a tunnel's end, from the moment one side has ended to the release of both.
    static constexpr std::chrono::seconds DRAIN_TIME{5};

    Tunnel(std::string_view name, std::shared_ptr<ClientData> const& clientData,
           std::shared_ptr<StreamInterface> const& up, std::shared_ptr<StreamInterface> const& down);
    ~Tunnel() override;

    void start();
    void pollDown();
    void pollUp();

    void flushStatistics();

private:
    // Side state, low two bits of the flags. DRAINING: the other side has ended for good;
    // this one writes what is left, ends its sending direction and reads until its peer ends.
    enum : std::uint16_t { OPEN = 0, FAILED = 1, CLOSED = 2, DRAINING = 3, STATE_MASK = 0x03 };
    // Pending-operation bits of the flags; SHUT: the sending direction has been ended; ENDED:
    // the peer has ended its sending direction in order, nothing more is read.
    enum : std::uint16_t {
        READING = 0x04,
        WRITING = 0x08,
        RECONNECTING = 0x10,
        SHUTTING = 0x20,
        SHUT = 0x40,
        WAITING = 0x80,  // a reconnect waits for its time
        ENDED = 0x100,
        PENDING = READING | WRITING | RECONNECTING | SHUTTING | WAITING
    };

    // Everything the shared completion bodies need of one side.
    struct Side {
        std::uint16_t& flags;
        std::shared_ptr<StreamInterface>& stream;
        Counters& counters;
        boost::beast::flat_buffer& readInto;    // filled by this side's reads
        boost::beast::flat_buffer& writeFrom;   // drained by this side's writes
        std::uint8_t& reconnectsLeft;
        std::uint8_t restoreBudget;
        std::uint16_t& otherFlags;
        std::shared_ptr<StreamInterface>& otherStream;
    };
    Side downSide();
    Side upSide();
    void poll(Side side, bool isDown);
    // Starts a reconnect of the failed down side, or the wait that must come before it.
    void doReconnect(Side side, bool isDown);
    // The side has ended for good: the other side drains, or closes when it is not open. A side
    // whose client ended with a close frame finishes that closing handshake within the bound.
    void doEndSide(Side side, bool isDown);
    // A side is done: closed, and the drain bound is dropped once both are.
    void doCloseSide(Side side);
    void onShutdown(Side side, bool isDown, Gateway::Error const& error);
    void onDrainTimeout(boost::system::error_code const& ec);
    static void setState(std::uint16_t& flags, std::uint16_t state);
    // The read ended because the peer ended its sending in order: the target's end of stream,
    // the client's close frame.
    static bool peerEnded(Gateway::Error const& error, bool isDown);
    // The client's read ended with a frame that the WebSocket layer refused and has answered
    // with its close frame (or answers once a held write to the client ends; for a compressed
    // message that does not inflate the client stream sends it): the client has ended, as with
    // its close frame, but in error.
    static bool clientRefused(Gateway::Error const& error);
    // A write to the client that the WebSocket layer gave up as the client's side ends after a
    // refused frame: the end of that write, not a failure of the client's connection.
    static bool writeGivenUp(Gateway::Error const& error, bool isDown);

    void onRead(Side side, bool isDown, Gateway::Error const& error, unsigned long bytes, unsigned long frames);
    void onWrite(Side side, bool isDown, Gateway::Error const& error, unsigned long bytes, unsigned long frames);
    // What a read and a write completion share once the buffer has taken the bytes: the log lines
    // (direction is "recv" or "send"), the given counters, failing the side on error, the next poll.
    void onTransfer(Side side, bool isDown, char const* direction, Gateway::Error const& error, unsigned long bytes,
                    unsigned long frames, std::uint64_t& countedBytes, std::uint64_t& countedFrames);
    void onReconnect(Side side, bool isDown, Gateway::Error const& error);
    // Adds the local counters to the entry and the totals and zeroes them (lock held inside).
    void moveCounters();
    std::uint8_t configuredReconnect() const;

    std::shared_ptr<ClientData> clientData;
    std::shared_ptr<StreamInterface> up;
    std::shared_ptr<StreamInterface> down;
    Counters upCounters;
    Counters downCounters;
    std::list<ClientStat>::iterator entry;
    boost::beast::flat_buffer upToDown;
    boost::beast::flat_buffer downToUp;
    // Read space of a draining side: what it reads is thrown away. At most one side reads
    // while the tunnel ends (a side whose peer has ended reads no more).
    boost::beast::flat_buffer discarded;
    std::uint8_t downReconnectsLeft = 0;
    std::uint8_t upReconnectsLeft = 0;
    std::uint16_t downFlags = 0;
    std::uint16_t upFlags = 0;
    std::uint64_t lastFlush = 0;
    // When the current target connection was made.
    std::chrono::steady_clock::time_point downConnectedAt;
    // The target's last end was its orderly end of stream (the close code the client gets).
    bool downEndedNormally = false;
    // The reconnect wait while the tunnel runs, the drain bound once it ends.
    boost::asio::steady_timer timer;
};

} // namespace Gateway
