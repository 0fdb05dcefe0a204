/*
 * Each public call starts Beast async operations on `ws`, then pumps the private `io` through
 * `runUntil` in 20 ms slices until a completion flag is set or the time limit passes. On a
 * timeout, `abort` closes the socket and drains the handlers, so lambdas that capture locals by
 * reference finish before those locals go away. `open` must succeed before `echo`, `readUntilEnd`
 * or `close` are used.
 */
#pragma once
// A WebSocket client (plain or TLS) for the end-to-end tests, driven by its own io_context;
// every step is bounded in time.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace Gateway::Test {

namespace wsnet = boost::asio;
namespace wsbeast = boost::beast;

template <bool SSL>
class WsClient {
 public:
  using Next = std::conditional_t<SSL, wsbeast::ssl_stream<wsbeast::tcp_stream>, wsbeast::tcp_stream>;
  using Headers = std::vector<std::pair<std::string, std::string>>;

  // caFile: the CA the TLS client trusts (ignored for plain).
  explicit WsClient(std::string const& caFile = "") {
    // The context gets its CA and peer verification before `ws.emplace`, so the stream is built
    // from the finished context.
    if constexpr (SSL) {
      ctx.set_verify_mode(wsnet::ssl::verify_peer);
      ctx.load_verify_file(caFile);
      ws.emplace(io, ctx);
    } else {
      ws.emplace(io);
    }
  }
  // Aborting here runs pending handlers while the members they capture still exist.
  ~WsClient() { abort(); }

  // Connects and performs the WebSocket handshake; the error of the first failing step.
  wsbeast::error_code open(uint16_t port, std::string const& target, Headers const& headers = {}) {
    // The tcp_stream timer bounds the TCP connect and the TLS handshake to 10 s together.
    auto& tcp = wsbeast::get_lowest_layer(*ws);
    wsbeast::error_code ec = step([&](auto done) {
      tcp.expires_after(std::chrono::seconds(10));
      tcp.async_connect(wsnet::ip::tcp::endpoint(wsnet::ip::make_address("127.0.0.1"), port), done);
    });
    if (ec) return ec;
    if constexpr (SSL) {
      ec = step([&](auto done) { ws->next_layer().async_handshake(wsnet::ssl::stream_base::client, done); });
      if (ec) return ec;
    }
    // The timer is switched off so that it does not also cut off the WebSocket handshake and later
    // reads; from here on only the `step` and `runUntil` limits apply.
    tcp.expires_never();
    // `headers` is captured by value because the decorator runs later, during `async_handshake`;
    // `insert` adds a field and does not replace one of the same name.
    ws->set_option(wsbeast::websocket::stream_base::decorator([headers](wsbeast::websocket::request_type& req) {
      for (auto const& [name, value] : headers) req.insert(name, value);
    }));
    ec = step([&](auto done) { ws->async_handshake("127.0.0.1", target, done); }, std::chrono::seconds(30));
    // Every later write goes out as a binary frame.
    if (!ec) ws->binary(true);
    return ec;
  }

  uint16_t localPort() {
    wsbeast::error_code ec;
    return wsbeast::get_lowest_layer(*ws).socket().local_endpoint(ec).port();
  }

  // `received` concatenates every payload in arrival order, `messages` counts the frames read, and
  // `error` holds the error of whichever side failed last.
  struct Echo {
    std::string received;
    size_t messages = 0;
    wsbeast::error_code error;
  };

  // Sends the messages (one write in flight) while reading concurrently until as many bytes
  // came back as were sent, an error occurs or the time is up.
  Echo echo(std::vector<std::string> const& messages, std::chrono::seconds limit = std::chrono::seconds(30)) {
    Echo out;
    size_t expected = 0;
    for (auto const& m : messages) expected += m.size();
    size_t next = 0;
    bool writing = true;
    // With nothing to send, no read is started, since none would ever complete. Example: for
    // {"ab","cde"} `expected` is 5, and reading stops once 5 bytes arrive, however many frames
    // carry them.
    bool reading = expected > 0;
    wsbeast::flat_buffer buffer;
    // Each write starts only from the completion of the previous one, so one write is in flight
    // while a single read runs alongside it.
    std::function<void()> writeNext = [&] {
      if (next == messages.size()) {
        writing = false;
        return;
      }
      ws->async_write(wsnet::buffer(messages[next]), [&](wsbeast::error_code ec, size_t) {
        if (ec) {
          out.error = ec;
          writing = false;
          return;
        }
        ++next;
        writeNext();
      });
    };
    std::function<void()> readNext = [&] {
      ws->async_read(buffer, [&](wsbeast::error_code ec, size_t) {
        if (ec) {
          out.error = ec;
          reading = false;
          return;
        }
        out.received += wsbeast::buffers_to_string(buffer.data());
        ++out.messages;
        buffer.consume(buffer.size());
        // `>=` also ends the read when more bytes come back than were sent.
        if (out.received.size() >= expected) {
          reading = false;
        } else {
          readNext();
        }
      });
    };
    writeNext();
    if (reading) readNext();
    // After a timeout, `out` carries what arrived so far, and `error` holds the error of any
    // handler that ran during `abort`.
    if (!runUntil([&] { return !writing && !reading; }, limit)) {
      abort();
    }
    return out;
  }

  // Waits for the gateway to end the connection; the read error that showed it.
  wsbeast::error_code readUntilEnd(std::chrono::seconds limit = std::chrono::seconds(30)) {
    wsbeast::flat_buffer buffer;
    std::optional<wsbeast::error_code> result;
    std::function<void()> readNext = [&] {
      ws->async_read(buffer, [&](wsbeast::error_code ec, size_t) {
        if (ec) {
          result = ec;
          return;
        }
        buffer.consume(buffer.size());
        readNext();
      });
    };
    readNext();
    if (!runUntil([&] { return result.has_value(); }, limit)) abort();
    // `timed_out` is returned only when no read completed, even after `abort` drained the
    // handlers.
    return result.value_or(wsnet::error::timed_out);
  }

  wsbeast::error_code close() {
    return step([&](auto done) { ws->async_close(wsbeast::websocket::close_code::normal, done); });
  }

  // Closes the socket and lets every pending handler run before locals go away.
  void abort() {
    wsbeast::error_code ignored;
    wsbeast::get_lowest_layer(*ws).socket().close(ignored);
    // `restart` is needed because a context that ran out of work stays stopped; the 200 ms gives
    // cancelled handlers time to run.
    io.restart();
    io.run_for(std::chrono::milliseconds(200));
  }

 private:
  template <class Start>
  wsbeast::error_code step(Start start, std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::optional<wsbeast::error_code> result;
    // The handler accepts any extra completion arguments, such as a byte count or an endpoint, and
    // keeps only the error.
    start([&result](wsbeast::error_code ec, auto&&...) { result = ec; });
    if (!runUntil([&] { return result.has_value(); }, limit)) abort();
    return result.value_or(wsnet::error::timed_out);
  }

  // Before each 20 ms slice the context is restarted, and `done` is checked again afterwards, so a
  // condition met in the last slice still counts.
  bool runUntil(std::function<bool()> const& done, std::chrono::seconds limit) {
    auto const end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
      io.restart();
      io.run_for(std::chrono::milliseconds(20));
    }
    return done();
  }

  // Members are destroyed in reverse order, so `ws` goes first, while the `io` and `ctx` it uses
  // still exist.
  wsnet::io_context io;
  wsnet::ssl::context ctx{wsnet::ssl::context::tls_client};
  std::optional<wsbeast::websocket::stream<Next>> ws;
};

}  // namespace Gateway::Test
