#include "src/stream_down_tcp.h"
#include "src/socket_peer.h"

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>

#include <openssl/ssl.h>

namespace Gateway {

namespace beast = boost::beast;

StreamDownTcp::StreamDownTcp(boost::asio::any_io_executor executor, std::string_view host,
                             uint16_t port, bool ssl)
    : executor(std::move(executor)), host(host), port(port) {
    if (ssl) {
        sslClient.emplace(this->executor);
    } else {
        tcpClient.emplace(this->executor);
    }
}

StreamDownTcp::~StreamDownTcp() {
    sslClient.reset();
    tcpClient.reset();
}

boost::asio::any_io_executor StreamDownTcp::getExecutor() { return executor; }

void StreamDownTcp::asyncConnect(std::chrono::nanoseconds timeout, ConnectHandler&& handler) {
    shutDown = false;
    if (sslClient) {
        sslClient->asyncConnect(host, port, timeout, std::move(handler));
    } else {
        tcpClient->asyncConnect(host, port, timeout, std::move(handler));
    }
}

void StreamDownTcp::asyncRead(beast::flat_buffer& buffer, IoHandler&& handler) {
    auto space = buffer.prepare(READ_CHUNK);
    auto done = [handler = std::move(handler)](beast::error_code const& ec, std::size_t n) {
        handler(ec ? Error(ERR_READ, ec) : Error(ERR_OK), n, 0);
    };
    if (sslClient) {
        // After our close_notify the session is still read: what the peer sends comes as data
        // (the tunnel throws it away) and the peer's close_notify ends the read with end of
        // file. The peer's TCP end without a close_notify of its own is its end as well, and is
        // reported as such; any other TLS failure (bytes that are no TLS record, a fatal alert)
        // is a failure of the connection, reported as it is.
        sslClient->getStream().async_read_some(
            space, [this, done = std::move(done)](beast::error_code const& ec, std::size_t n) {
                bool const truncated = shutDown && ec == boost::asio::ssl::error::stream_truncated;
                done(truncated ? beast::error_code(boost::asio::error::eof) : ec, n);
            });
    } else {
        tcpClient->getStream().async_read_some(space, std::move(done));
    }
}

void StreamDownTcp::asyncWrite(boost::asio::const_buffer const& data, IoHandler&& handler) {
    auto done = [handler = std::move(handler)](beast::error_code const& ec, std::size_t n) {
        handler(ec ? Error(ERR_WRITE, ec) : Error(ERR_OK), n, 0);
    };
    if (sslClient) {
        boost::asio::async_write(sslClient->getStream(), data, std::move(done));
    } else {
        boost::asio::async_write(tcpClient->getStream(), data, std::move(done));
    }
}

void StreamDownTcp::close() {
    // Pending operations fail; a (re)connect still under way ends too, also while it looks up
    // the host name, so that nothing connects to the target after its side has ended.
    if (sslClient) {
        sslClient->close();
    } else {
        tcpClient->close();
    }
}

void StreamDownTcp::asyncShutdown(bool, ConnectHandler&& handler) {
    shutDown = true;
    if (!sslClient) {
        boost::asio::post(executor, [handler = std::move(handler), result = shutdownSend()]() { handler(result); });
        return;
    }
    // The shutdown only sends close_notify; the peer's (and what the peer still sends before
    // it) is for the reads that go on. asio's shutdown would wait for the peer's close_notify
    // and read it itself, beside a pending read, unless it has come: so the session is told
    // that it has come while the shutdown's first step runs, which happens before
    // async_shutdown returns (close_notify is queued, only its write is left), and is told
    // the truth right after. A session that takes the peer's close_notify as received reads
    // nothing more: the real one would be thrown away unread.
    SSL* native = sslClient->getStream().native_handle();
    int const received = SSL_get_shutdown(native) & SSL_RECEIVED_SHUTDOWN;
    SSL_set_shutdown(native, SSL_get_shutdown(native) | SSL_RECEIVED_SHUTDOWN);
    sslClient->getStream().async_shutdown([this, handler = std::move(handler)](beast::error_code const& ec) {
        handler(ec ? Error(ERR_WRITE, ec) : shutdownSend());
    });
    SSL_set_shutdown(native, (SSL_get_shutdown(native) & ~SSL_RECEIVED_SHUTDOWN) | received);
}

Error StreamDownTcp::shutdownSend() {
    beast::error_code ec;
    socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
    return ec ? Error(ERR_WRITE, ec) : Error(ERR_OK);
}

boost::asio::ip::tcp::socket& StreamDownTcp::socket() {
    if (sslClient) {
        return beast::get_lowest_layer(sslClient->getStream()).socket();
    }
    return tcpClient->getStream().socket();
}

std::string StreamDownTcp::remoteAddress() { return peerAddress(socket()); }

uint16_t StreamDownTcp::remotePort() { return peerPort(socket()); }

} // namespace Gateway
