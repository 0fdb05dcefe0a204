#pragma once
// Free loopback TCP port for a test server.
//
//   uint16_t port = Gateway::Test::freePort();          // 127.0.0.1
//   uint16_t port6 = Gateway::Test::freePort("::1");    // IPv6 loopback
//
// The port is found by binding port 0 and reading what the kernel chose; the socket is
// closed again before returning, so another process could in theory take the port in
// between. Ports handed out by one test process are never handed out twice.
#include <cstdint>
#include <string>

namespace Gateway::Test {

uint16_t freePort(std::string const& address = "127.0.0.1");

}  // namespace Gateway::Test
