// The client stream's own end of the WebSocket, on the stream alone: a loopback connection
// accepted as the gateway accepts its clients, with a client that answers beneath the
// WebSocket layer (raw frames), so that it can keep its TCP connection open.
#include "src/stream_up_web.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Gateway {
namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

class StreamUpWebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    net::ip::tcp::acceptor acceptor(io, net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    AcceptedTcpStream accepted(io.get_executor());
    std::optional<beast::error_code> acceptedResult, connected;
    acceptor.async_accept(accepted.socket(), [&](beast::error_code ec) { acceptedResult = ec; });
    client.async_connect(acceptor.local_endpoint(), [&](beast::error_code ec) { connected = ec; });
    ASSERT_TRUE(runUntil([&] { return acceptedResult && connected; }, 5s));
    ASSERT_FALSE(*acceptedResult);
    ASSERT_FALSE(*connected);

    StreamUpWeb::PlainWs server(std::move(accepted));
    websocket::stream<beast::tcp_stream&> clientWs(client);
    std::optional<beast::error_code> serverDone, clientDone;
    server.async_accept([&](beast::error_code ec) { serverDone = ec; });
    clientWs.async_handshake("127.0.0.1", "/", [&](beast::error_code ec) { clientDone = ec; });
    ASSERT_TRUE(runUntil([&] { return serverDone && clientDone; }, 5s));
    ASSERT_FALSE(*serverDone);
    ASSERT_FALSE(*clientDone);
    stream = std::make_shared<StreamUpWeb>(std::move(server));
  }

  bool runUntil(std::function<bool()> const& done, std::chrono::milliseconds limit) {
    auto const end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
      io.restart();
      io.run_for(5ms);
    }
    return done();
  }

  // Reads exactly n raw bytes from the gateway's side ("" if they did not come in time).
  std::string readRaw(size_t n) {
    std::string out(n, '\0');
    std::optional<beast::error_code> result;
    net::async_read(client.socket(), net::buffer(out), [&](beast::error_code ec, size_t) { result = ec; });
    if (!runUntil([&] { return result.has_value(); }, 5s) || *result) return "";
    return out;
  }

  void writeRaw(std::string const& bytes) {
    beast::error_code ec;
    net::write(client.socket(), net::buffer(bytes), ec);
    ASSERT_FALSE(ec) << ec.message();
  }

  // A close frame as a client writes it (masked).
  static std::string clientClose(uint16_t code) {
    std::string out{static_cast<char>(0x88), static_cast<char>(0x82), 0x12, 0x34, 0x56, 0x78};
    out += static_cast<char>((code >> 8) ^ 0x12);
    out += static_cast<char>((code & 0xff) ^ 0x34);
    return out;
  }

  net::io_context io;
  beast::tcp_stream client{io};
  std::shared_ptr<StreamUpWeb> stream;
};

// The gateway's own close while no read of the client is pending: the client answers the close
// frame and keeps its TCP connection open; the close is done only once the client has ended
// its connection, so that the close frame is not cut short by the gateway's own close.
TEST_F(StreamUpWebTest, OwnCloseWithoutAPendingReadWaitsForTheClientsEndOfTcp) {
  std::optional<Error> closed;
  stream->asyncShutdown(false, [&](Error const& e) { closed = e; });
  std::string const frame = readRaw(4);
  ASSERT_EQ(frame, std::string("\x88\x02\x03\xe8", 4));  // 1000
  writeRaw(clientClose(1000));
  EXPECT_FALSE(runUntil([&] { return closed.has_value(); }, 1s))
      << "done before the client's end: " << closed->toString();

  client.socket().shutdown(net::socket_base::shutdown_send);
  ASSERT_TRUE(runUntil([&] { return closed.has_value(); }, 5s)) << "not done after the client's end";
  EXPECT_EQ(closed->code, ERR_OK) << closed->toString();
}

// How a teardown that ran ends, which is also how the end of a client's connection after a
// refused frame is judged: once the client has ended its TCP connection, in whatever way, no
// error; any other error is kept.
TEST(TeardownSwitchResult, ClientsEndInAnyWayIsNoErrorAndOtherErrorsAreKept) {
  struct Case {
    char const* what;
    beast::error_code ec;
    bool kept;
  } const cases[] = {
      {"end of file", net::error::eof, false},
      {"TCP end without close_notify", net::ssl::error::stream_truncated, false},
      {"connection reset", net::error::connection_reset, false},
      {"broken pipe", net::error::broken_pipe, false},
      {"not connected", net::error::not_connected, false},
      {"operation aborted", net::error::operation_aborted, true},
      {"timed out", net::error::timed_out, true},
      {"bad descriptor", net::error::bad_descriptor, true},
      {"a TLS error", beast::error_code(0x0A00010B, net::error::get_ssl_category()), true},
      {"a WebSocket error", websocket::error::closed, true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(TeardownSwitch::result(c.ec), c.kept ? c.ec : beast::error_code()) << c.ec.message();
  }
  EXPECT_EQ(TeardownSwitch::result({}), beast::error_code());
}

}  // namespace
}  // namespace Gateway
