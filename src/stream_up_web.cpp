#include "src/stream_up_web.h"
#include "src/socket_peer.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>

#include <openssl/ssl.h>

#include <utility>

namespace Gateway {

namespace beast = boost::beast;

StreamUpWeb::StreamUpWeb(PlainWs&& ws) {
    wsPlain.emplace(std::move(ws));
    wsPlain->control_callback([this](beast::websocket::frame_type kind, beast::string_view) {
        if (kind == beast::websocket::frame_type::close) onCloseFrame();
    });
    // Only the closing handshakes let the WebSocket layer wait for the client's end of TCP.
    teardownSwitch().hold();
}

StreamUpWeb::StreamUpWeb(SslWs&& ws) {
    wsSsl.emplace(std::move(ws));
    wsSsl->control_callback([this](beast::websocket::frame_type kind, beast::string_view) {
        if (kind == beast::websocket::frame_type::close) onCloseFrame();
    });
    teardownSwitch().hold();
}

StreamUpWeb::~StreamUpWeb() = default;

boost::asio::any_io_executor StreamUpWeb::getExecutor() {
    return wsPlain ? wsPlain->get_executor() : wsSsl->get_executor();
}

void StreamUpWeb::asyncConnect(std::chrono::nanoseconds, ConnectHandler&& handler) {
    handler(Error(ERR_CONNECT));
}

AcceptedTcpStream& StreamUpWeb::tcpLayer() {
    return wsPlain ? beast::get_lowest_layer(*wsPlain) : beast::get_lowest_layer(*wsSsl);
}

TeardownSwitch& StreamUpWeb::teardownSwitch() { return tcpLayer().rate_policy(); }

bool StreamUpWeb::messageDone() const {
    return wsPlain ? wsPlain->is_message_done() : wsSsl->is_message_done();
}

void StreamUpWeb::asyncRead(beast::flat_buffer& buffer, IoHandler&& handler) {
    if (closeReceived) {
        boost::asio::post(getExecutor(), [handler = std::move(handler)]() {
            handler(Error(ERR_READ, beast::websocket::error::closed), 0, 0);
        });
        return;
    }
    messages = 0;
    readTotal = 0;
    readHandler = std::move(handler);
    doReadSome(buffer.prepare(READ_CHUNK), 0);
}

void StreamUpWeb::doReadSome(boost::asio::mutable_buffer chunk, std::size_t total) {
    auto rest = chunk + total;
    auto done = [self = shared_from_this(), chunk, total](beast::error_code const& ec, std::size_t n) {
        self->onReadSome(chunk, total + n, n, ec);
    };
    if (wsPlain) {
        wsPlain->async_read_some(rest, std::move(done));
    } else {
        wsSsl->async_read_some(rest, std::move(done));
    }
}

void StreamUpWeb::onCloseFrame() {
    closeReceived = true;
    // The read that carries the frame answers it and waits for the client's end of TCP.
    teardownSwitch().release();
    // Called inside the WebSocket read, which goes on to answer the frame: the caller learns
    // of the client's end from its own handler invocation, not from within that read.
    if (readHandler) {
        boost::asio::post(getExecutor(), [handler = std::exchange(readHandler, nullptr), total = readTotal,
                                          count = messages]() {
            handler(Error(ERR_READ, beast::websocket::error::closed), total, count);
        });
    }
}

void StreamUpWeb::onClosingEnd(beast::error_code const& ec) {
    closingEnd = ec == beast::websocket::error::closed ? Error(ERR_OK) : Error(ERR_READ, ec);
    if (closingWaiter) {
        std::exchange(closingWaiter, nullptr)(*closingEnd);
    }
}

void StreamUpWeb::onReadSome(boost::asio::mutable_buffer chunk, std::size_t total, std::size_t step,
                             beast::error_code const& ec) {
    if (!readHandler) {
        // The caller was answered at the close frame; this read carried the closing handshake.
        onClosingEnd(ec);
        return;
    }
    readTotal = total;
    // A step that brought payload marks a message in progress; its end counts once, whichever
    // step shows it (also an empty final frame), so messages without payload never count.
    if (step > 0) {
        midMessage = true;
    }
    if (!ec && midMessage && messageDone()) {
        ++messages;
        midMessage = false;
    }
    if (ec) {
        std::exchange(readHandler, nullptr)(Error(ERR_READ, ec), total, messages);
        return;
    }
    bool more = false;
    if (total == 0) {
        // An empty message carries no bytes: keep waiting for payload.
        more = true;
    } else if (total < chunk.size()) {
        beast::error_code availableError;
        std::size_t waiting = tcpLayer().socket().available(availableError);
        more = !availableError && waiting > 0;
    }
    if (more) {
        doReadSome(chunk, total);
    } else {
        std::exchange(readHandler, nullptr)(Error(ERR_OK), total, messages);
    }
}

void StreamUpWeb::asyncWrite(boost::asio::const_buffer const& data, IoHandler&& handler) {
    auto done = [handler = std::move(handler)](beast::error_code const& ec, std::size_t n) {
        handler(ec || n == 0 ? Error(ERR_WRITE, ec) : Error(ERR_OK), n, n > 0 ? 1 : 0);
    };
    if (wsPlain) {
        wsPlain->async_write(data, std::move(done));
    } else {
        wsSsl->async_write(data, std::move(done));
    }
}

void StreamUpWeb::asyncShutdown(bool failure, ConnectHandler&& handler) {
    if (teardownSwitch().owed()) {
        // A refused frame has been answered with the WebSocket layer's close frame: what is
        // left is our end of the connection and the wait for the client's.
        teardownSwitch().release();
        if (wsPlain) {
            doDrain(std::move(handler));
            return;
        }
        // Only our close_notify goes out: the client's is not waited for, since what the
        // client still sends is thrown away unread by the TLS layer.
        SSL* native = wsSsl->next_layer().native_handle();
        SSL_set_shutdown(native, SSL_get_shutdown(native) | SSL_RECEIVED_SHUTDOWN);
        wsSsl->next_layer().async_shutdown(
            [self = shared_from_this(), handler = std::move(handler)](beast::error_code const& ec) mutable {
                if (ec) {
                    // The client may have ended already (its end is the drain's result).
                    beast::error_code const result = TeardownSwitch::result(ec);
                    handler(result ? Error(ERR_READ, result) : Error(ERR_OK));
                    return;
                }
                self->doDrain(std::move(handler));
            });
        return;
    }
    if (closeReceived) {
        // The WebSocket layer answers the client's close frame by itself.
        if (closingEnd) {
            boost::asio::post(getExecutor(), [handler = std::move(handler), result = *closingEnd]() { handler(result); });
        } else {
            closingWaiter = std::move(handler);
        }
        return;
    }
    teardownSwitch().release();
    auto const code = failure ? beast::websocket::close_code::internal_error : beast::websocket::close_code::normal;
    auto done = [handler = std::move(handler)](beast::error_code const& ec) {
        handler(ec ? Error(ERR_WRITE, ec) : Error(ERR_OK));
    };
    if (wsPlain) {
        wsPlain->async_close(code, std::move(done));
    } else {
        wsSsl->async_close(code, std::move(done));
    }
}

void StreamUpWeb::doDrain(ConnectHandler&& handler) {
    beast::error_code ignored;
    tcpLayer().socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    drainSpace.resize(READ_CHUNK);
    doDrainRead(std::move(handler));
}

void StreamUpWeb::doDrainRead(ConnectHandler&& handler) {
    tcpLayer().async_read_some(
        boost::asio::buffer(drainSpace),
        [self = shared_from_this(), handler = std::move(handler)](beast::error_code const& ec, std::size_t) mutable {
            if (!ec) {
                self->doDrainRead(std::move(handler));
                return;
            }
            beast::error_code const result = TeardownSwitch::result(ec);
            handler(result ? Error(ERR_READ, result) : Error(ERR_OK));
        });
}

void StreamUpWeb::close() { tcpLayer().close(); }

std::string StreamUpWeb::remoteAddress() { return peerAddress(tcpLayer().socket()); }

uint16_t StreamUpWeb::remotePort() { return peerPort(tcpLayer().socket()); }

} // namespace Gateway
