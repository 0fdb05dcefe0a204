// The AMQP transport against loopback peers that the tests play themselves: ordering of
// queued bytes, partial frames, failures, close and destruction with I/O in flight, TLS.
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "management/storage_connection_imp.h"
#include "management/tcp_connection.h"
#include "management/tcp_handler.h"
#include "tests/rabbit/io_helpers.h"
#include "tests/support/free_port.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certs.h"

using namespace std::chrono_literals;
using AMQP::ASIO_TCP::StorageConnectionImp;
using Gateway::Test::LoopbackListener;
using Gateway::Test::PeerSocket;
using Gateway::Test::runToEnd;
using Gateway::Test::runUntil;

namespace {

std::string const protocolHeader("AMQP\0\0\x09\x01", 8);

std::string plainUrl(uint16_t port) {
  return "amqp://user:pass@127.0.0.1:" + std::to_string(port) + "/";
}

// The TCP_NODELAY setting of this process's socket that `peer` is connected to (the
// transport's own socket), found by its local address; -1 when there is no such socket.
int noDelayOfPeerOf(PeerSocket const& peer) {
  sockaddr_in far{};
  socklen_t length = sizeof far;
  if (::getpeername(peer.handle(), reinterpret_cast<sockaddr*>(&far), &length) != 0) return -1;
  for (auto const& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (std::exception const&) {
      continue;
    }
    sockaddr_in local{};
    length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET ||
        local.sin_port != far.sin_port || local.sin_addr.s_addr != far.sin_addr.s_addr)
      continue;
    int value = 0;
    length = sizeof value;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &length) != 0) return -1;
    return value != 0 ? 1 : 0;
  }
  return -1;
}

// The server side of a TLS peer: a certificate the client trusts (through SSL_CERT_FILE,
// for as long as the object lives) and a server context that presents it.
class TlsPeerContext {
 public:
  TlsPeerContext() : certs(dir.path()), ctx(SSL_CTX_new(TLS_server_method())) {
    ::setenv("SSL_CERT_FILE", certs.caCert.c_str(), 1);
    loaded = ctx != nullptr &&
             SSL_CTX_use_certificate_file(ctx, certs.serverCert.c_str(), SSL_FILETYPE_PEM) == 1 &&
             SSL_CTX_use_PrivateKey_file(ctx, certs.serverKey.c_str(), SSL_FILETYPE_PEM) == 1;
  }
  ~TlsPeerContext() {
    SSL_CTX_free(ctx);
    ::unsetenv("SSL_CERT_FILE");
  }
  TlsPeerContext(TlsPeerContext const&) = delete;
  TlsPeerContext& operator=(TlsPeerContext const&) = delete;

  bool ready() const { return loaded; }
  SSL_CTX* context() const { return ctx; }

 private:
  Gateway::Test::TempDir dir;
  Gateway::Test::TestCerts certs;
  SSL_CTX* ctx;
  bool loaded = false;
};

class TransportTest : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  boost::asio::any_io_executor strand = boost::asio::make_strand(io);
  LoopbackListener listener;

  // A bare transport with recording callbacks.
  std::vector<std::string> errors;
  std::vector<std::string> seen;     // every byte run handed to the data callback
  std::atomic<size_t> seenCalls{0};  // the same count, for the peer's thread
  std::function<unsigned long(char const*, unsigned long)> consume =
      [](char const*, unsigned long n) { return n; };

  std::shared_ptr<StorageConnectionImp> startTransport(std::string const& url) {
    auto imp = std::make_shared<StorageConnectionImp>(strand, AMQP::Address(url), 5);
    imp->start([this](char const* text) { errors.emplace_back(text); },
               [this](char const* data, unsigned long size) {
                 seen.emplace_back(data, size);
                 ++seenCalls;
                 return consume(data, size);
               });
    return imp;
  }
};

TEST_F(TransportTest, BytesQueuedBeforeConnectGoOutFirstAndInOrder) {
  AMQP::TcpHandler handler;
  // Building the connection queues the protocol header; more bytes follow before connect.
  auto connection = std::make_unique<AMQP::TcpConnection>(
      strand, &handler, AMQP::Address(plainUrl(listener.port())), 5);
  connection->transport->send("one", 3);
  connection->transport->send("two", 3);
  EXPECT_FALSE(connection->transport->isConnected());

  std::string received;
  std::atomic<bool> done{false};
  PeerSocket peer;
  std::thread server([&] {
    peer = listener.accept();
    received = peer.read(protocolHeader.size() + 6);
    done = true;
  });
  EXPECT_TRUE(runUntil(
      io, [&] { return done.load(); }, 10s));
  server.join();
  EXPECT_EQ(received, protocolHeader + "onetwo");
  EXPECT_TRUE(connection->transport->isConnected());

  connection.reset();
  EXPECT_TRUE(runToEnd(io, 10s));
}

// A frame (length byte + payload) that arrives in two reads is handed over again, completed,
// with the leftovers first; nothing is lost or repeated.
TEST_F(TransportTest, SplitFrameIsHandedOverAgainUntilConsumed) {
  std::vector<std::string> frames;
  consume = [&frames](char const* data, unsigned long size) -> unsigned long {
    unsigned long used = 0;
    while (used < size && used + 1 + static_cast<unsigned char>(data[used]) <= size) {
      unsigned long length = static_cast<unsigned char>(data[used]);
      frames.emplace_back(data + used + 1, length);
      used += 1 + length;
    }
    return used;
  };
  auto imp = startTransport(plainUrl(listener.port()));

  std::atomic<bool> done{false};
  std::thread server([&] {
    PeerSocket peer = listener.accept();
    peer.write("\x05he");
    for (int i = 0; i < 500 && seenCalls < 1; ++i) std::this_thread::sleep_for(10ms);
    peer.write(
        "llo\x03"
        "abc\x02x");
    for (int i = 0; i < 500 && seenCalls < 2; ++i) std::this_thread::sleep_for(10ms);
    peer.write("y");
    for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(10ms);
  });
  EXPECT_TRUE(runUntil(
      io, [&] { return frames.size() == 3; }, 10s));
  done = true;
  server.join();

  EXPECT_EQ(frames, (std::vector<std::string>{"hello", "abc", "xy"}));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], "\x05he");
  EXPECT_EQ(seen[1],
            "\x05hello\x03"
            "abc\x02x");
  EXPECT_EQ(seen[2], "\x02xy");
  EXPECT_TRUE(errors.empty());
  imp->close();
  imp.reset();
  EXPECT_TRUE(runToEnd(io, 10s));
}

TEST_F(TransportTest, PeerClosingEndsReadLoopWithErrRead) {
  auto imp = startTransport(plainUrl(listener.port()));
  std::thread server([&] {
    PeerSocket peer = listener.accept();
    peer.write("x");
  });
  EXPECT_TRUE(runUntil(
      io, [&] { return !errors.empty(); }, 10s));
  server.join();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "ERR_READ [End of file]");
  EXPECT_EQ(seen, std::vector<std::string>{"x"});
  EXPECT_TRUE(imp->isClosed());
  imp.reset();
  EXPECT_TRUE(runToEnd(io, 10s));
  EXPECT_EQ(errors.size(), 1u);
}

TEST_F(TransportTest, FailedConnectReportsOnceAndStartsNoIo) {
  auto imp = startTransport(plainUrl(Gateway::Test::freePort()));
  imp->send("queued", 6);
  EXPECT_TRUE(runUntil(
      io, [&] { return !errors.empty(); }, 10s));
  std::weak_ptr<StorageConnectionImp> watch = imp;
  imp.reset();
  // No read or write was started, so nothing keeps the transport once its owner lets go.
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(runToEnd(io, 10s));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("ERR_CONNECT [", 0), 0u) << errors[0];
  EXPECT_TRUE(seen.empty());
}

// close from inside the data callback, twice, then a send: no further callback, nothing
// written, and the peer sees the connection end.
TEST_F(TransportTest, CloseInsideCallbackActsOnce) {
  std::shared_ptr<StorageConnectionImp> imp;
  consume = [&imp](char const*, unsigned long) -> unsigned long {
    imp->close();
    imp->close();
    imp->send("late", 4);
    return 0;
  };
  imp = startTransport(plainUrl(listener.port()));
  std::string after;
  ssize_t last = 1;
  std::thread server([&] {
    PeerSocket peer = listener.accept();
    peer.write("first");
    while (last > 0) last = peer.readSome(after);
    peer.write("second");
  });
  EXPECT_TRUE(runUntil(
      io, [&] { return !seen.empty(); }, 10s));
  server.join();
  EXPECT_TRUE(runToEnd(io, 10s));
  EXPECT_EQ(last, 0) << "the peer should see the end of the stream";
  EXPECT_EQ(after, "");
  EXPECT_EQ(seen, std::vector<std::string>{"first"});
  EXPECT_TRUE(errors.empty());
  EXPECT_TRUE(imp->isClosed());
}

// The owner goes away while the connect (name resolution) or a read is still pending: no
// callback afterwards, and the pending operations end without touching freed memory.
TEST_F(TransportTest, ConnectionDestroyedWithIoInFlight) {
  for (bool connected : {false, true}) {
    SCOPED_TRACE(connected ? "read pending" : "connect pending");
    AMQP::TcpHandler handler;
    int calls = 0;
    handler.errorCallback = [&calls](char const*) { ++calls; };
    handler.closedCallback = [&calls] { ++calls; };
    auto connection = std::make_unique<AMQP::TcpConnection>(
        strand, &handler, AMQP::Address(plainUrl(listener.port())), 5);
    std::atomic<bool> gotHeader{false}, release{false};
    std::thread server([&] {
      PeerSocket peer = listener.accept();
      gotHeader = peer.read(protocolHeader.size()) == protocolHeader;
      for (int i = 0; i < 500 && !release; ++i) std::this_thread::sleep_for(10ms);
      peer.write(std::string(7, '\x01'));  // would be a frame header for a live connection
    });
    if (connected) {
      EXPECT_TRUE(runUntil(
          io, [&] { return gotHeader.load(); }, 10s));
      EXPECT_TRUE(connection->transport->isConnected());
    }
    connection.reset();
    release = true;
    EXPECT_TRUE(runToEnd(io, 10s));
    server.join();
    EXPECT_EQ(calls, 0);
  }
}

// Each AMQP step waits for the broker's answer to a small frame, so the transport must not
// hold small writes back (Nagle): once connected, its socket has TCP_NODELAY, over TLS too.
TEST_F(TransportTest, ConnectedSocketSendsSmallWritesWithoutDelay) {
  TlsPeerContext tls;
  ASSERT_TRUE(tls.ready());
  SSL_CTX* ctx = tls.context();

  for (bool secure : {false, true}) {
    SCOPED_TRACE(secure ? "amqps" : "amqp");
    AMQP::TcpHandler handler;
    auto connection = std::make_unique<AMQP::TcpConnection>(
        strand, &handler,
        AMQP::Address(std::string(secure ? "amqps" : "amqp") + "://u:p@127.0.0.1:" +
                      std::to_string(listener.port()) + "/"),
        5);
    std::string header;
    int noDelay = -2;
    std::atomic<bool> gotHeader{false}, checked{false};
    std::thread server([&] {
      PeerSocket peer = listener.accept();
      SSL* ssl = nullptr;
      if (secure) {
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, peer.handle());
        if (SSL_accept(ssl) == 1) {
          char buffer[8];
          int n = SSL_read(ssl, buffer, sizeof buffer);
          if (n > 0) header.assign(buffer, static_cast<size_t>(n));
        }
      } else {
        header = peer.read(protocolHeader.size());
      }
      // The header arrived, so the transport has finished its connect.
      noDelay = noDelayOfPeerOf(peer);
      gotHeader = true;
      for (int i = 0; i < 500 && !checked; ++i) std::this_thread::sleep_for(10ms);
      if (ssl) SSL_free(ssl);
    });
    EXPECT_TRUE(runUntil(
        io, [&] { return gotHeader.load(); }, 10s));
    checked = true;
    server.join();
    EXPECT_EQ(header, protocolHeader);
    EXPECT_EQ(noDelay, 1);
    connection.reset();
    EXPECT_TRUE(runToEnd(io, 10s));
  }
}

// With an "amqps" address the transport speaks TLS; its close sends no close_notify.
TEST_F(TransportTest, SecureAddressUsesTlsAndClosesWithoutNotify) {
  TlsPeerContext tls;
  ASSERT_TRUE(tls.ready());
  SSL_CTX* ctx = tls.context();

  AMQP::TcpHandler handler;
  auto connection = std::make_unique<AMQP::TcpConnection>(
      strand, &handler,
      AMQP::Address("amqps://u:p@127.0.0.1:" + std::to_string(listener.port()) + "/"), 5);

  std::string header;
  int endError = -1;
  std::atomic<bool> gotHeader{false}, closed{false};
  std::thread server([&] {
    PeerSocket peer = listener.accept();
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, peer.handle());
    if (SSL_accept(ssl) == 1) {
      char buffer[64];
      int n = SSL_read(ssl, buffer, 8);
      if (n > 0) header.assign(buffer, static_cast<size_t>(n));
      gotHeader = true;
      for (int i = 0; i < 500 && !closed; ++i) std::this_thread::sleep_for(10ms);
      n = SSL_read(ssl, buffer, sizeof buffer);
      endError = SSL_get_error(ssl, n);
    }
    gotHeader = true;
    SSL_free(ssl);
  });
  EXPECT_TRUE(runUntil(
      io, [&] { return gotHeader.load(); }, 10s));
  EXPECT_EQ(header, protocolHeader);
  connection->transport->close();
  closed = true;
  server.join();
  // A close_notify would read as SSL_ERROR_ZERO_RETURN; a bare TCP close does not.
  EXPECT_NE(endError, SSL_ERROR_ZERO_RETURN);
  EXPECT_NE(endError, -1);
  connection.reset();
  EXPECT_TRUE(runToEnd(io, 10s));
}

}  // namespace
