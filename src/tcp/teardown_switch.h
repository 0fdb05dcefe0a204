#pragma once

#include <cstddef>
#include <limits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/rate_policy.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "src/tcp/transfer_watch.h"

namespace Gateway {

// Rate policy of the TCP stream of an accepted connection: no limit, but a switch by which
// the owner of a WebSocket on that stream takes over the WebSocket layer's teardown (ending
// the sending direction, then waiting for the peer's end of TCP).
//
// The WebSocket layer runs that teardown inside the operation that ends the WebSocket: a
// read that answered the client's close frame, a close, and also a read that answered a
// frame it refused with its own close frame. In the last case the read reports nothing until
// the client ends its TCP connection, which a client that breaks the protocol may never do.
// While the switch is held, a teardown that the WebSocket layer starts ends at once without
// touching the connection, so that read reports its error at once; the teardown is then
// owed, and the owner does it in its own way when it ends its side (bounded by its own timer).
//
// A teardown that runs ends without error once the peer has ended its TCP connection, in
// whatever way: after a closing handshake nothing is lost by a peer that ends TCP without
// TLS close_notify or with a reset, as browsers and most clients do.
//
// Through the same policy the stream reports every start and end of its reads and writes to
// `transfers`.
class TeardownSwitch {
public:
    TransferWatch transfers;

    // From now on a teardown that the WebSocket layer starts is skipped and owed.
    void hold() { state = State::HELD; }
    // Teardowns run again: an orderly closing handshake is under way, or the owed one starts.
    void release() { state = State::RUNS; }
    // A teardown was skipped while the switch was held.
    bool owed() const { return state == State::OWED; }

    // For the teardown overloads below: true when this teardown is to be skipped (it is owed
    // from then on).
    bool skip() {
        if (state != State::HELD) {
            return false;
        }
        state = State::OWED;
        return true;
    }
    // The error with which a teardown that ran ends: none once the peer has ended its TCP
    // connection, in whatever way.
    static boost::beast::error_code result(boost::beast::error_code const& ec) {
        namespace error = boost::asio::error;
        // A shutdown of our sending direction on a connection that the peer has reset finds
        // it not connected.
        bool const peerEnded = ec == error::eof || ec == boost::asio::ssl::error::stream_truncated ||
                               ec == error::connection_reset || ec == error::broken_pipe ||
                               ec == error::not_connected;
        return peerEnded ? boost::beast::error_code() : ec;
    }

private:
    friend class boost::beast::rate_policy_access;

    static constexpr std::size_t ALL = std::numeric_limits<std::size_t>::max();
    std::size_t available_read_bytes() noexcept {
        transfers.readStarts();
        return ALL;
    }
    std::size_t available_write_bytes() noexcept {
        transfers.writeStarts();
        return ALL;
    }
    void transfer_read_bytes(std::size_t) noexcept { transfers.readEnds(); }
    void transfer_write_bytes(std::size_t) noexcept { transfers.writeEnds(); }
    void on_timer() const noexcept {}

    enum class State { RUNS, HELD, OWED };
    State state = State::RUNS;
};

// The TCP stream of accepted connections (Beast's tcp_stream with the switch above).
using AcceptedTcpStream =
    boost::beast::basic_stream<boost::asio::ip::tcp, boost::asio::any_io_executor, TeardownSwitch>;

namespace teardown_detail {

// Beast's own teardown of `stream`, ending with TeardownSwitch::result.
template <class Stream, class Handler>
void run(boost::beast::role_type role, Stream& stream, Handler&& handler) {
    boost::asio::async_compose<Handler, void(boost::beast::error_code)>(
        [&stream, role, started = false](auto& self, boost::beast::error_code const& ec = {}) mutable {
            if (!started) {
                started = true;
                // Qualified, so that Beast's own teardown runs (under TLS it comes back to the
                // overload below for the TCP layer, which then runs Beast's as well).
                boost::beast::async_teardown(role, stream, std::move(self));
                return;
            }
            self.complete(TeardownSwitch::result(ec));
        },
        handler, stream);
}

template <class Stream, class Handler>
void runOrSkip(boost::beast::role_type role, Stream& stream, Handler&& handler) {
    if (boost::beast::get_lowest_layer(stream).rate_policy().skip()) {
        auto done =
            boost::beast::bind_front_handler(std::forward<Handler>(handler), boost::beast::error_code());
        boost::asio::post(stream.get_executor(), std::move(done));
        return;
    }
    run(role, stream, std::forward<Handler>(handler));
}

}  // namespace teardown_detail

// The WebSocket layer finds these by argument-dependent lookup (its customisation point for
// the teardown of a stream type); being more specialised, they take the place of Beast's.
template <class Handler>
void async_teardown(boost::beast::role_type role, AcceptedTcpStream& stream, Handler&& handler) {
    teardown_detail::runOrSkip(role, stream, std::forward<Handler>(handler));
}

template <class Handler>
void async_teardown(boost::beast::role_type role, boost::beast::ssl_stream<AcceptedTcpStream>& stream,
                    Handler&& handler) {
    teardown_detail::runOrSkip(role, stream, std::forward<Handler>(handler));
}

}  // namespace Gateway
