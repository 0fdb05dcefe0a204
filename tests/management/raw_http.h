#pragma once
// One raw HTTP exchange with a local port: the request bytes go out exactly as given, and
// everything the server writes until it closes the connection comes back (the management
// port closes after every answer, and its 401/406 answers carry no Content-Length).
//
//   std::string answer = rawExchange(port, "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n");
//   std::string overTls = rawExchange(port, request, certs.caCert);   // TLS, server verified
//
// Each read or write gives up after 10 s, so a silent server cannot hang the test.
#include <cstdint>
#include <string>

namespace Gateway::Test {

std::string rawExchange(uint16_t port, std::string const& request, std::string const& caFile = "");

}  // namespace Gateway::Test
