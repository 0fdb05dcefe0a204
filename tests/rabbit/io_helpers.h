#pragma once
// Small helpers shared by the publisher tests: drive an io_context until a condition holds,
// and a blocking loopback peer (plain POSIX sockets, every wait bounded) for the far end of
// a transport.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include <boost/asio/io_context.hpp>

namespace Gateway::Test {

// Runs `io` in short slices until `done` holds or `limit` has passed; true when it holds.
inline bool runUntil(boost::asio::io_context& io, std::function<bool()> const& done,
                     std::chrono::milliseconds limit) {
  auto const end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (io.stopped()) io.restart();
    io.run_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Runs `io` until it has no work left (or `limit` has passed); true when it ran out of work.
inline bool runToEnd(boost::asio::io_context& io, std::chrono::milliseconds limit) {
  auto const end = std::chrono::steady_clock::now() + limit;
  io.restart();
  while (std::chrono::steady_clock::now() < end) {
    io.run_for(std::chrono::milliseconds(50));
    if (io.stopped()) return true;
  }
  return false;
}

// One connected socket of the peer; reads give up after the receive timeout.
class PeerSocket {
 public:
  explicit PeerSocket(int fd = -1) : fd(fd) {
    if (fd < 0) return;
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~PeerSocket() { close(); }
  PeerSocket(PeerSocket&& other) noexcept : fd(other.fd) { other.fd = -1; }
  PeerSocket& operator=(PeerSocket&& other) noexcept {
    std::swap(fd, other.fd);
    return *this;
  }

  bool valid() const { return fd >= 0; }
  int handle() const { return fd; }
  // Reads until `count` bytes arrived, the peer closed or the timeout hit.
  std::string read(size_t count) {
    std::string data;
    char buffer[4096];
    while (data.size() < count) {
      ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, count - data.size()), 0);
      if (n <= 0) break;
      data.append(buffer, static_cast<size_t>(n));
    }
    return data;
  }
  // Result of one recv: bytes (>0), 0 at end of stream, -1 on error or timeout.
  ssize_t readSome(std::string& data) {
    char buffer[4096];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) data.append(buffer, static_cast<size_t>(n));
    return n;
  }
  bool write(std::string const& data) {
    return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

 private:
  int fd;
};

// A listening socket on 127.0.0.1; accept waits at most the given time.
class LoopbackListener {
 public:
  LoopbackListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("LoopbackListener: cannot listen");
    portNumber = ntohs(a.sin_port);
  }
  ~LoopbackListener() { ::close(fd); }
  LoopbackListener(LoopbackListener const&) = delete;
  LoopbackListener& operator=(LoopbackListener const&) = delete;

  uint16_t port() const { return portNumber; }
  PeerSocket accept(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return PeerSocket();
    return PeerSocket(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
  }

 private:
  int fd = -1;
  uint16_t portNumber = 0;
};

}  // namespace Gateway::Test
