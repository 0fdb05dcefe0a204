#include "src/stream_up_web.h"
#include "src/socket_peer.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/zlib/error.hpp>

#include <openssl/ssl.h>

#include <utility>

namespace Gateway {

namespace beast = boost::beast;

namespace {

// The error of a read that was ended while it waited to answer a refused frame: which rule
// the frame broke, the WebSocket layer tells only with its answer. Of the protocol-violation kind.
class RefusedBehindWriteCategory : public boost::system::error_category {
public:
    char const* name() const noexcept override { return "gateway.websocket"; }
    std::string message(int) const override {
        return "A frame of the client was refused while a write to it was held back";
    }
    bool equivalent(int, boost::system::error_condition const& condition) const noexcept override {
        return condition == beast::websocket::condition::protocol_violation;
    }
};

beast::error_code refusedBehindWriteError() {
    static RefusedBehindWriteCategory const category;
    return beast::error_code(1, category);
}

// How our end of the connection after a refused frame ended: without error once the client has
// ended its TCP connection, in whatever way.
Error clientEnd(beast::error_code const& ec) {
    beast::error_code const result = TeardownSwitch::result(ec);
    return result ? Error(ERR_READ, result) : Error(ERR_OK);
}

// The close frame (code 1007, invalid payload data) for a compressed message that does not
// inflate, as the server writes it (unmasked).
constexpr unsigned char BAD_PAYLOAD_CLOSE[] = {0x88, 0x02, 0x03, 0xef};

}  // namespace

StreamUpWeb::StreamUpWeb(PlainWs&& ws) : parkTimer(ws.get_executor()) {
    wsPlain.emplace(std::move(ws));
    wsPlain->control_callback([this](beast::websocket::frame_type kind, beast::string_view) { onControl(kind); });
    // Only the closing handshakes let the WebSocket layer wait for the client's end of TCP.
    teardownSwitch().hold();
    teardownSwitch().transfers.onStir([this] { onStir(); });
}

StreamUpWeb::StreamUpWeb(SslWs&& ws) : parkTimer(ws.get_executor()) {
    wsSsl.emplace(std::move(ws));
    wsSsl->control_callback([this](beast::websocket::frame_type kind, beast::string_view) { onControl(kind); });
    teardownSwitch().hold();
    teardownSwitch().transfers.onStir([this] { onStir(); });
}

// The TCP stream's state may outlive this object in operations that end later.
StreamUpWeb::~StreamUpWeb() { teardownSwitch().transfers.onStir(nullptr); }

void StreamUpWeb::onControl(beast::websocket::frame_type kind) {
    if (kind == beast::websocket::frame_type::close) {
        onCloseFrame();
    } else if (kind == beast::websocket::frame_type::ping) {
        pingUnanswered = true;
    }
}

bool StreamUpWeb::readParked() {
    TransferWatch const& transfers = teardownSwitch().transfers;
    return readHandler && !closeReceived && !refusedBehindWrite && !shutdownStarted && !pingUnanswered &&
           transfers.writing() && !transfers.reading();
}

void StreamUpWeb::onStir() {
    if (teardownSwitch().transfers.reading()) {
        pingUnanswered = false;  // the read has gone on
    }
    if (parkWatch || !readParked()) {
        return;
    }
    auto self = weak_from_this().lock();
    if (!self) {
        return;
    }
    parkWatch = true;
    boost::asio::post(getExecutor(), [self]() { self->doConfirmParked(); });
}

void StreamUpWeb::doConfirmParked() {
    if (!readParked()) {
        parkWatch = false;
        return;
    }
    // Still the same after a while with nothing moving: the read waits for good.
    parkStirs = teardownSwitch().transfers.stirs();
    parkTimer.expires_after(PARK_CONFIRM);
    parkTimer.async_wait([self = shared_from_this()](beast::error_code const& ec) {
        if (ec || !self->readParked()) {
            self->parkWatch = false;
            return;
        }
        if (self->teardownSwitch().transfers.stirs() != self->parkStirs) {
            self->doConfirmParked();
            return;
        }
        self->parkWatch = false;
        self->onRefusedBehindWrite();
    });
}

void StreamUpWeb::onRefusedBehindWrite() {
    refusedBehindWrite = true;
    std::exchange(readHandler, nullptr)(Error(ERR_READ, refusedBehindWriteError()), readTotal, messages);
}

boost::system::error_category const& StreamUpWeb::inflateErrors() {
    return make_error_code(beast::zlib::error::need_buffers).category();
}

bool StreamUpWeb::refusalAnswered() {
    return teardownSwitch().owed() || refusedBehindWrite || inflateFailed;
}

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
    if (closeReceived || refusedBehindWrite) {
        auto const ec = closeReceived ? beast::error_code(beast::websocket::error::closed) : refusedBehindWriteError();
        boost::asio::post(getExecutor(), [handler = std::move(handler), ec]() { handler(Error(ERR_READ, ec), 0, 0); });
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
    // The read may have stopped at once, at a frame it had already taken in.
    teardownSwitch().transfers.stir();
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
    pingUnanswered = false;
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
        if (ec.category() == inflateErrors()) {
            // The WebSocket layer fails the stream without a close frame: ours is owed.
            inflateFailed = true;
        }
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
    auto done = [self = shared_from_this(), handler = std::move(handler)](beast::error_code ec, std::size_t n) {
        if (ec == boost::asio::error::operation_aborted && self->refusalAnswered() &&
            self->tcpLayer().socket().is_open()) {
            // The WebSocket layer gave this write up as it ends the stream after a refused
            // frame: the client's side is ending, its connection has not failed.
            ec = beast::websocket::error::closed;
        }
        handler(ec || n == 0 ? Error(ERR_WRITE, ec) : Error(ERR_OK), n, n > 0 ? 1 : 0);
    };
    if (wsPlain) {
        wsPlain->async_write(data, std::move(done));
    } else {
        wsSsl->async_write(data, std::move(done));
    }
}

void StreamUpWeb::asyncShutdown(bool failure, ConnectHandler&& handler) {
    shutdownStarted = true;
    if (refusedBehindWrite && !closingEnd) {
        // The WebSocket layer's read has still to answer the refused frame (its write has
        // ended meanwhile): our end follows that answer.
        closingWaiter = [self = shared_from_this(), failure, handler = std::move(handler)](Error const&) mutable {
            self->asyncShutdown(failure, std::move(handler));
        };
        return;
    }
    if (refusedBehindWrite && !teardownSwitch().owed()) {
        // That read ended without its answer: the client's connection failed meanwhile.
        Error const result = TeardownSwitch::result(closingEnd->ec) ? *closingEnd : Error(ERR_OK);
        boost::asio::post(getExecutor(), [handler = std::move(handler), result]() { handler(result); });
        return;
    }
    if (inflateFailed) {
        // No write of ours is under way (the tunnel ends a side only once its writes have
        // ended): the close frame goes out beneath the WebSocket layer, which has given up
        // the stream.
        auto done = [self = shared_from_this(), handler = std::move(handler)](beast::error_code const& ec,
                                                                              std::size_t) mutable {
            if (ec) {
                handler(clientEnd(ec));
                return;
            }
            self->doEnd(std::move(handler));
        };
        if (wsPlain) {
            boost::asio::async_write(wsPlain->next_layer(), boost::asio::buffer(BAD_PAYLOAD_CLOSE),
                                     std::move(done));
        } else {
            boost::asio::async_write(wsSsl->next_layer(), boost::asio::buffer(BAD_PAYLOAD_CLOSE),
                                     std::move(done));
        }
        return;
    }
    if (teardownSwitch().owed()) {
        // A refused frame has been answered with the WebSocket layer's close frame: what is
        // left is our end of the connection and the wait for the client's.
        doEnd(std::move(handler));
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

void StreamUpWeb::doEnd(ConnectHandler&& handler) {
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
                handler(clientEnd(ec));
                return;
            }
            self->doDrain(std::move(handler));
        });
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
            handler(clientEnd(ec));
        });
}

void StreamUpWeb::close() {
    parkTimer.cancel();
    tcpLayer().close();
}

std::string StreamUpWeb::remoteAddress() { return peerAddress(tcpLayer().socket()); }

uint16_t StreamUpWeb::remotePort() { return peerPort(tcpLayer().socket()); }

} // namespace Gateway
