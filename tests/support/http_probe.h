#pragma once
// A small Boost.Beast HTTP client for end-to-end tests (plain TCP or TLS, loopback).
//
//   Gateway::Test::HttpProbe probe(port);                        // plain
//   Gateway::Test::HttpProbe tls(port, certs.caCert);            // TLS, server checked by the CA
//   auto r = probe.get("/info?json");                            // one request, one answer
//   EXPECT_EQ(r.response.result_int(), 200);
//   EXPECT_TRUE(r.closed);                                       // the server closed afterwards
//
//   http::request<http::string_body> req{http::verb::get, "/x", 11};
//   auto r2 = probe.send(req);                                   // any request
//   auto r3 = probe.sendRaw("GET / HTTP/1.1\r\n...");            // any bytes
//
// Every call opens a new connection, writes, reads until the server closes (each step
// bounded by the timeout given to the constructor), then parses one response from what came.
// `raw` holds every byte received, `closed` says whether the server closed the connection.
#include <chrono>
#include <cstdint>
#include <string>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace Gateway::Test {

struct HttpProbeResult {
    bool connected = false;       // TCP (and TLS) connection stood
    bool answered = false;        // a complete response was read
    bool closed = false;          // the server closed the connection (after or instead of answering)
    std::string error;            // what went wrong, for messages
    std::string raw;              // every byte received
    boost::beast::http::response<boost::beast::http::string_body> response;
};

class HttpProbe {
public:
    explicit HttpProbe(uint16_t port, std::string caFile = "", bool tls = false,
                       std::string host = "127.0.0.1",
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Builds a TLS probe when caFile is given (tls may also be forced for an unchecked server).

    HttpProbeResult get(std::string const& target, std::string const& accept = "") const;
    HttpProbeResult send(boost::beast::http::request<boost::beast::http::string_body> const& request) const;
    HttpProbeResult sendRaw(std::string const& bytes) const;

private:
    uint16_t port;
    std::string caFile;
    bool tls;
    std::string host;
    std::chrono::milliseconds timeout;
};

}  // namespace Gateway::Test
