#include "tests/support/http_probe.h"

#include <memory>
#include <optional>
#include <sstream>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

namespace Gateway::Test {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

template <class Stream>
void exchange(asio::io_context& io, Stream& stream, std::string const& bytes, HttpProbeResult& result,
              std::chrono::milliseconds timeout) {
    bool done = false;
    boost::system::error_code ec;
    asio::async_write(stream, asio::buffer(bytes), [&](boost::system::error_code e, size_t) {
        ec = e;
        done = true;
    });
    io.restart();
    io.run_for(timeout);
    // A server that refuses an oversized request may close before the whole request was
    // written; what it sent back (if anything) is still read below.
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    done = false;
    http::async_read(stream, buffer, parser, [&](boost::system::error_code e, size_t) {
        ec = e;
        done = true;
    });
    io.restart();
    io.run_for(timeout);
    if (!done) {
        result.error = "no response within the timeout";
        return;
    }
    result.raw = beast::buffers_to_string(buffer.data());
    if (ec) {
        result.error = "read: " + ec.message();
        result.closed = ec == http::error::end_of_stream || ec == asio::error::eof ||
                        ec == asio::error::connection_reset || ec == asio::ssl::error::stream_truncated;
        return;
    }
    result.answered = true;
    result.response = parser.release();
    // Does the server close now?
    char byte;
    done = false;
    stream.async_read_some(asio::buffer(&byte, 1), [&](boost::system::error_code e, size_t) {
        ec = e;
        done = true;
    });
    io.restart();
    io.run_for(timeout);
    result.closed = done && ec;
}

}  // namespace

HttpProbe::HttpProbe(uint16_t p, std::string ca, bool t, std::string h, std::chrono::milliseconds to)
    : port(p), caFile(std::move(ca)), tls(t || !caFile.empty()), host(std::move(h)), timeout(to) {}

HttpProbeResult HttpProbe::get(std::string const& target, std::string const& accept) const {
    http::request<http::string_body> request{http::verb::get, target, 11};
    request.set(http::field::host, host + ":" + std::to_string(port));
    if (!accept.empty()) request.set(http::field::accept, accept);
    return send(request);
}

HttpProbeResult HttpProbe::send(http::request<http::string_body> const& request) const {
    std::ostringstream text;
    text << request;
    return sendRaw(text.str());
}

HttpProbeResult HttpProbe::sendRaw(std::string const& bytes) const {
    HttpProbeResult result;
    asio::io_context io;
    asio::ip::tcp::endpoint const endpoint(asio::ip::make_address(host), port);
    asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect(endpoint, ec);
    if (ec) {
        result.error = "connect: " + ec.message();
        return result;
    }
    if (!tls) {
        result.connected = true;
        exchange(io, socket, bytes, result, timeout);
        return result;
    }
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    if (!caFile.empty()) {
        ctx.load_verify_file(caFile);
        ctx.set_verify_mode(asio::ssl::verify_peer);
    } else {
        ctx.set_verify_mode(asio::ssl::verify_none);
    }
    asio::ssl::stream<asio::ip::tcp::socket> stream(std::move(socket), ctx);
    if (!caFile.empty()) stream.set_verify_callback(asio::ssl::host_name_verification(host));
    bool done = false;
    stream.async_handshake(asio::ssl::stream_base::client, [&](boost::system::error_code e) {
        ec = e;
        done = true;
    });
    io.run_for(timeout);
    if (!done || ec) {
        result.error = "handshake: " + (done ? ec.message() : std::string("timeout"));
        return result;
    }
    result.connected = true;
    exchange(io, stream, bytes, result, timeout);
    return result;
}

}  // namespace Gateway::Test
