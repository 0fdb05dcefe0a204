#pragma once

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "foundation/printable_message.h"
#include "foundation/version.h"
#include "src/http_client_interface.h"
#include "src/stream_up_web.h"
#include "src/tcp/teardown_switch.h"

namespace Gateway {

// An accepted connection (plain TCP or TLS) of a gateway or management port.
// Its completion handlers hold a plain pointer to it: the owner (held through
// std::shared_ptr<HttpClientInterface>) keeps it alive until every handler has run.
// After asyncStartStreamUp the connection belongs to the WebSocket stream; close() then
// does nothing and getExecutor() still answers the connection's strand.
template <bool SSL>
class HttpClient : public HttpClientInterface {
public:
    using TcpStream = AcceptedTcpStream;
    using Stream = std::conditional_t<SSL, boost::beast::ssl_stream<TcpStream>, TcpStream>;
    using WsStream = boost::beast::websocket::stream<Stream, true>;

    static constexpr std::size_t kMaxMessage = 1232896;  // largest incoming WebSocket message

    explicit HttpClient(Stream&& accepted);
    ~HttpClient() override = default;

    boost::asio::any_io_executor getExecutor() override { return executor; }
    void asyncHttpRead(std::chrono::nanoseconds timeout, boost::beast::flat_buffer& buffer, RequestParser& parser,
                       Handler&& handler) override;
    void asyncHttpWrite(std::chrono::nanoseconds timeout, Response& response, Handler&& handler) override;
    void close() override;
    void asyncStartStreamUp(std::chrono::nanoseconds handshakeTimeout, std::chrono::nanoseconds idleTimeout,
                            Request& request, StreamUpHandler&& handler) override;

private:
    static Error mapResult(boost::beast::error_code const& ec, std::size_t bytes, int32_t failure);
    void setWebSocketOptions(std::chrono::nanoseconds handshakeTimeout, std::chrono::nanoseconds idleTimeout,
                             Request const& request);

    Stream stream;
    std::optional<WsStream> ws;
    std::string handshakeResponse;
    boost::asio::any_io_executor executor;  // kept: `stream` is moved into `ws` on upgrade
};

template <bool SSL>
HttpClient<SSL>::HttpClient(Stream&& accepted)
    : stream(std::move(accepted)), executor(boost::beast::get_lowest_layer(stream).get_executor()) {}

template <bool SSL>
void HttpClient<SSL>::asyncHttpRead(std::chrono::nanoseconds timeout, boost::beast::flat_buffer& buffer,
                                    RequestParser& parser, Handler&& handler) {
    boost::beast::get_lowest_layer(stream).expires_after(timeout);
    boost::beast::http::async_read(
        stream, buffer, parser,
        [this, handler = std::move(handler)](boost::beast::error_code const& ec, std::size_t n) {
            boost::beast::get_lowest_layer(stream).expires_never();
            handler(mapResult(ec, n, ERR_READ));
        });
}

template <bool SSL>
void HttpClient<SSL>::asyncHttpWrite(std::chrono::nanoseconds timeout, Response& response, Handler&& handler) {
    boost::beast::get_lowest_layer(stream).expires_after(timeout);
    boost::beast::http::async_write(
        stream, response, [this, handler = std::move(handler)](boost::beast::error_code const& ec, std::size_t n) {
            boost::beast::get_lowest_layer(stream).expires_never();
            handler(mapResult(ec, n, ERR_WRITE));
        });
}

template <bool SSL>
void HttpClient<SSL>::close() {
    if (ws) return;  // the connection belongs to the WebSocket stream now
    boost::beast::error_code ignored;
    boost::beast::get_lowest_layer(stream).socket().close(ignored);
}

template <bool SSL>
void HttpClient<SSL>::asyncStartStreamUp(std::chrono::nanoseconds handshakeTimeout,
                                         std::chrono::nanoseconds idleTimeout, Request& request,
                                         StreamUpHandler&& handler) {
    ws.reset();
    ws.emplace(std::move(stream));
    setWebSocketOptions(handshakeTimeout, idleTimeout, request);
    ws->async_accept(request, [this, handler = std::move(handler)](boost::beast::error_code const& ec) {
        if (ec == boost::beast::error::timeout) {
            handler(Error(ERR_TIMEOUT, ec), nullptr, std::string());
        } else if (ec) {
            handler(Error(ERR_ACCEPT, ec), nullptr, std::string());
        } else {
            handler(Error(ERR_OK), std::make_shared<StreamUpWeb>(std::move(*ws)), handshakeResponse);
        }
    });
}

template <bool SSL>
void HttpClient<SSL>::setWebSocketOptions(std::chrono::nanoseconds handshakeTimeout,
                                          std::chrono::nanoseconds idleTimeout, Request const& request) {
    namespace websocket = boost::beast::websocket;
    ws->binary(true);
    ws->compress(true);
    ws->read_message_max(kMaxMessage);
    // Each chunk from the target goes out as one frame: splitting it into write-buffer-sized
    // fragments costs a system call and a wake-up per fragment and changes no message.
    ws->auto_fragment(false);

    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = handshakeTimeout;
    timeouts.idle_timeout = idleTimeout.count() == 0 ? websocket::stream_base::none() : idleTimeout;
    timeouts.keep_alive_pings = true;
    ws->set_option(timeouts);

    websocket::permessage_deflate deflate;
    deflate.server_enable = true;
    deflate.client_enable = true;
    deflate.server_max_window_bits = 15;
    deflate.client_max_window_bits = 15;
    deflate.server_no_context_takeover = false;
    deflate.client_no_context_takeover = false;
    deflate.compLevel = 8;
    deflate.memLevel = 4;
    deflate.msg_size_threshold = 0;
    ws->set_option(deflate);

    // Only the first of the offered subprotocols is answered, taken as written (nothing is
    // trimmed, an empty first piece stays empty).
    std::optional<std::string> protocol;
    auto const offered = request.find(boost::beast::http::field::sec_websocket_protocol);
    if (offered != request.end()) {
        std::string const value(offered->value());
        protocol = value.substr(0, value.find(','));
    }
    ws->set_option(websocket::stream_base::decorator([this, protocol](websocket::response_type& res) {
        if (protocol) res.set(boost::beast::http::field::sec_websocket_protocol, *protocol);
        res.set(boost::beast::http::field::server, std::string("Palinor Gateway ") + kVersion);
        // Kept for the log line: the answer echoes the client's subprotocol.
        handshakeResponse = printableMessage(res, BodyText::Own);
    }));
}

template <bool SSL>
Error HttpClient<SSL>::mapResult(boost::beast::error_code const& ec, std::size_t bytes, int32_t failure) {
    if (ec == boost::beast::error::timeout) return Error(ERR_TIMEOUT, ec);
    if (ec || bytes == 0) return Error(failure, ec);
    return Error(ERR_OK);
}

}  // namespace Gateway
