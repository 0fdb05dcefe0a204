// palinor-bench-echo: loopback load targets for the benchmark.
//
//   palinor-bench-echo --echo 127.0.0.1:0 [--verify 127.0.0.1:0] [--threads 4]
//
// --echo     a TCP echo server: every byte read is written back on the same connection.
// --verify   a minimal token-verification responder: every HTTP request is answered 200 with
//            {"host":"127.0.0.1","port":<echo port>,"ssl_target":false,"proto":"tcp"} and the
//            connection is closed, so the gateway is sent to the echo server above.
//
// Port 0 lets the kernel choose; once everything listens one line is printed:
//   ready echo=<port> verify=<port>
// and the process serves until it is killed (SIGTERM/SIGINT end it cleanly).
//
// Both servers are asio-based and multi-threaded (one io_context per thread) so that the
// target side is never what limits a measurement of the relay in front of it.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

tcp::endpoint parseEndpoint(std::string const& text) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) throw std::runtime_error("endpoint needs ADDR:PORT: " + text);
  std::string host = text.substr(0, colon);
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {asio::ip::make_address(host), static_cast<unsigned short>(std::stoi(text.substr(colon + 1)))};
}

class EchoSession : public std::enable_shared_from_this<EchoSession> {
 public:
  explicit EchoSession(tcp::socket s) : sock(std::move(s)), buf(65536) {}
  void start() {
    error_code ec;
    sock.set_option(tcp::no_delay(true), ec);
    doRead();
  }

 private:
  void doRead() {
    sock.async_read_some(asio::buffer(buf), [self = shared_from_this()](error_code ec, size_t n) {
      if (ec) return;
      asio::async_write(self->sock, asio::buffer(self->buf.data(), n),
                        [self](error_code wec, size_t) {
                          if (!wec) self->doRead();
                        });
    });
  }
  tcp::socket sock;
  std::vector<char> buf;
};

class VerifySession : public std::enable_shared_from_this<VerifySession> {
 public:
  VerifySession(tcp::socket s, std::string const& answer) : stream(std::move(s)) {
    res.result(http::status::ok);
    res.version(11);
    res.set(http::field::content_type, "application/json");
    res.keep_alive(false);
    res.body() = answer;
    res.prepare_payload();
  }
  void start() {
    stream.expires_after(std::chrono::seconds(30));
    http::async_read(stream, buffer, req, [self = shared_from_this()](error_code ec, size_t) {
      if (ec) return;
      http::async_write(self->stream, self->res, [self](error_code, size_t) {
        error_code ignored;
        self->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        self->stream.socket().close(ignored);
      });
    });
  }

 private:
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  http::response<http::string_body> res;
};

// Accepts on the first context and hands every socket to the contexts in turn.
class Listener {
 public:
  using Factory = std::function<void(tcp::socket)>;
  Listener(std::vector<std::unique_ptr<asio::io_context>>& pool, tcp::endpoint ep, Factory f)
      : contexts(pool), acceptor(*pool[0]), make(std::move(f)) {
    acceptor.open(ep.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen(asio::socket_base::max_listen_connections);
  }
  unsigned short port() const { return acceptor.local_endpoint().port(); }
  void doAccept() {
    auto& target = *contexts[next++ % contexts.size()];
    acceptor.async_accept(target, [this](error_code ec, tcp::socket s) {
      if (!ec) make(std::move(s));
      if (ec != asio::error::operation_aborted) doAccept();
    });
  }

 private:
  std::vector<std::unique_ptr<asio::io_context>>& contexts;
  tcp::acceptor acceptor;
  Factory make;
  size_t next = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::string echoAt = "127.0.0.1:0", verifyAt;
  unsigned threads = 4;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i], value = argv[i + 1];
    if (key == "--echo") echoAt = value;
    else if (key == "--verify") verifyAt = value;
    else if (key == "--threads") threads = std::max(1, std::atoi(value.c_str()));
    else {
      std::cerr << "unknown option " << key << "\n";
      return 1;
    }
  }
  try {
    std::vector<std::unique_ptr<asio::io_context>> pool;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> busy;
    for (unsigned i = 0; i < threads; ++i) {
      pool.push_back(std::make_unique<asio::io_context>(1));
      busy.push_back(asio::make_work_guard(*pool.back()));
    }

    Listener echo(pool, parseEndpoint(echoAt),
                  [](tcp::socket s) { std::make_shared<EchoSession>(std::move(s))->start(); });
    echo.doAccept();

    std::unique_ptr<Listener> verify;
    std::string answer = R"({"host":"127.0.0.1","port":)" + std::to_string(echo.port()) +
                         R"(,"ssl_target":false,"proto":"tcp"})";
    if (!verifyAt.empty()) {
      verify = std::make_unique<Listener>(pool, parseEndpoint(verifyAt), [answer](tcp::socket s) {
        std::make_shared<VerifySession>(std::move(s), answer)->start();
      });
      verify->doAccept();
    }

    asio::signal_set signals(*pool[0], SIGINT, SIGTERM);
    signals.async_wait([&](error_code, int) {
      for (auto& c : pool) c->stop();
    });

    std::printf("ready echo=%u verify=%u\n", echo.port(), verify ? verify->port() : 0u);
    std::fflush(stdout);

    std::vector<std::thread> workers;
    for (auto& c : pool) workers.emplace_back([ctx = c.get()] { ctx->run(); });
    for (auto& t : workers) t.join();
  } catch (std::exception const& e) {
    std::cerr << "palinor-bench-echo: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
