#include "src/tcp/tcp_client.h"

#include "tests/mainroad/test_loop.h"
#include "tests/support/free_port.h"
#include "tests/support/script_servers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certs.h"
#include "tests/support/thread_limit.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

namespace Gateway {
namespace {

using namespace std::chrono_literals;
using Test::EchoTarget;
using Test::TempDir;
using Test::TestCerts;
using Test::TestLoop;

// Connects a client and returns the result of the one callback.
template <bool SSL>
Error connect(TestLoop& loop, TcpClient<SSL>& client, std::string const& host, uint16_t port,
              std::chrono::nanoseconds timeout = 5s) {
  std::optional<Error> result;
  int calls = 0;
  client.asyncConnect(host, port, timeout, [&](Error const& e) {
    result = e;
    ++calls;
  });
  EXPECT_TRUE(loop.runUntil([&] { return result.has_value(); }));
  loop.runUntil([] { return false; }, 50ms);  // a second callback would show here
  EXPECT_EQ(calls, 1);
  return result.value_or(Error(-1));
}

// Writes text and reads the same number of bytes back through the connected stream.
template <class Stream>
std::string echo(TestLoop& loop, Stream& stream, std::string const& text) {
  std::string back(text.size(), '\0');
  bool done = false;
  boost::asio::async_write(stream, boost::asio::buffer(text), [&](auto ec, std::size_t) {
    ASSERT_FALSE(ec) << ec.message();
    boost::asio::async_read(stream, boost::asio::buffer(back), [&](auto, std::size_t) { done = true; });
  });
  EXPECT_TRUE(loop.runUntil([&] { return done; }));
  return back;
}

TEST(TcpClient, PlainConnectEchoesAndReconnectsOnTheSameObject) {
  TempDir dir;
  EchoTarget target(dir);
  TestLoop loop;
  TcpClient<false> client(loop.strand);
  ASSERT_EQ(connect(loop, client, "127.0.0.1", target.port()).code, ERR_OK);
  EXPECT_EQ(echo(loop, client.getStream(), "hello"), "hello");

  // Owners close through the stream and connect again on the same client.
  client.getStream().close();
  ASSERT_EQ(connect(loop, client, "127.0.0.1", target.port()).code, ERR_OK);
  EXPECT_EQ(echo(loop, client.getStream(), "again"), "again");
  EXPECT_TRUE(target.process().waitForLine("ACCEPT 2", 5000ms));
}

TEST(TcpClient, RefusedPortIsConnectError) {
  TestLoop loop;
  TcpClient<false> client(loop.strand);
  Error e = connect(loop, client, "127.0.0.1", Gateway::Test::freePort());
  EXPECT_EQ(e.code, ERR_CONNECT);
  EXPECT_TRUE(e.ec);
  // A failed connect leaves the object usable.
  TempDir dir;
  EchoTarget target(dir);
  EXPECT_EQ(connect(loop, client, "127.0.0.1", target.port()).code, ERR_OK);
}

TEST(TcpClient, HostWithAZeroByteIsNotCutShort) {
  TempDir dir;
  EchoTarget target(dir);
  TestLoop loop;
  TcpClient<false> client(loop.strand);
  Error e = connect(loop, client, std::string("127.0.0.1\0.evil", 15), target.port());
  EXPECT_EQ(e.code, ERR_RESOLVE) << e.toString();
  // Nothing reached the address before the zero byte.
  EXPECT_EQ(connect(loop, client, "127.0.0.1", target.port()).code, ERR_OK);
  EXPECT_TRUE(target.process().waitForLine("ACCEPT 1", 5000ms));
  loop.runUntil([] { return false; }, 300ms);
  EXPECT_EQ(target.process().count("ACCEPT"), 1u);
}

// One connect to a host name where the thread of its lookup cannot be created; 0 when the
// callback came once, later than the call, with ERR_RESOLVE for that reason.
template <bool SSL>
int connectWithoutResolverThread() {
  TestLoop loop;
  TcpClient<SSL> client(loop.strand);
  int calls = 0;
  Error result(-1);
  client.asyncConnect("localhost", 9, 5s, [&](Error const& e) {
    result = e;
    ++calls;
  });
  int const synchronous = calls;
  loop.runUntil([&] { return calls > 0; });
  loop.runUntil([] { return false; }, 50ms);  // a second callback would show here
  std::fprintf(stderr, "calls %d (%d during the call), %s\n", calls, synchronous, result.toString().c_str());
  bool const expected = calls == 1 && synchronous == 0 && result.code == ERR_RESOLVE &&
                        result.ec == boost::system::errc::resource_unavailable_try_again;
  return expected ? 0 : 1;
}

TEST(TcpClient, ResolveThatCannotStartIsResolveErrorOnce) {
  EXPECT_EQ(Gateway::Test::runWithoutThreads(connectWithoutResolverThread<false>), 0) << "plain";
  EXPECT_EQ(Gateway::Test::runWithoutThreads(connectWithoutResolverThread<true>), 0) << "TLS";
}

// A lookup holds what its callback holds (here the client itself, as a connection holds its
// owner). When the context shuts down with the lookup still running, the lookup lets go of it
// then, on the shutting-down thread, and its thread later posts nothing to the context that
// is gone.
TEST(TcpClient, ContextThatShutsDownDuringALookupReleasesWhatTheLookupHolds) {
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    std::weak_ptr<TcpClient<false>> watch;
    {
      boost::asio::io_context io;
      auto client = std::make_shared<TcpClient<false>>(io.get_executor());
      client->asyncConnect("localhost", 9, 5s, [client](Error const&) {});
      watch = client;
    }
    EXPECT_TRUE(watch.expired());
  }
  std::this_thread::sleep_for(200ms);  // the lookups end meanwhile
}

class TcpClientTls : public ::testing::Test {
 protected:
  void SetUp() override {
    certs.emplace(dir.path());
    // Outgoing TLS trusts what OpenSSL's default paths name; point them at the test CA.
    setenv("SSL_CERT_FILE", certs->caCert.c_str(), 1);
    setenv("SSL_CERT_DIR", dir.path().c_str(), 1);
  }
  void TearDown() override {
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
  }
  TempDir dir;
  std::optional<TestCerts> certs;
  TestLoop loop;
};

TEST_F(TcpClientTls, TrustedCertificateForTheHostConnects) {
  EchoTarget target(dir, {"--cert", certs->serverCert, "--key", certs->serverKey});
  for (std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    TcpClient<true> client(loop.strand);
    ASSERT_EQ(connect(loop, client, host, target.port()).code, ERR_OK);
    EXPECT_EQ(echo(loop, client.getStream(), "over tls"), "over tls");
    // A reconnect needs a fresh TLS session on the new socket.
    boost::beast::get_lowest_layer(client.getStream()).close();
    ASSERT_EQ(connect(loop, client, host, target.port()).code, ERR_OK);
    EXPECT_EQ(echo(loop, client.getStream(), "again"), "again");
  }
}

TEST_F(TcpClientTls, UncheckedPeersAreRefused) {
  // A proper server certificate from the trusted CA, but for another name only.
  auto const otherName = certs->issueServer("other", "other.example", "DNS:other.example");
  EchoTarget wrongName(dir, {"--cert", otherName.cert, "--key", otherName.key}, "wrong-name");
  // A server whose CA is not in the trust store.
  TempDir otherDir;
  TestCerts other(otherDir.path());
  EchoTarget untrusted(dir, {"--cert", other.serverCert, "--key", other.serverKey}, "untrusted");

  struct Case {
    char const* what;
    char const* host;
    uint16_t port;
  } const cases[] = {
      {"name does not match the IP literal", "127.0.0.1", wrongName.port()},
      {"name does not match the DNS name", "localhost", wrongName.port()},
      {"unknown CA", "127.0.0.1", untrusted.port()},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    TcpClient<true> client(loop.strand);
    Error e = connect(loop, client, c.host, c.port);
    EXPECT_EQ(e.code, ERR_HANDSHAKE) << e.toString();
    EXPECT_NE(e.toString().find("certificate verify failed"), std::string::npos) << e.toString();
  }
}

TEST_F(TcpClientTls, SilentServerEndsWithHandshakeErrorWhenTheTimeoutRunsOut) {
  EchoTarget silent(dir, {"--silent"});
  TcpClient<true> client(loop.strand);
  Error e = connect(loop, client, "127.0.0.1", silent.port(), 300ms);
  EXPECT_EQ(e.code, ERR_HANDSHAKE) << e.toString();
}

TEST_F(TcpClientTls, PlainServerIsHandshakeError) {
  EchoTarget plain(dir);
  TcpClient<true> client(loop.strand);
  EXPECT_EQ(connect(loop, client, "127.0.0.1", plain.port()).code, ERR_HANDSHAKE);
}

}  // namespace
}  // namespace Gateway
