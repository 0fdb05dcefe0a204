/*
 * Sends one request per call over a fresh loopback connection and collects the reply. sendRaw
 * connects, wraps the socket in a TLS stream and handshakes when needed, then hands the stream to
 * exchange. exchange writes the bytes, reads until the server closes or time runs out, and parses
 * one response from everything received. Each call has its own io_context, so calls share nothing.
 */
#include "tests/support/http_probe.h"

#include <array>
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
    // A server that refuses an oversized request may close before the whole request was
    // written; whatever it sent back is still read below.
    asio::async_write(stream, asio::buffer(bytes), [](boost::system::error_code, size_t) {});
    // A context whose run has returned counts as stopped, so restart comes before every run here;
    // the write alone may use the whole timeout.
    io.restart();
    io.run_for(timeout);

    // Read everything until the server closes (or the time is up), then parse it.
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    std::array<char, 16384> chunk{};
    boost::system::error_code ec;
    for (;;) {
        bool done = false;
        size_t got = 0;
        stream.async_read_some(asio::buffer(chunk), [&](boost::system::error_code e, size_t n) {
            ec = e;
            got = n;
            done = true;
        });
        io.restart();
        io.run_for(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
        // A read that does not finish before the deadline is reported as a timeout, but the bytes
        // already in raw are still parsed below.
        if (!done) {
            result.error = "the server did not close within the timeout";
            break;
        }
        result.raw.append(chunk.data(), got);
        if (ec) {
            // End of stream, a reset and a TLS close without close_notify all count as the server
            // closing. Any other error is kept as a read error, and the bytes received so far are
            // still parsed.
            result.closed = ec == asio::error::eof || ec == asio::error::connection_reset ||
                            ec == asio::ssl::error::stream_truncated;
            if (!result.closed) result.error = "read: " + ec.message();
            break;
        }
    }
    if (result.raw.empty()) {
        if (result.error.empty()) result.error = "no answer";
        return;
    }
    http::response_parser<http::string_body> parser;
    parser.eager(true);
    parser.body_limit(64 * 1024 * 1024);
    beast::error_code pe;
    size_t used = 0;
    // Each put consumes a prefix of the bytes left. The loop stops on an error, on a complete
    // message, when all bytes are used, or when a put makes no progress. Bytes after the first
    // response stay in raw unparsed.
    while (!pe && !parser.is_done() && used < result.raw.size()) {
        size_t const n = parser.put(asio::buffer(result.raw.data() + used, result.raw.size() - used), pe);
        if (n == 0) break;
        used += n;
    }
    // need_more only means the buffer ran out. A body that ends at close (no length, not chunked)
    // is finished by put_eof, which is called only when the server really closed.
    if (pe == http::error::need_more) pe = {};
    if (!pe && !parser.is_done() && result.closed) parser.put_eof(pe);
    if (pe || !parser.is_done()) {
        result.error = "unparsable answer: " + (pe ? pe.message() : std::string("incomplete"));
        return;
    }
    result.answered = true;
    result.response = parser.release();
}

}  // namespace

// A CA file turns TLS on even when t is false. tls is declared after caFile, so caFile has already
// been moved in when tls reads it.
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
    // With a CA file, the server certificate must chain to it and match the host; without one, TLS
    // was forced and any certificate is accepted.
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
