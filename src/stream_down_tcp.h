#pragma once

#include "src/stream_interface.h"
#include "src/tcp/tcp_client.h"

#include <optional>
#include <string>
#include <string_view>

namespace Gateway {

// The target side of a tunnel: an outgoing TCP or TLS connection to the host and port that the
// verification service named. Connected again on the same object for every reconnect.
// Reads and writes carry no deadline.
class StreamDownTcp : public StreamInterface {
public:
    static constexpr std::size_t READ_CHUNK = 32768;

    StreamDownTcp(boost::asio::any_io_executor executor, std::string_view host, uint16_t port,
                  bool ssl);
    ~StreamDownTcp() override;

    boost::asio::any_io_executor getExecutor() override;
    void asyncConnect(std::chrono::nanoseconds timeout, ConnectHandler&& handler) override;
    void asyncRead(boost::beast::flat_buffer& buffer, IoHandler&& handler) override;
    void asyncWrite(boost::asio::const_buffer const& data, IoHandler&& handler) override;
    void close() override;
    std::string remoteAddress() override;
    uint16_t remotePort() override;
    // TCP: the socket's sending direction is shut down. TLS: close_notify goes out without
    // waiting for the peer's, then the TCP end; later reads go on through the session until
    // the peer's close_notify or its TCP end (end of file either way), or until a TLS error.
    void asyncShutdown(bool failure, ConnectHandler&& handler) override;

private:
    boost::asio::ip::tcp::socket& socket();
    Error shutdownSend();

    boost::asio::any_io_executor executor;
    std::string host;
    uint16_t port;
    std::optional<TcpClient<false>> tcpClient;
    std::optional<TcpClient<true>> sslClient;
    bool shutDown = false;  // asyncShutdown was called on the current connection
};

} // namespace Gateway
