/*
 * Hands out TCP ports that the kernel reports free on an address, and gives each port at most once
 * per process. bindAny binds a socket to port 0, reads back the chosen port and closes the socket.
 * freePort repeats that under a process-wide lock until it gets a port not yet in its set of ports
 * already given, and gives up after 64 tries.
 */
#include "tests/support/free_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>

namespace Gateway::Test {

namespace {

uint16_t bindAny(std::string const& address) {
  bool v6 = address.find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("freePort: socket");
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &a->sin_addr);
    len = sizeof(sockaddr_in);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("freePort: bind " + address);
  }
  ::close(fd);
  return v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
            : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

}  // namespace

uint16_t freePort(std::string const& address) {
  static std::mutex mutex;
  static std::set<uint16_t> given;
  std::lock_guard<std::mutex> lock(mutex);
  for (int i = 0; i < 64; ++i) {
    uint16_t port = bindAny(address);
    if (given.insert(port).second) return port;
  }
  throw std::runtime_error("freePort: no fresh port");
}

}  // namespace Gateway::Test
