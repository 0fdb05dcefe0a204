#include "src/tunnel.h"

#include "foundation/cfg/gw_server.h"
#include "foundation/statistic_all.h"
#include "foundation/time_text.h"
#include "src/client_data.h"

#include <boost/beast/websocket/error.hpp>
#include <boost/beast/zlib/error.hpp>

#include <chrono>
#include <mutex>

namespace Gateway {

namespace {

std::uint64_t nowMs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

using Guard = std::lock_guard<StatisticAll::Lock>;

} // namespace

Tunnel::Tunnel(std::string_view name, std::shared_ptr<ClientData> const& clientData,
               std::shared_ptr<StreamInterface> const& up, std::shared_ptr<StreamInterface> const& down)
    : Logger(std::string(name)), clientData(clientData), up(up), down(down), timer(up->getExecutor()) {
    uint16_t const portDown = down->remotePort();
    std::string const ipDown = down->remoteAddress();
    uint16_t const portUp = up->remotePort();
    std::string const ipUp = up->remoteAddress();

    StatisticAll& stats = *clientData->statistic;
    {
        Guard guard(stats.lock);
        ClientStat stat;
        stat.timeConnect = timeText();
        Counters& upRow = stats.allDevice[StatisticAll::WEB_UP];
        Counters& downRow =
            stats.allDevice[clientData->kindDown == 2 ? StatisticAll::UDP_DOWN : StatisticAll::TCP_DOWN];
        stat.up = Counters(upRow.name, upRow.countFrames);
        stat.down = Counters(downRow.name, downRow.countFrames);
        stat.upTotals = &upRow;
        stat.downTotals = &downRow;
        stat.ipUp = ipUp;
        stat.portUp = portUp;
        stat.ipDown = ipDown;
        stat.portDown = portDown;
        entry = stats.clients.insert(stats.clients.end(), std::move(stat));
        upCounters = Counters(entry->up.name, entry->up.countFrames);
        downCounters = Counters(entry->down.name, entry->down.countFrames);
    }
    lastFlush = nowMs();
    // The connection has made the target connection just before building the tunnel.
    downConnectedAt = std::chrono::steady_clock::now();
    clientData->ipDown = ipDown;
    clientData->portDown = portDown;

    if (logs_level_enabled(LOGS_INFO)) {
        std::size_t total;
        {
            Guard guard(stats.lock);
            total = stats.clients.size();
        }
        LOGS_WRITE(LOGS_INFO, "%s SID %s, OPEN up[%s:%u] down[%s:%u], total connects %u\n", this->name.c_str(),
                   clientData->sid.c_str(), clientData->ipUp.c_str(), unsigned(clientData->portUp),
                   clientData->ipDown.c_str(), unsigned(clientData->portDown), unsigned(total));
    }
}

Tunnel::~Tunnel() {
    StatisticAll& stats = *clientData->statistic;
    moveCounters();
    std::string upName, downName;
    std::uint64_t upRecv, upSend, downRecv, downSend;
    std::size_t remaining;
    {
        Guard guard(stats.lock);
        upName = entry->up.name;
        downName = entry->down.name;
        upRecv = entry->up.recvBytes;
        upSend = entry->up.sendBytes;
        downRecv = entry->down.recvBytes;
        downSend = entry->down.sendBytes;
        stats.clients.erase(entry);
        remaining = stats.clients.size();
    }
    LOGS_WRITE(LOGS_INFO,
               "%s SID %s, CLOSE up[%s:%u] down[%s:%u], %s[%llu/%llu] %s[%llu/%llu], total connects %u\n",
               name.c_str(), clientData->sid.c_str(), clientData->ipUp.c_str(), unsigned(clientData->portUp),
               clientData->ipDown.c_str(), unsigned(clientData->portDown), upName.c_str(),
               static_cast<unsigned long long>(upRecv), static_cast<unsigned long long>(upSend),
               downName.c_str(), static_cast<unsigned long long>(downRecv),
               static_cast<unsigned long long>(downSend), unsigned(remaining));
}

std::uint8_t Tunnel::configuredReconnect() const {
    return static_cast<std::uint8_t>(clientData->cfg->tcp_downstream.reconnect.value);
}

Tunnel::Side Tunnel::downSide() {
    return Side{downFlags, down, downCounters, downToUp, upToDown, downReconnectsLeft,
                configuredReconnect(), upFlags, up};
}

Tunnel::Side Tunnel::upSide() {
    return Side{upFlags, up, upCounters, upToDown, downToUp, upReconnectsLeft, 0, downFlags, down};
}

void Tunnel::start() {
    downReconnectsLeft = configuredReconnect();
    pollDown();
    pollUp();
}

void Tunnel::pollDown() { poll(downSide(), true); }

void Tunnel::pollUp() { poll(upSide(), false); }

void Tunnel::setState(std::uint16_t& flags, std::uint16_t state) {
    flags = static_cast<std::uint16_t>((flags & ~STATE_MASK) | state);
}

bool Tunnel::peerEnded(Error const& error, bool isDown) {
    if (error.code != ERR_READ) {
        return false;
    }
    return isDown ? error.ec == boost::asio::error::eof : error.ec == boost::beast::websocket::error::closed;
}

bool Tunnel::clientRefused(Error const& error) {
    // The inflater's errors come only from a compressed client message that does not inflate.
    static boost::system::error_category const& inflateErrors =
        make_error_code(boost::beast::zlib::error::need_buffers).category();
    return error.code == ERR_READ && (error.ec == boost::beast::websocket::condition::protocol_violation ||
                                      error.ec == boost::beast::websocket::error::message_too_big ||
                                      error.ec.category() == inflateErrors);
}

bool Tunnel::writeGivenUp(Error const& error, bool isDown) {
    return !isDown && error.code == ERR_WRITE && error.ec == boost::beast::websocket::error::closed;
}

void Tunnel::poll(Side side, bool isDown) {
    std::uint16_t const state = side.flags & STATE_MASK;
    if (state == CLOSED) {
        return;
    }
    if (state == FAILED) {
        // A client whose close frame came during a write to it has ended all the same: its
        // end does not wait for a write that it may never read.
        std::uint16_t const waitFor = (side.flags & ENDED) != 0 ? PENDING & ~WRITING : PENDING;
        if ((side.flags & waitFor) != 0) {
            return;
        }
        if (side.reconnectsLeft > 0 && (side.otherFlags & STATE_MASK) == OPEN) {
            doReconnect(side, isDown);
        } else if (side.reconnectsLeft == 0) {
            doEndSide(side, isDown);
        }
        // Otherwise the other side is ending too: its own end closes this one.
        return;
    }
    bool const draining = state == DRAINING;
    // While draining nothing read is kept, so reading goes on whatever the buffer holds.
    if ((side.flags & (READING | ENDED)) == 0 && (draining || side.readInto.size() == 0)) {
        side.flags |= READING;
        boost::beast::flat_buffer& into = draining ? discarded : side.readInto;
        side.stream->asyncRead(into, [self = shared_from_this(), isDown](Error const& e, unsigned long bytes,
                                                                         unsigned long frames) {
            self->onRead(isDown ? self->downSide() : self->upSide(), isDown, e, bytes, frames);
        });
    }
    if ((side.flags & WRITING) == 0 && side.writeFrom.size() > 0) {
        side.flags |= WRITING;
        side.stream->asyncWrite(side.writeFrom.data(), [self = shared_from_this(), isDown](
                                                           Error const& e, unsigned long bytes, unsigned long frames) {
            self->onWrite(isDown ? self->downSide() : self->upSide(), isDown, e, bytes, frames);
        });
    }
    if (draining && (side.flags & (WRITING | SHUT)) == 0 && side.writeFrom.size() == 0) {
        // Everything the other side gave has been written: end this direction in order.
        side.flags |= SHUT | SHUTTING;
        side.stream->asyncShutdown(!downEndedNormally, [self = shared_from_this(), isDown](Error const& e) {
            self->onShutdown(isDown ? self->downSide() : self->upSide(), isDown, e);
        });
    }
}

void Tunnel::doReconnect(Side side, bool isDown) {
    if (isDown) {
        auto const due = downConnectedAt + RECONNECT_SPACING;
        if (std::chrono::steady_clock::now() < due) {
            side.flags |= WAITING;
            timer.expires_at(due);
            timer.async_wait([self = shared_from_this()](boost::system::error_code const&) {
                self->downFlags &= static_cast<std::uint16_t>(~WAITING);
                self->pollDown();
                self->pollUp();
            });
            return;
        }
    }
    --side.reconnectsLeft;
    side.flags |= RECONNECTING;
    side.stream->asyncConnect(RECONNECT_TIMEOUT, [self = shared_from_this(), isDown](Error const& e) {
        self->onReconnect(isDown ? self->downSide() : self->upSide(), isDown, e);
    });
}

void Tunnel::doEndSide(Side side, bool isDown) {
    // What this side still had to write can go nowhere now (a write in flight keeps its
    // bytes until it completes).
    if ((side.flags & WRITING) == 0) {
        side.writeFrom.consume(side.writeFrom.size());
    }
    if ((side.otherFlags & STATE_MASK) == OPEN) {
        setState(side.otherFlags, DRAINING);
    } else {
        // Both sides are done: nothing is left to hand over.
        setState(side.otherFlags, CLOSED);
        side.otherStream->close();
    }
    if ((side.flags & ENDED) != 0) {
        // The client's WebSocket is ending (its close frame, or a refused frame, is being
        // answered): the side ends like a draining side that has nothing left to write, so the
        // wait for the client's end of TCP is bounded too.
        setState(side.flags, DRAINING);
    } else {
        setState(side.flags, CLOSED);
        side.stream->close();
    }
    if ((side.flags & STATE_MASK) == CLOSED && (side.otherFlags & STATE_MASK) == CLOSED) {
        timer.cancel();
        return;
    }
    timer.expires_after(DRAIN_TIME);
    timer.async_wait([self = shared_from_this()](boost::system::error_code const& ec) {
        self->onDrainTimeout(ec);
    });
    // Either side may have been polled already in this round.
    poll(isDown ? upSide() : downSide(), !isDown);
    poll(side, isDown);
}

void Tunnel::doCloseSide(Side side) {
    setState(side.flags, CLOSED);
    side.stream->close();
    if ((side.otherFlags & STATE_MASK) == CLOSED) {
        timer.cancel();
    }
}

void Tunnel::onRead(Side side, bool isDown, Error const& error, unsigned long bytes, unsigned long frames) {
    side.flags &= static_cast<std::uint16_t>(~READING);
    // Bytes are kept while the other side can still take them; a draining or closed side's
    // reads are thrown away and not counted.
    std::uint16_t const state = side.flags & STATE_MASK;
    unsigned long const kept = state == OPEN || state == FAILED ? bytes : 0;
    if (kept > 0) {
        side.readInto.commit(kept);
    }
    onTransfer(side, isDown, "recv", error, kept, frames, side.counters.recvBytes, side.counters.recvFrames);
}

void Tunnel::onWrite(Side side, bool isDown, Error const& error, unsigned long bytes, unsigned long frames) {
    side.flags &= static_cast<std::uint16_t>(~WRITING);
    if (bytes > 0) {
        side.writeFrom.consume(bytes);
    }
    onTransfer(side, isDown, "send", error, bytes, frames, side.counters.sendBytes, side.counters.sendFrames);
}

void Tunnel::onTransfer(Side side, bool isDown, char const* direction, Error const& error, unsigned long bytes,
                        unsigned long frames, std::uint64_t& countedBytes, std::uint64_t& countedFrames) {
    int const state = side.flags & STATE_MASK;
    bool const givenUp = writeGivenUp(error, isDown);
    // A draining side's reads and writes are its normal work: only their errors are logged.
    // A write given up as the client's side ends is no error of its own: the read that saw the
    // end has logged it.
    if ((error.code != ERR_OK && !givenUp) || (state != OPEN && state != DRAINING)) {
        LOGS_WRITE(LOGS_INFO, "%s SID %s, %s_%s[%s], st[%d]\n", name.c_str(), clientData->sid.c_str(), direction,
                   side.counters.name.c_str(), error.toString().c_str(), state);
    }
    if (bytes > 0) {
        countedBytes += bytes;
        if (side.counters.countFrames) {
            countedFrames += frames;
        }
        LOGS_WRITE(LOGS_DEBUG, "%s SID %s, %s_%s[%u]\n", name.c_str(), clientData->sid.c_str(), direction,
                   side.counters.name.c_str(), unsigned(bytes));
        flushStatistics();
    }
    if (givenUp) {
        // Nothing more goes to the client; the read that saw its side end (already delivered,
        // or on its way) ends the side, and the drain goes on as after any end of the client.
        side.writeFrom.consume(side.writeFrom.size());
    } else if (error.code != ERR_OK) {
        bool const ended = peerEnded(error, isDown);
        if (state == OPEN) {
            if (isDown) {
                // Only the target's own end of stream is an orderly end.
                downEndedNormally = ended;
            }
            setState(side.flags, FAILED);
            if (!isDown && (ended || clientRefused(error))) {
                // The WebSocket layer has answered the client's close frame, or sent its own
                // for a refused frame: the wait for the client's end of TCP is still to come.
                side.flags |= ENDED;
            } else {
                side.stream->close();
            }
        } else if (state == DRAINING && ended) {
            // The peer only stopped sending: what this side holds is still written, then its
            // own end; the drain is over once that is done.
            side.flags |= ENDED;
            if ((side.flags & (SHUT | SHUTTING)) == SHUT) {
                doCloseSide(side);
            }
        } else if (state == DRAINING) {
            // The peer's connection failed: the drain of this side is over.
            doCloseSide(side);
        }
    }
    pollDown();
    pollUp();
}

void Tunnel::onShutdown(Side side, bool, Error const& error) {
    side.flags &= static_cast<std::uint16_t>(~SHUTTING);
    if (error.code != ERR_OK && (side.flags & STATE_MASK) == DRAINING) {
        LOGS_WRITE(LOGS_INFO, "%s SID %s, shutdown_%s[%s]\n", name.c_str(), clientData->sid.c_str(),
                   side.counters.name.c_str(), error.toString().c_str());
        doCloseSide(side);
    } else if ((side.flags & (STATE_MASK | ENDED)) == (DRAINING | ENDED)) {
        // Both directions have ended in order.
        doCloseSide(side);
    }
    pollDown();
    pollUp();
}

void Tunnel::onDrainTimeout(boost::system::error_code const& ec) {
    if (ec) {
        return;  // cancelled: both sides ended in time
    }
    // The peer that drains has not ended within the bound: it ends here.
    for (Side side : {downSide(), upSide()}) {
        if ((side.flags & STATE_MASK) != CLOSED) {
            setState(side.flags, CLOSED);
            side.stream->close();
        }
    }
}

void Tunnel::onReconnect(Side side, bool isDown, Error const& error) {
    side.flags &= static_cast<std::uint16_t>(~RECONNECTING);
    LOGS_WRITE(LOGS_INFO, "%s SID %s, reconnect_%s[%d] (%s)\n", name.c_str(), clientData->sid.c_str(),
               side.counters.name.c_str(), int(side.reconnectsLeft), error.toString().c_str());
    if ((side.flags & STATE_MASK) == FAILED) {
        if (error.code == ERR_OK) {
            side.reconnectsLeft = side.restoreBudget;
            setState(side.flags, OPEN);
            if (isDown) {
                downConnectedAt = std::chrono::steady_clock::now();
            }
        } else if (isDown) {
            downEndedNormally = false;
        }
    }
    pollDown();
    pollUp();
}

void Tunnel::flushStatistics() {
    std::uint64_t const now = nowMs();
    if (now - lastFlush <= FLUSH_INTERVAL_MS) {
        return;
    }
    lastFlush = now;
    moveCounters();
}

void Tunnel::moveCounters() {
    StatisticAll& stats = *clientData->statistic;
    Guard guard(stats.lock);
    entry->up.add(upCounters);
    entry->upTotals->add(upCounters);
    entry->down.add(downCounters);
    entry->downTotals->add(downCounters);
    upCounters.clear();
    downCounters.clear();
}

} // namespace Gateway
