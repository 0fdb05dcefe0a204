#pragma once

#include "foundation/error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace Gateway {

// One end of a tunnel. Every asynchronous operation calls its handler exactly once on the
// stream's executor. A caller keeps at most one read and one write outstanding at a time and
// keeps the buffer and the data alive and unchanged until the handler has run.
class StreamInterface {
public:
    using ConnectHandler = std::function<void(Gateway::Error const&)>;
    // (result, bytes, completed messages; 0 where the stream has no messages)
    using IoHandler = std::function<void(Gateway::Error const&, unsigned long, unsigned long)>;

    virtual ~StreamInterface() = default;

    virtual boost::asio::any_io_executor getExecutor() = 0;
    // (Re)connects the stream.
    virtual void asyncConnect(std::chrono::nanoseconds timeout, ConnectHandler&& handler) = 0;
    // Prepares space in the buffer and reads into it without committing: the caller commits
    // the byte count that the handler reports. A peer that has ended its sending in order ends
    // the read with ERR_READ and end of file (a target's TCP end or TLS close_notify) or the
    // WebSocket closed code (the client's close frame); it may still take what is written.
    // A client whose frame the WebSocket layer refused ends the read with that layer's error
    // once its close frame has gone out; its stream's end then only awaits the client's end
    // of TCP.
    virtual void asyncRead(boost::beast::flat_buffer& buffer, IoHandler&& handler) = 0;
    // Writes all of data.
    virtual void asyncWrite(boost::asio::const_buffer const& data, IoHandler&& handler) = 0;
    // Closes the TCP socket at once, without a TLS or WebSocket closing handshake.
    virtual void close() = 0;
    // The peer of the TCP socket, read on every call; "0.0.0.0" and 0 without a peer.
    virtual std::string remoteAddress() = 0;
    virtual uint16_t remotePort() = 0;
    // Ends the sending direction in an orderly way once everything has been written: a
    // WebSocket close frame (1000, or 1011 when `failure` says the other side failed), for a
    // target the end of the stream (TLS: close_notify, then the TCP end). No write may be
    // outstanding; a read may be, and reads go on until the peer ends too. What they bring
    // from here on is only to be thrown away. When the peer has already ended, the handler
    // runs once this stream's end is complete.
    virtual void asyncShutdown(bool failure, ConnectHandler&& handler) = 0;
};

} // namespace Gateway
