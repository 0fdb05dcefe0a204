#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "foundation/error.h"

namespace Gateway {

class StreamInterface;

// One accepted client connection as the request handlers see it: read one request, write one
// answer, close, or turn the connection into a WebSocket. All calls and completions run on
// the connection's strand; at most one read or one write is outstanding at a time.
class HttpClientInterface {
public:
    using Request = boost::beast::http::request<boost::beast::http::string_body>;
    using Response = boost::beast::http::response<boost::beast::http::string_body>;
    using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;
    using Handler = std::function<void(Error const&)>;
    // (result, the client stream on success, the handshake response text on success)
    using StreamUpHandler = std::function<void(Error const&, std::shared_ptr<StreamInterface>, std::string const&)>;

    virtual ~HttpClientInterface() = default;

    // The connection's strand; everything else of this client is created on it.
    virtual boost::asio::any_io_executor getExecutor() = 0;
    // Reads one whole request (within the parser's limits) under one deadline.
    // ERR_TIMEOUT, ERR_READ or ERR_OK.
    virtual void asyncHttpRead(std::chrono::nanoseconds timeout, boost::beast::flat_buffer& buffer,
                               RequestParser& parser, Handler&& handler) = 0;
    // Writes the whole response under one deadline. ERR_TIMEOUT, ERR_WRITE or ERR_OK.
    virtual void asyncHttpWrite(std::chrono::nanoseconds timeout, Response& response, Handler&& handler) = 0;
    // Closes the TCP socket at once (no TLS or WebSocket closing handshake).
    virtual void close() = 0;
    // Accepts the WebSocket upgrade asked for by `request` on this connection. The idle
    // timeout 0 means none. ERR_TIMEOUT, ERR_ACCEPT (null stream) or ERR_OK with the stream.
    virtual void asyncStartStreamUp(std::chrono::nanoseconds handshakeTimeout,
                                    std::chrono::nanoseconds idleTimeout, Request& request,
                                    StreamUpHandler&& handler) = 0;
};

}  // namespace Gateway
