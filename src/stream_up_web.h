#pragma once

#include "src/stream_interface.h"

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <cstddef>
#include <optional>

namespace Gateway {

// The client side of a tunnel: an accepted WebSocket turned into a byte stream. A read gathers
// payload bytes of one or more client messages (at most 32768 bytes) and reports how many
// messages it completed; a write sends the bytes as one binary message.
class StreamUpWeb : public StreamInterface {
public:
    using PlainWs = boost::beast::websocket::stream<boost::beast::tcp_stream, true>;
    using SslWs = boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>, true>;

    static constexpr std::size_t READ_CHUNK = 32768;

    explicit StreamUpWeb(PlainWs&& ws);
    explicit StreamUpWeb(SslWs&& ws);
    ~StreamUpWeb() override;

    boost::asio::any_io_executor getExecutor() override;
    // A client stream cannot connect: the handler gets ERR_CONNECT before this returns.
    void asyncConnect(std::chrono::nanoseconds timeout, ConnectHandler&& handler) override;
    // Refers to this object by plain pointer: the caller keeps it alive until the handler ran.
    void asyncRead(boost::beast::flat_buffer& buffer, IoHandler&& handler) override;
    void asyncWrite(boost::asio::const_buffer const& data, IoHandler&& handler) override;
    void close() override;
    std::string remoteAddress() override;
    uint16_t remotePort() override;
    // Starts the closing handshake; reads keep returning the client's data messages (to be
    // thrown away) until its close frame ends them.
    void asyncShutdown(bool failure, ConnectHandler&& handler) override;

private:
    // One read step into the prepared chunk, after `total` bytes were already read.
    void doReadSome(boost::asio::mutable_buffer chunk, std::size_t total, IoHandler&& handler);
    // total includes the step's own bytes.
    void onReadSome(boost::asio::mutable_buffer chunk, std::size_t total, std::size_t step,
                    boost::beast::error_code const& ec, IoHandler&& handler);
    bool messageDone() const;
    boost::beast::tcp_stream& tcpLayer();

    std::optional<PlainWs> wsPlain;
    std::optional<SslWs> wsSsl;
    std::size_t messages = 0;   // messages completed by the current read
    bool midMessage = false;    // payload of a message was read but not yet its end
};

} // namespace Gateway
