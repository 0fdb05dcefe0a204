#include "tests/management/raw_http.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

namespace Gateway::Test {

namespace {

namespace asio = boost::asio;

void limitWaits(asio::ip::tcp::socket& socket) {
    timeval limit{10, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

template <class Stream>
std::string talk(Stream& stream, std::string const& request) {
    // The whole request is written before any read starts.
    asio::write(stream, asio::buffer(request));
    std::string answer;
    char chunk[4096];
    for (;;) {
        boost::system::error_code ec;
        std::size_t const n = stream.read_some(asio::buffer(chunk), ec);
        // The bytes from a call that also reports an error are appended before the loop ends.
        answer.append(chunk, n);
        if (ec) {
            break;  // end of stream (a TLS peer that just closes reports "stream truncated")
        }
    }
    return answer;
}

}  // namespace

std::string rawExchange(uint16_t port, std::string const& request, std::string const& caFile) {
    asio::io_context context;
    asio::ip::tcp::endpoint const endpoint(asio::ip::make_address("127.0.0.1"), port);
    // An empty `caFile` selects plain TCP.
    if (caFile.empty()) {
        asio::ip::tcp::socket socket(context);
        socket.connect(endpoint);
        limitWaits(socket);
        return talk(socket, request);
    }
    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.load_verify_file(caFile);
    tls.set_verify_mode(asio::ssl::verify_peer);
    asio::ssl::stream<asio::ip::tcp::socket> stream(context, tls);
    // On top of the chain check, the certificate must name 127.0.0.1.
    stream.set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"));
    stream.next_layer().connect(endpoint);
    // The timeouts are set before the handshake, so they also apply to it.
    limitWaits(stream.next_layer());
    stream.handshake(asio::ssl::stream_base::client);
    return talk(stream, request);
}

}  // namespace Gateway::Test
