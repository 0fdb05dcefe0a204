// How a tunnel ends, through the real gateway: the side that stays gets every byte that the
// leaving side gave, then an orderly end (end of stream towards the target, a close frame
// with a code that tells how the target ended towards the client); nothing outlives the 5 s
// drain, no descriptor is left behind, and a target that drops every connection at once is
// not reconnected in a tight loop.
#include "tests/support/child_process.h"
#include "tests/support/free_port.h"
#include "tests/support/gateway_bin.h"
#include "tests/support/http_probe.h"
#include "tests/support/lookup_shim.h"
#include "tests/support/script_servers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certs.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include <unistd.h>

namespace Gateway {
namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Test::ChildProcess;
using Test::LookupShim;
using Test::ScriptServer;
using Test::StubVerifier;
using Test::TempDir;
using Test::TestCerts;

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// What end_target.py sends in its sending modes: byte i is i % 251.
std::string pattern(size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(i % 251);
  return out;
}

// Milliseconds from `from` to `to` (readable in a failed expectation).
long long msBetween(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

std::string sha256(std::string const& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<unsigned char const*>(data.data()), data.size(), digest);
  static char const hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// The process's socket descriptors ("socket:[<inode>]"). Other descriptors are left out: only
// sockets belong to connections.
std::vector<std::string> openSockets(pid_t pid) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code linkError;
    std::string const target = std::filesystem::read_symlink(it->path(), linkError).string();
    if (target.rfind("socket:", 0) == 0) out.push_back(target);
  }
  return out;
}

std::string join(std::vector<std::string> const& items) {
  std::string out;
  for (auto const& i : items) out += i + " ";
  return out;
}

// A target of end_target.py; end(n) is its "END <n> ..." line once connection n has ended.
class EndTarget : public ScriptServer {
 public:
  EndTarget(TempDir const& dir, std::string const& mode, std::vector<std::string> extra = {})
      : ScriptServer("end_target.py", args(mode, std::move(extra)), dir.file("target-" + unique() + ".out")) {}

  struct End {
    size_t bytes = 0;
    std::string sha;
    std::string how;
  };
  std::optional<End> end(int connection, std::chrono::milliseconds wait = 15s) {
    std::string const key = "END " + std::to_string(connection) + " ";
    if (!process().waitForLine(key, wait)) return std::nullopt;
    std::string const out = process().output();
    std::string const line = out.substr(out.find(key), out.find('\n', out.find(key)) - out.find(key));
    End e;
    e.bytes = std::stoull(line.substr(line.find("bytes=") + 6));
    e.sha = line.substr(line.find("sha=") + 4, 64);
    e.how = line.substr(line.find("how=") + 4);
    return e;
  }

 private:
  static std::vector<std::string> args(std::string const& mode, std::vector<std::string> extra) {
    extra.insert(extra.begin(), {"--mode", mode});
    return extra;
  }
  static std::string unique() {
    static int counter = 0;
    return std::to_string(++counter);
  }
};

// A WebSocket client (plain or TLS) with its own io_context; every step is bounded in time.
template <bool SSL>
class EndClient {
 public:
  using Next = std::conditional_t<SSL, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

  explicit EndClient(std::string const& caFile = "") {
    if constexpr (SSL) {
      ctx.set_verify_mode(net::ssl::verify_peer);
      ctx.load_verify_file(caFile);
      ws.emplace(io, ctx);
    } else {
      ws.emplace(io);
    }
  }
  ~EndClient() { abort(); }

  // receiveBuffer: the socket's receive buffer size (0: the system's own).
  beast::error_code open(uint16_t port, std::string const& target, int receiveBuffer = 0) {
    auto& tcp = beast::get_lowest_layer(*ws);
    std::optional<beast::error_code> result;
    auto done = [&](beast::error_code ec) { result = ec; };
    if (receiveBuffer > 0) {
      beast::error_code ec;
      tcp.socket().open(net::ip::tcp::v4(), ec);
      if (!ec) tcp.socket().set_option(net::socket_base::receive_buffer_size(receiveBuffer), ec);
      if (ec) return ec;
    }
    tcp.async_connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), port), done);
    runUntil([&] { return result.has_value(); }, 10s);
    if (!result || *result) return result.value_or(net::error::timed_out);
    beast::error_code ignored;
    ownPort = tcp.socket().local_endpoint(ignored).port();
    if constexpr (SSL) {
      result.reset();
      ws->next_layer().async_handshake(net::ssl::stream_base::client, done);
      runUntil([&] { return result.has_value(); }, 10s);
      if (!result || *result) return result.value_or(net::error::timed_out);
    }
    result.reset();
    ws->async_handshake("127.0.0.1", target, done);
    runUntil([&] { return result.has_value(); }, 30s);
    if (!result || *result) return result.value_or(net::error::timed_out);
    ws->binary(true);
    return {};
  }

  // The client's own port (kept from the connect: the gateway's log names it).
  uint16_t localPort() const { return ownPort; }

  // Writes the messages one after the other; false if one did not go out (within 10 s each).
  bool send(std::vector<std::string> const& messages) {
    for (auto const& m : messages) {
      std::optional<beast::error_code> result;
      ws->async_write(net::buffer(m), [&](beast::error_code ec, size_t) { result = ec; });
      runUntil([&] { return result.has_value(); }, 10s);
      if (!result || *result) return false;
    }
    return true;
  }

  // Sends the messages, then a close frame (1000); reads and drops what arrives meanwhile.
  // The result of the closing handshake (no error once the gateway answered it and ended the
  // connection).
  beast::error_code sendThenClose(std::vector<std::string> const& messages, std::chrono::seconds limit = 30s) {
    size_t next = 0;
    std::optional<beast::error_code> readEnd;
    std::optional<beast::error_code> closed;
    beast::flat_buffer buffer;
    std::function<void()> readNext = [&] {
      ws->async_read(buffer, [&](beast::error_code ec, size_t) {
        buffer.consume(buffer.size());
        if (ec) {
          readEnd = ec;
        } else {
          readNext();
        }
      });
    };
    std::function<void()> writeNext = [&] {
      if (next == messages.size()) {
        ws->async_close(websocket::close_code::normal, [&](beast::error_code ec) { closed = ec; });
        return;
      }
      ws->async_write(net::buffer(messages[next]), [&](beast::error_code ec, size_t) {
        ++next;
        if (ec) {
          closed = ec;
        } else {
          writeNext();
        }
      });
    };
    readNext();
    writeNext();
    runUntil([&] { return readEnd.has_value() && closed.has_value(); }, limit);
    return closed.value_or(net::error::timed_out);
  }

  // A frame as a client writes it (masked unless told otherwise), final, with opcode `op`.
  static std::string clientFrame(unsigned char op, std::string const& payload, bool masked = true) {
    static unsigned char const key[4] = {0x12, 0x34, 0x56, 0x78};
    std::string out{static_cast<char>(0x80 | op), static_cast<char>((masked ? 0x80 : 0) | payload.size())};
    if (masked) out.append(reinterpret_cast<char const*>(key), 4);
    for (size_t i = 0; i < payload.size(); ++i) out += static_cast<char>(payload[i] ^ (masked ? key[i % 4] : 0));
    return out;
  }
  static std::string closePayload(uint16_t code) {
    return {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
  }

  struct Held {
    std::optional<std::chrono::steady_clock::time_point> sent;  // when the frame went out
    // Raw bytes the gateway sent after the handshake (but for any that the WebSocket layer
    // read ahead with its answer).
    std::string received;
  };

  // Sends the messages, then `frame` written beneath the WebSocket layer, and keeps the
  // connection open: it reads what arrives (raw) but never ends its TCP side. Runs until
  // done() or the limit.
  Held frameThenHold(std::vector<std::string> const& messages, std::string const& frame,
                     std::function<bool()> const& done, std::chrono::seconds limit) {
    Held out;
    size_t next = 0;
    char sink[4096];
    std::function<void()> readNext = [&] {
      ws->next_layer().async_read_some(net::buffer(sink), [&](beast::error_code ec, size_t n) {
        out.received.append(sink, n);
        if (!ec) readNext();
      });
    };
    std::function<void()> writeNext = [&] {
      if (next == messages.size()) {
        net::async_write(ws->next_layer(), net::buffer(frame), [&](beast::error_code ec, size_t) {
          if (!ec) out.sent = std::chrono::steady_clock::now();
        });
        return;
      }
      ws->async_write(net::buffer(messages[next]), [&](beast::error_code ec, size_t) {
        ++next;
        if (!ec) writeNext();
      });
    };
    readNext();
    writeNext();
    runUntil(done, limit);
    abort();
    return out;
  }

  // Writes `frame` beneath the WebSocket layer and reads nothing; when it went out.
  std::optional<std::chrono::steady_clock::time_point> writeRaw(std::string const& frame) {
    std::optional<beast::error_code> result;
    net::async_write(ws->next_layer(), net::buffer(frame), [&](beast::error_code ec, size_t) { result = ec; });
    runUntil([&] { return result.has_value(); }, 10s);
    if (!result || *result) return std::nullopt;
    return std::chrono::steady_clock::now();
  }

  // Sends the messages, then ends its TCP connection without a close frame (and on TLS
  // without close_notify). False if a message did not go out.
  bool sendThenDrop(std::vector<std::string> const& messages) {
    if (!send(messages)) return false;
    abort();
    return true;
  }

  struct Ending {
    std::string received;
    beast::error_code error;
    int code = -1;  // close code of the gateway's close frame, -1 without one
    size_t sent = 0;  // messages the client wrote in full meanwhile
  };

  // What a chatty client sends: a message of `size` bytes every `every` (one write in
  // flight), at most `count` of them.
  struct Chatter {
    size_t size = 1024;
    std::chrono::milliseconds every = 2ms;
    size_t count = SIZE_MAX;
  };

  // Reads until the gateway ends the WebSocket. With `chatty` it sends meanwhile.
  Ending readToEnd(bool chatty, std::chrono::seconds limit = 30s, Chatter chatter = {}) {
    Ending out;
    bool ended = false;
    bool writing = false;
    std::string const chunk = randomBytes(chatter.size, 5);
    net::steady_timer tick(io);
    beast::flat_buffer buffer;
    std::function<void()> readNext = [&] {
      ws->async_read(buffer, [&](beast::error_code ec, size_t) {
        out.received += beast::buffers_to_string(buffer.data());
        buffer.consume(buffer.size());
        if (ec) {
          out.error = ec;
          if (ec == websocket::error::closed) out.code = ws->reason().code;
          ended = true;
          tick.cancel();
        } else {
          readNext();
        }
      });
    };
    std::function<void()> sendNext = [&] {
      tick.expires_after(chatter.every);
      tick.async_wait([&](beast::error_code ec) {
        if (ec || ended) return;
        if (!writing && out.sent < chatter.count) {
          writing = true;
          ws->async_write(net::buffer(chunk), [&](beast::error_code writeError, size_t) {
            writing = false;
            if (!writeError) ++out.sent;
          });
        }
        sendNext();
      });
    };
    readNext();
    if (chatty) sendNext();
    runUntil([&] { return ended && !writing; }, limit);
    if (!ended) out.error = net::error::timed_out;
    // A tick that expired just before the end may still be queued; it reads this frame's
    // locals, so it has to run before they go.
    tick.cancel();
    io.restart();
    io.poll();
    return out;
  }

  // Ends as browsers do: with `gatewayFirst` it reads until the gateway's close frame and
  // answers it, otherwise it sends the messages and its own close frame and reads until the
  // gateway's answer; then it ends its TCP connection at once, without close_notify (with
  // `reset`, by a reset: SO_LINGER 0).
  Ending closeLikeABrowser(std::vector<std::string> const& messages, bool gatewayFirst, bool reset = false) {
    std::string const close = clientFrame(0x8, closePayload(1000));
    // Written beneath the WebSocket layer, which would otherwise answer or wait in its own way.
    if (!gatewayFirst && (!send(messages) || !writeRaw(close))) return {};
    int code = -1;
    ws->control_callback([&](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::close) return;
      code = ws->reason().code;
      beast::error_code ignored;
      if (gatewayFirst) net::write(ws->next_layer(), net::buffer(close), ignored);
      if (reset) beast::get_lowest_layer(*ws).socket().set_option(net::socket_base::linger(true, 0), ignored);
      beast::get_lowest_layer(*ws).socket().close(ignored);
    });
    Ending out = readToEnd(false, 15s);
    ws->control_callback();
    out.code = code;
    return out;
  }

  // ---- For clients whose frames are refused ----

  struct Pushed {
    beast::error_code writeError;  // of writing all the bytes (timed_out when it did not end)
    std::string received;          // raw bytes the gateway sent (decrypted on TLS)
    std::optional<std::chrono::steady_clock::time_point> ended;  // when the client ended TCP
  };

  // Writes `bytes` beneath the WebSocket layer in one go while reading raw, as a client does
  // that keeps sending after its frame was refused; `settle` after the write has ended it calls
  // beforeEnd() and ends its TCP connection (FIN; on TLS without close_notify).
  Pushed pushThenEnd(std::string const& bytes, std::chrono::milliseconds settle,
                     std::function<void()> const& beforeEnd) {
    Pushed out;
    std::optional<beast::error_code> written;
    char sink[4096];
    std::function<void()> readNext = [&] {
      ws->next_layer().async_read_some(net::buffer(sink), [&](beast::error_code ec, size_t n) {
        out.received.append(sink, n);
        if (!ec) readNext();
      });
    };
    readNext();
    net::async_write(ws->next_layer(), net::buffer(bytes), [&](beast::error_code ec, size_t) { written = ec; });
    auto const end = std::chrono::steady_clock::now() + 15s;
    while (!written && std::chrono::steady_clock::now() < end) {
      io.restart();
      io.run_for(5ms);
    }
    out.writeError = written.value_or(net::error::timed_out);
    auto const settled = std::chrono::steady_clock::now() + settle;
    while (std::chrono::steady_clock::now() < settled) {
      io.restart();
      io.run_for(5ms);
    }
    beforeEnd();
    out.ended = std::chrono::steady_clock::now();
    abort();
    return out;
  }

  // Offers permessage-deflate in the handshake (before open): the client's messages go out
  // compressed when the gateway takes the offer.
  void offerDeflate() {
    websocket::permessage_deflate deflate;
    deflate.client_enable = true;
    ws->set_option(deflate);
  }

  // What a client saw that read the gateway's frames (raw) all the time while it wrote bytes
  // beneath the WebSocket layer.
  struct Watching {
    beast::error_code writeError;    // of writing all the bytes (timed_out when it did not end)
    beast::error_code readEnd;       // how the gateway's sending ended (eof: in order)
    int code = -1;                   // close code of the gateway's close frame, -1 without one
    size_t data = 0;                 // payload bytes of data frames before the close frame
    bool dataInOrder = true;         // they were the target's pattern (byte i is i % 251)
    std::string unexpected;          // what broke the frame order, if anything did
  };

  // Reads the gateway's frames (raw) all the time; once `lead` payload bytes have come (or
  // 10 s have passed) it writes `bytes` beneath the WebSocket layer in one go, and once both the write and the gateway's sending have ended
  // it ends its TCP connection (FIN; on TLS without close_notify).
  Watching pushWhileReading(std::string const& bytes, size_t lead) {
    Watching out;
    std::optional<beast::error_code> written;
    std::optional<beast::error_code> readEnd;
    std::string pending;  // bytes of a frame not yet complete
    std::vector<char> sink(65536);
    // Takes every complete frame out of `pending`.
    auto takeFrames = [&] {
      for (;;) {
        if (pending.size() < 2) return;
        auto const b0 = static_cast<unsigned char>(pending[0]);
        auto const b1 = static_cast<unsigned char>(pending[1]);
        size_t header = 2;
        uint64_t len = b1 & 0x7f;
        if (len == 126) header = 4;
        if (len == 127) header = 10;
        if (pending.size() < header) return;
        if (len >= 126) {
          len = 0;
          for (size_t i = 2; i < header; ++i) len = (len << 8) | static_cast<unsigned char>(pending[i]);
        }
        if (pending.size() < header + len) return;
        std::string const payload = pending.substr(header, len);
        pending.erase(0, header + len);
        unsigned const op = b0 & 0x0f;
        if (b1 & 0x80) {
          out.unexpected += "masked frame; ";
        } else if (out.code != -1) {
          out.unexpected += "a frame after the close frame; ";
        } else if (op == 0x8) {
          out.code = payload.size() >= 2
                         ? (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1])
                         : 1005;
        } else if (op == 0x0 || op == 0x2) {
          for (char c : payload) {
            if (static_cast<unsigned char>(c) != out.data % 251) out.dataInOrder = false;
            ++out.data;
          }
        } else if (op != 0x9 && op != 0xa) {
          out.unexpected += "opcode " + std::to_string(op) + "; ";
        }
      }
    };
    std::function<void()> readNext = [&] {
      ws->next_layer().async_read_some(net::buffer(sink), [&](beast::error_code ec, size_t n) {
        pending.append(sink.data(), n);
        takeFrames();
        if (ec) {
          readEnd = ec;
        } else {
          readNext();
        }
      });
    };
    readNext();
    auto const started = std::chrono::steady_clock::now() + 10s;
    while (!readEnd && out.data < lead && std::chrono::steady_clock::now() < started) {
      io.restart();
      io.run_for(5ms);
    }
    net::async_write(ws->next_layer(), net::buffer(bytes), [&](beast::error_code ec, size_t) { written = ec; });
    auto const end = std::chrono::steady_clock::now() + 15s;
    while (!(written && readEnd) && std::chrono::steady_clock::now() < end) {
      io.restart();
      io.run_for(5ms);
    }
    out.writeError = written.value_or(net::error::timed_out);
    out.readEnd = readEnd.value_or(net::error::timed_out);
    if (!pending.empty()) out.unexpected += std::to_string(pending.size()) + " bytes of an incomplete frame; ";
    beast::error_code ignored;
    beast::get_lowest_layer(*ws).socket().shutdown(net::socket_base::shutdown_send, ignored);
    abort();
    return out;
  }

  // The header of a masked binary frame of `size` bytes (its payload follows).
  static std::string bigFrameHeader(uint64_t size) {
    std::string out{static_cast<char>(0x82), static_cast<char>(0x80 | 127)};
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((size >> shift) & 0xff);
    return out + std::string("\x12\x34\x56\x78", 4);
  }

 private:
  // Runs handlers until done() or the time is up. On time-out the connection is closed and
  // every pending handler runs before the caller's locals go away.
  bool runUntil(std::function<bool()> const& done, std::chrono::seconds limit) {
    auto const end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
      io.restart();
      io.run_for(20ms);
    }
    if (!done()) abort();
    return done();
  }

  void abort() {
    beast::error_code ignored;
    beast::get_lowest_layer(*ws).socket().close(ignored);
    io.restart();
    io.run_for(200ms);
  }

  net::io_context io;
  net::ssl::context ctx{net::ssl::context::tls_client};
  std::optional<websocket::stream<Next>> ws;
  uint16_t ownPort = 0;
};

// One gateway with three ports:
//   plain  plain WebSocket port, no reconnects
//   tls    TLS WebSocket port, no reconnects
//   storm  plain WebSocket port, reconnect 2
//   still  plain WebSocket port, pingtimeout 0 (no idle timeout)
class TunnelEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    certs.emplace(dir.path());
    stub.emplace(dir);
    bool started = false;
    for (int attempt = 0; attempt < 3 && !(started = startGateway()); ++attempt) {
    }
    ASSERT_TRUE(started) << (gateway ? gateway->output() : "");
  }

  // Starts the gateway on free ports; false when one of them could not be had.
  virtual bool startGateway() {
    gateway.reset();
    plain = Gateway::Test::freePort();
    tls = Gateway::Test::freePort();
    storm = Gateway::Test::freePort();
    still = Gateway::Test::freePort();
    std::string const url = stub->url("/verify");
    std::string const cfg =
        "gwservers:\n"
        "  - listen: \"127.0.0.1:" + std::to_string(plain) + "\"\n"
        "    checktoken: {url: \"" + url + "\"}\n"
        "  - listen: \"127.0.0.1:" + std::to_string(tls) + "\"\n"
        "    ssl: {key: \"" + certs->serverKey + "\", cert: \"" + certs->serverCert + "\"}\n"
        "    checktoken: {url: \"" + url + "\"}\n"
        "  - listen: \"127.0.0.1:" + std::to_string(storm) + "\"\n"
        "    checktoken: {url: \"" + url + "\"}\n"
        "    tcp_downstream: {reconnect: 2}\n"
        "  - listen: \"127.0.0.1:" + std::to_string(still) + "\"\n"
        "    checktoken: {url: \"" + url + "\"}\n"
        "    websocket: {pingtimeout: 0}\n"
        "loglevel: {info: true, debug: false}\n";
    gateway.emplace(Gateway::Test::gatewayBin, std::vector<std::string>{"-c", dir.write("gw.yaml", cfg)},
                    dir.file("gw.log"), std::map<std::string, std::string>{{"SSL_CERT_FILE", certs->caCert}});
    for (int i = 0; i < 200 && gateway->count("Listening ") < 4; ++i) std::this_thread::sleep_for(50ms);
    return gateway->count("Listening Error") == 0 && gateway->count("Listening on") == 4;
  }

  void TearDown() override {
    if (gateway) {
      std::string const out = gateway->output();
      EXPECT_EQ(out.find("AddressSanitizer"), std::string::npos) << out;
      EXPECT_EQ(out.find("runtime error"), std::string::npos) << out;
    }
  }

  std::string log() const { return gateway->output(); }

  // Waits for the CLOSE line of the tunnel whose client used localPort; returns it ("" if none).
  std::string closeLine(uint16_t localPort, std::chrono::milliseconds wait = 15s) {
    std::string const key = "CLOSE up[127.0.0.1:" + std::to_string(localPort) + "]";
    if (!gateway->waitForLine(key, wait)) return "";
    std::string const out = log();
    auto const at = out.find(key);
    return out.substr(at, out.find('\n', at) - at);
  }

  // The log lines of the tunnel whose client used localPort (those with the session id of its
  // OPEN line).
  std::vector<std::string> tunnelLines(uint16_t localPort) const {
    std::string const out = log();
    auto const open = out.find(", OPEN up[127.0.0.1:" + std::to_string(localPort) + "]");
    if (open == std::string::npos) return {};
    auto const sid = out.rfind("SID ", open);
    std::string const key = out.substr(sid, open - sid) + ",";
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      if (line.find(key) != std::string::npos) lines.push_back(line);
    }
    return lines;
  }

  static std::vector<std::string> linesWith(std::vector<std::string> const& lines, std::string const& text) {
    std::vector<std::string> out;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(out),
                 [&](std::string const& l) { return l.find(text) != std::string::npos; });
    return out;
  }

  // What follows when the client sends the messages, then `frame` beneath the WebSocket layer,
  // and keeps its connection open: when the frame went out, when the target's first
  // connection ended, when the tunnel was released (each unset when it did not happen within
  // 20 s), and the raw bytes the client got.
  struct Watched {
    std::optional<std::chrono::steady_clock::time_point> sent, targetEnded, released;
    std::string received;
  };
  template <class Client>
  Watched frameAndWatch(Client& client, EndTarget& target, std::vector<std::string> const& messages,
                        std::string const& frame) {
    std::string const key = "CLOSE up[127.0.0.1:" + std::to_string(client.localPort()) + "]";
    Watched out;
    auto held = client.frameThenHold(
        messages, frame,
        [&] {
          auto const now = std::chrono::steady_clock::now();
          if (!out.targetEnded && target.process().count("END 1 ") > 0) out.targetEnded = now;
          if (!out.released && gateway->count(key) > 0) out.released = now;
          return out.targetEnded && out.released;
        },
        20s);
    out.sent = held.sent;
    out.received = std::move(held.received);
    return out;
  }

  // The target's first connection got exactly `sent`, then the gateway's end of stream.
  static void expectFirstEnd(EndTarget& target, std::string const& sent) {
    auto const end = target.end(1, 0ms);
    ASSERT_TRUE(end) << target.process().output();
    EXPECT_EQ(end->bytes, sent.size());
    EXPECT_EQ(end->sha, sha256(sent));
    EXPECT_EQ(end->how, "eof");
  }

  static std::string targetPath(EndTarget const& target, bool ssl) {
    return "/end?port=" + std::to_string(target.port()) + "&ssl=" + (ssl ? "1" : "0");
  }

  // f(client) with a new client of the kind asked for (TLS when ssl).
  template <class F>
  void withClient(bool ssl, F const& f) {
    if (ssl) {
      EndClient<true> client(certs->caCert);
      f(client);
    } else {
      EndClient<false> client;
      f(client);
    }
  }

  // run(client, c) for each case, with a new client of its kind (TLS when c.ssl).
  template <class Case, size_t N, class Run>
  void withEachClient(Case const (&cases)[N], Run const& run) {
    for (auto const& c : cases) {
      SCOPED_TRACE(c.what);
      withClient(c.ssl, [&](auto& client) { run(client, c); });
    }
  }

  // run(client, c, target) for every case at once, each with a new client of its kind and a
  // target of its own that only reads, so that cases which wait for a bound wait together.
  template <class Case, size_t N, class Run>
  void sideBySideOnReadingTargets(Case const (&cases)[N], Run const& run) {
    std::vector<std::unique_ptr<EndTarget>> targets;
    for (size_t i = 0; i < N; ++i) {
      targets.push_back(std::make_unique<EndTarget>(dir, "pour", std::vector<std::string>{"--size", "0"}));
    }
    std::vector<std::thread> clients;
    for (size_t i = 0; i < N; ++i) {
      clients.emplace_back([&, i] {
        SCOPED_TRACE(cases[i].what);
        withClient(cases[i].ssl, [&](auto& client) { run(client, cases[i], *targets[i]); });
      });
    }
    for (auto& t : clients) t.join();
  }

  template <bool SSL>
  void chattyTargetGetsEverything(uint16_t port, bool sslTarget);

  TempDir dir;
  std::optional<TestCerts> certs;
  std::optional<StubVerifier> stub;
  std::optional<ChildProcess> gateway;
  uint16_t plain = 0, tls = 0, storm = 0, still = 0;
};

// The client sends 1 MiB as 32 KiB messages and closes while the target keeps talking and
// reads slowly: the target still reads all of it, then its end of stream.
template <bool SSL>
void TunnelEnd::chattyTargetGetsEverything(uint16_t port, bool sslTarget) {
  std::vector<std::string> extra;
  if (sslTarget) extra = {"--cert", certs->serverCert, "--key", certs->serverKey};
  EndTarget target(dir, "chatty", extra);
  EndClient<SSL> client(certs->caCert);
  ASSERT_FALSE(client.open(port, targetPath(target, sslTarget)));
  std::vector<std::string> messages;
  std::string sent;
  for (unsigned i = 0; i < 32; ++i) {
    messages.push_back(randomBytes(32 * 1024, 40 + i));
    sent += messages.back();
  }
  EXPECT_FALSE(client.sendThenClose(messages));

  auto end = target.end(1);
  ASSERT_TRUE(end) << target.process().output();
  EXPECT_EQ(end->bytes, sent.size());
  EXPECT_EQ(end->sha, sha256(sent));
  EXPECT_EQ(end->how, "eof");
  std::string const line = closeLine(client.localPort());
  EXPECT_NE(line.find("webUp[1048576/"), std::string::npos) << log();
  EXPECT_NE(line.find("/1048576], total"), std::string::npos) << line;
}

TEST_F(TunnelEnd, ChattyTargetGetsEveryByteAndAnOrderlyEndAfterTheClientCloses) {
  {
    SCOPED_TRACE("ws client, TCP target");
    chattyTargetGetsEverything<false>(plain, false);
  }
  {
    SCOPED_TRACE("wss client, TLS target");
    chattyTargetGetsEverything<true>(tls, true);
  }
}

// The target sends 1 MiB and shuts down its sending side while the client keeps sending:
// the client still gets all of it, then a close frame 1000.
TEST_F(TunnelEnd, ClientThatKeepsSendingGetsEveryByteAfterTheTargetsHalfClose) {
  EndTarget target(dir, "halfclose", {"--size", "1048576"});
  EndClient<false> client;
  ASSERT_FALSE(client.open(plain, targetPath(target, false)));
  auto ending = client.readToEnd(true);
  EXPECT_EQ(ending.error, websocket::error::closed) << ending.error.message();
  EXPECT_EQ(ending.code, 1000);
  ASSERT_EQ(ending.received.size(), 1048576u);
  EXPECT_TRUE(ending.received == pattern(1048576)) << "bytes differ";
  std::string const line = closeLine(client.localPort());
  EXPECT_NE(line.find("/1048576] tcpDown[1048576/"), std::string::npos) << log();
}

// The close frame tells the client how the target ended: 1000 for its end of stream, 1011
// for a reset; the bytes before the end arrive either way.
TEST_F(TunnelEnd, CloseCodeTellsTheClientHowTheTargetEnded) {
  struct Case {
    std::string mode;
    int code;
  } const cases[] = {{"close", 1000}, {"reset", 1011}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.mode);
    EndTarget target(dir, c.mode, {"--size", "1000"});
    EndClient<false> client;
    ASSERT_FALSE(client.open(plain, targetPath(target, false)));
    auto ending = client.readToEnd(false);
    EXPECT_EQ(ending.error, websocket::error::closed) << ending.error.message();
    EXPECT_EQ(ending.code, c.code);
    EXPECT_TRUE(ending.received == pattern(1000)) << ending.received.size();
    EXPECT_NE(closeLine(client.localPort()).find("/1000] tcpDown[1000/"), std::string::npos) << log();
  }
}

// How many bytes a loopback connection whose reader reads nothing takes before its writer
// has to wait: about the room that a target that does not read leaves the gateway.
size_t loopbackRoom() {
  net::io_context io;
  net::ip::tcp::acceptor acceptor(io, net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  net::ip::tcp::socket writer(io), reader(io);
  writer.connect(acceptor.local_endpoint());
  acceptor.accept(reader);
  writer.non_blocking(true);
  std::string const chunk(32768, 'x');
  size_t total = 0;
  for (int idle = 0; idle < 3 && total < (64u << 20);) {
    beast::error_code ec;
    total += writer.write_some(net::buffer(chunk), ec);
    if (ec == net::error::would_block) {
      ++idle;
      std::this_thread::sleep_for(50ms);
    } else if (ec) {
      break;
    } else {
      idle = 0;
    }
  }
  return total;
}

// The client closes while the gateway still has to write its last bytes to a target that
// reads nothing; the target then ends its sending side and reads. It still gets every byte,
// then the gateway's end. Whether the last write is still waiting when the target half-closes
// depends on how much the connection holds, so clients of several sizes around that room run
// at once; every client whose closing handshake ended before the target's half-close is checked.
TEST_F(TunnelEnd, TargetThatHalfClosesWhileItsSideDrainsStillGetsEveryByte) {
  struct Case {
    char const* what;
    uint16_t port;
    bool ssl;
  } const cases[] = {{"ws client, TCP target", plain, false}, {"wss client, TLS target", tls, true}};
  size_t const room = loopbackRoom();
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> extra{"--delay", "3"};
    if (c.ssl) extra.insert(extra.end(), {"--cert", certs->serverCert, "--key", certs->serverKey});
    EndTarget target(dir, "silenthalf", extra);
    constexpr int CLIENTS = 32;
    std::vector<std::string> payloads(CLIENTS);
    std::vector<bool> checked(CLIENTS, false);
    std::vector<std::thread> clients;
    for (int i = 0; i < CLIENTS; ++i) {
      payloads[i] = randomBytes(room - (CLIENTS + 3 - i) * 16000, 300 + i);
      clients.emplace_back([&, i] {
        std::vector<std::string> messages;
        std::string const& all = payloads[i];
        size_t const tail = all.size() - 32000;
        for (size_t at = 0; at < tail; at += 32 * 1024) messages.push_back(all.substr(at, std::min<size_t>(32 * 1024, tail - at)));
        messages.push_back(all.substr(tail));
        auto run = [&](auto& client) {
          if (client.open(c.port, targetPath(target, c.ssl))) return;
          auto const start = std::chrono::steady_clock::now();
          checked[i] = !client.sendThenClose(messages, 10s) && std::chrono::steady_clock::now() - start < 2s;
        };
        if (c.ssl) {
          EndClient<true> client(certs->caCert);
          run(client);
        } else {
          EndClient<false> client;
          run(client);
        }
      });
    }
    for (auto& t : clients) t.join();
    ASSERT_GT(std::count(checked.begin(), checked.end(), true), 0) << "no client closed before the half-close";
    for (int n = 1; n <= CLIENTS; ++n) ASSERT_TRUE(target.end(n)) << target.process().output();
    std::string const out = target.process().output();
    for (int i = 0; i < CLIENTS; ++i) {
      if (!checked[i]) continue;
      std::string const line = "bytes=" + std::to_string(payloads[i].size()) + " sha=" + sha256(payloads[i]) + " how=eof";
      EXPECT_NE(out.find(line), std::string::npos) << "client " << i << " sent " << payloads[i].size() << "\n" << out;
    }
  }
}

// A client that sends its close frame and keeps its TCP connection open has ended: the target
// gets every byte and its end at once, the tunnel is released within the 5 s bound, and the
// orderly close is not logged as a failure; with and without the idle timeout. The client is
// read once more after its close frame at most. A write to the client that the WebSocket layer
// holds back behind its answer to the close frame can never go out; it ends when the bound
// closes the tunnel, whether one was under way or not.
TEST_F(TunnelEnd, CloseFrameEndsTheClientEvenWhileItKeepsItsConnectionOpen) {
  struct Case {
    char const* what;
    uint16_t port;
  } const cases[] = {{"pingtimeout 30", plain}, {"pingtimeout 0", still}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    EndTarget target(dir, "chatty");
    EndClient<false> client;
    ASSERT_FALSE(client.open(c.port, targetPath(target, false)));
    std::string const payload = randomBytes(300000, 91);
    auto const w = frameAndWatch(client, target, {payload.substr(0, 150000), payload.substr(150000)},
                                 EndClient<false>::clientFrame(0x8, EndClient<false>::closePayload(1000)));
    ASSERT_TRUE(w.sent);
    ASSERT_TRUE(w.targetEnded) << log();
    ASSERT_TRUE(w.released) << log();
    EXPECT_LT(msBetween(*w.sent, *w.targetEnded), 3000);
    EXPECT_LT(msBetween(*w.sent, *w.released), 10000);
    expectFirstEnd(target, payload);
    auto const lines = tunnelLines(client.localPort());
    EXPECT_EQ(linesWith(lines, "recv_webUp[").size(), 1u);
    for (char const* failure : {"Bad file descriptor", "shutdown_", "ERR_TIMEOUT"}) {
      EXPECT_TRUE(linesWith(lines, failure).empty()) << failure << "\n" << log();
    }
    for (auto const& line : linesWith(lines, "Operation canceled")) {
      EXPECT_NE(line.find("send_webUp[ERR_WRITE [Operation canceled]], st[2]"), std::string::npos) << line;
    }
  }
}

// A client that sends data, then a frame that the WebSocket layer refuses, and keeps its TCP
// connection open has ended as at its close frame: it gets the gateway's close frame (1002),
// the target gets every byte and its end at once, and the tunnel is released within the 5 s
// bound, even without an idle timeout. The client's error is logged once, in the WebSocket
// layer's words, and its connection's end is no shutdown failure.
TEST_F(TunnelEnd, RefusedFrameEndsTheClientAtOnceEvenWhileItKeepsItsConnectionOpen) {
  using Plain = EndClient<false>;
  struct Case {
    char const* what;
    bool ssl;
    std::string frame;
    char const* logged;
  } const cases[] = {
      {"reserved opcode", false, Plain::clientFrame(0x3, ""), "illegal opcode"},
      {"close code 1005", false, Plain::clientFrame(0x8, Plain::closePayload(1005)), "reason code was invalid"},
      {"close code 999", false, Plain::clientFrame(0x8, Plain::closePayload(999)), "reason code was invalid"},
      {"close payload of one byte", false, Plain::clientFrame(0x8, "\x03"), "payload size was invalid"},
      {"unmasked frame", false, Plain::clientFrame(0x2, "x", false), "frame was unmasked"},
      {"wss, reserved opcode", true, Plain::clientFrame(0x3, ""), "illegal opcode"},
  };
  std::string const payload = randomBytes(5000, 17);
  auto run = [&](auto& client, Case const& c, EndTarget& target) {
    ASSERT_FALSE(client.open(c.ssl ? tls : still, targetPath(target, false)));
    auto const w = frameAndWatch(client, target, {payload}, c.frame);
    ASSERT_TRUE(w.sent);
    ASSERT_TRUE(w.targetEnded) << "the target got no end";
    ASSERT_TRUE(w.released) << "no CLOSE line";
    EXPECT_LT(msBetween(*w.sent, *w.targetEnded), 2000);
    EXPECT_LT(msBetween(*w.sent, *w.released), 8000);
    expectFirstEnd(target, payload);
    EXPECT_EQ(w.received, Plain::clientFrame(0x8, Plain::closePayload(1002), false));
    auto const lines = tunnelLines(client.localPort());
    auto const reads = linesWith(lines, "recv_webUp[");
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_NE(reads[0].find(c.logged), std::string::npos) << reads[0];
    EXPECT_TRUE(linesWith(lines, "shutdown_").empty());
  };
  // Each case waits for its bound: they run side by side.
  sideBySideOnReadingTargets(cases, run);
  if (HasFailure()) ADD_FAILURE() << log();
}

// Clients that end their TCP connection, after the closing handshake or without one, as
// browsers and most clients do: a TLS client without close_notify, whichever side sent the
// first close frame, a client that ends with a reset after the closing handshake (SO_LINGER 0)
// and a client that drops its connection without a close frame. The
// target gets every byte and its end; the client's end is no shutdown failure, and a dropped
// client is reported once, by its read.
TEST_F(TunnelEnd, ClientsEndOfItsConnectionIsNoShutdownFailure) {
  enum How { CLIENT_CLOSES, GATEWAY_CLOSES, DROPS };
  struct Case {
    char const* what;
    bool ssl;
    How how;
    bool reset = false;  // the client's TCP end is a reset
  } const cases[] = {
      {"ws, client's close frame answered, then its TCP end", false, CLIENT_CLOSES},
      {"wss, client's close frame answered, then its TCP end without close_notify", true, CLIENT_CLOSES},
      {"ws, gateway's close frame answered, then the client's TCP end", false, GATEWAY_CLOSES},
      {"wss, gateway's close frame answered, then the client's TCP end without close_notify", true, GATEWAY_CLOSES},
      {"ws, client's close frame answered, then a reset", false, CLIENT_CLOSES, true},
      {"wss, client's close frame answered, then a reset", true, CLIENT_CLOSES, true},
      {"ws, gateway's close frame answered, then the client's reset", false, GATEWAY_CLOSES, true},
      {"wss, gateway's close frame answered, then the client's reset", true, GATEWAY_CLOSES, true},
      {"ws, TCP end without a close frame", false, DROPS},
      {"wss, TCP end without a close frame or close_notify", true, DROPS},
  };
  std::string const payload = randomBytes(5000, 23);
  auto run = [&](auto& client, Case const& c) {
    // The gateway closes first after a target that sends 1000 bytes and ends; otherwise the
    // target only reads.
    bool const talks = c.how == GATEWAY_CLOSES;
    EndTarget target(dir, talks ? "close" : "pour", {"--size", talks ? "1000" : "0"});
    ASSERT_FALSE(client.open(c.ssl ? tls : plain, targetPath(target, false)));
    if (c.how == DROPS) {
      ASSERT_TRUE(client.sendThenDrop({payload}));
    } else {
      auto const ending = client.closeLikeABrowser({payload}, c.how == GATEWAY_CLOSES, c.reset);
      EXPECT_EQ(ending.code, 1000) << ending.error.message();
      if (c.how == GATEWAY_CLOSES) {
        EXPECT_TRUE(ending.received == pattern(1000)) << ending.received.size();
      }
    }
    ASSERT_TRUE(target.end(1)) << target.process().output();
    if (c.how != GATEWAY_CLOSES) expectFirstEnd(target, payload);
    ASSERT_FALSE(closeLine(client.localPort()).empty()) << log();
    auto const lines = tunnelLines(client.localPort());
    EXPECT_TRUE(linesWith(lines, "shutdown_").empty()) << log();
    if (c.how == DROPS) {
      EXPECT_EQ(linesWith(lines, "recv_webUp[").size(), 1u) << log();
    }
  };
  withEachClient(cases, run);
}

// A client with a small receive buffer stops reading while the target pours a large stream,
// so that a write to it is held back, and then sends its close frame (no idle timeout on the
// port): the target gets its end at once, while that write is still held back. When the client
// reads again, it gets a prefix of what the target sent, and the tunnel ends within the bound.
TEST_F(TunnelEnd, CloseFrameWhileAWriteToTheClientIsHeldBackEndsTheTargetAtOnce) {
  constexpr size_t POURED = 32u << 20;
  EndTarget target(dir, "pour", {"--size", std::to_string(POURED)});
  EndClient<false> client;
  ASSERT_FALSE(client.open(still, targetPath(target, false), 4096));
  std::this_thread::sleep_for(2s);
  auto const sent = client.writeRaw(EndClient<false>::clientFrame(0x8, EndClient<false>::closePayload(1000)));
  ASSERT_TRUE(sent);
  // The client reads nothing until the target has ended.
  ASSERT_TRUE(target.end(1, 4s)) << "the target got no end while the client read nothing\n" << log();
  EXPECT_EQ(target.end(1, 0ms)->how, "eof");
  std::this_thread::sleep_until(*sent + 1s);

  auto const ending = client.readToEnd(false, 10s);
  EXPECT_GT(ending.received.size(), 0u);
  EXPECT_LT(ending.received.size(), POURED);
  EXPECT_TRUE(ending.received == pattern(POURED).substr(0, ending.received.size())) << "not a prefix";
  std::string const line = closeLine(client.localPort(), 8s);
  ASSERT_FALSE(line.empty()) << log();
  EXPECT_LT(msBetween(*sent, std::chrono::steady_clock::now()), 8000);
  EXPECT_EQ(log().find("AddressSanitizer"), std::string::npos) << log();
}

// Tunnels that end in every way, at once, among them a target that never ends after the
// gateway's end of stream and a client that never answers the close frame: each still gets
// what it is owed, no tunnel outlives its 5 s drain, and the gateway's sockets come back to
// where they were.
TEST_F(TunnelEnd, DescriptorsReturnToTheBaselineAfterABatchOfEndingTunnels) {
  {
    // One tunnel first, so that one-time set-up is not counted.
    EndTarget warm(dir, "close");
    EndClient<false> client;
    ASSERT_FALSE(client.open(plain, targetPath(warm, false)));
    EXPECT_EQ(client.readToEnd(false).code, 1000);
    ASSERT_FALSE(closeLine(client.localPort()).empty()) << log();
  }
  std::this_thread::sleep_for(300ms);
  auto const baseline = openSockets(gateway->pid());
  ASSERT_FALSE(baseline.empty());

  EndTarget chatty(dir, "chatty");
  EndTarget deaf(dir, "deaf");
  EndTarget half(dir, "halfclose", {"--size", "200000"});
  EndTarget closing(dir, "close", {"--size", "1000"});
  EndTarget reset(dir, "reset", {"--size", "1000"});
  std::string const payload = randomBytes(300000, 77);
  std::vector<std::string> const messages{payload.substr(0, 150000), payload.substr(150000)};

  constexpr int ROUNDS = 3;
  std::vector<std::thread> clients;
  std::vector<std::string> failures(ROUNDS * 6);
  auto check = [&](int slot, bool ok, std::string const& what) {
    if (!ok) failures[slot] = what;
  };
  auto const started = std::chrono::steady_clock::now();
  for (int round = 0; round < ROUNDS; ++round) {
    int const base = round * 6;
    // The client closes while the target talks; the deaf target never ends after it.
    for (EndTarget* t : {&chatty, &deaf}) {
      int const slot = base + (t == &chatty ? 0 : 1);
      std::string const path = targetPath(*t, false);
      clients.emplace_back([&, slot, path] {
        EndClient<false> client;
        if (client.open(plain, path)) return check(slot, false, "open");
        check(slot, !client.sendThenClose(messages), "no closing handshake");
      });
    }
    clients.emplace_back([&, base] {
      EndClient<false> client;
      if (client.open(plain, targetPath(half, false))) return check(base + 2, false, "open");
      auto e = client.readToEnd(true);
      check(base + 2, e.code == 1000 && e.received == pattern(200000), "half close: code or bytes");
    });
    for (auto [slot, target, code] : {std::tuple{base + 3, &closing, 1000}, std::tuple{base + 4, &reset, 1011}}) {
      std::string const path = targetPath(*target, false);
      clients.emplace_back([&, slot = slot, code = code, path] {
        EndClient<false> client;
        if (client.open(plain, path)) return check(slot, false, "open");
        auto e = client.readToEnd(false);
        check(slot, e.code == code, "close code " + std::to_string(e.code));
      });
    }
    // A client that reads nothing for 7 s: the gateway waits 5 s for its close frame.
    clients.emplace_back([&, base] {
      EndClient<false> client;
      if (client.open(plain, targetPath(closing, false))) return check(base + 5, false, "open");
      std::this_thread::sleep_for(7s);
      auto e = client.readToEnd(false, 5s);
      check(base + 5, e.received == pattern(1000), "silent client: bytes");
    });
  }
  for (auto& t : clients) t.join();
  for (size_t i = 0; i < failures.size(); ++i) EXPECT_EQ(failures[i], "") << "client " << i;

  // 1 + 6 per round CLOSE lines; the drain bound ends even the deaf target's tunnels.
  size_t const expected = 1 + 6 * ROUNDS;
  for (int i = 0; i < 300 && gateway->count("CLOSE up[") < expected; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(gateway->count("CLOSE up["), expected) << log();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  for (int round = 1; round <= ROUNDS; ++round) {
    auto c = chatty.end(round);
    ASSERT_TRUE(c) << chatty.process().output();
    EXPECT_EQ(c->bytes, payload.size());
    EXPECT_EQ(c->sha, sha256(payload));
    EXPECT_EQ(c->how, "eof");
  }
  EXPECT_EQ(deaf.process().count("EOF "), size_t(ROUNDS)) << deaf.process().output();

  std::vector<std::string> now;
  for (int i = 0; i < 100 && (now = openSockets(gateway->pid())).size() != baseline.size(); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(now.size(), baseline.size()) << "before: " << join(baseline) << "\nafter: " << join(now);
}

// A target that accepts and closes at once is tried again at most once a second, and the
// client's close still ends the tunnel at once.
TEST_F(TunnelEnd, TargetThatDropsEveryConnectionIsReconnectedAtMostOncePerSecond) {
  EndTarget target(dir, "drop");
  EndClient<false> client;
  ASSERT_FALSE(client.open(storm, targetPath(target, false)));
  std::this_thread::sleep_for(5s);
  size_t const reconnects = gateway->count("reconnect_tcpDown");
  EXPECT_GE(reconnects, 2u) << log();
  EXPECT_LE(reconnects, 8u);
  EXPECT_LE(target.process().count("ACCEPT "), 9u);

  EXPECT_FALSE(client.sendThenClose({}));
  EXPECT_FALSE(closeLine(client.localPort(), 3s).empty()) << log();
}

// ---- Reconnect outcome, reconnect spacing and the send count of a write cut short ----

// The line of `out` that starts with `key` ("" if none).
std::string lineStartingWith(std::string const& out, std::string const& key) {
  auto const at = out.find(key);
  return at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
}

// The number after "<name>=" in a target's line.
uint64_t fieldOf(std::string const& line, std::string const& name) {
  auto const at = line.find(" " + name + "=");
  return at == std::string::npos ? ~0ull : std::stoull(line.substr(at + name.size() + 2));
}

// A target that ends its connection in order and then refuses both reconnects has failed:
// the client gets 1011 after the bytes, not the 1000 of an orderly end.
TEST_F(TunnelEnd, TargetThatRefusesEveryReconnectAfterItsOrderlyEndEndsTheClientWith1011) {
  EndTarget target(dir, "once", {"--size", "1000"});
  EndClient<false> client;
  ASSERT_FALSE(client.open(storm, targetPath(target, false)));
  auto ending = client.readToEnd(false);
  EXPECT_EQ(ending.error, websocket::error::closed) << ending.error.message();
  EXPECT_EQ(ending.code, 1011) << log();
  EXPECT_TRUE(ending.received == pattern(1000)) << ending.received.size();
  EXPECT_EQ(gateway->count("reconnect_tcpDown"), 2u) << log();
  EXPECT_EQ(target.process().count("ACCEPT "), 1u);
}

// Whether a connect to `port` on loopback is waiting for its answer (a socket in SYN_SENT).
bool connectPending(uint16_t port) {
  char remote[16];
  std::snprintf(remote, sizeof remote, "0100007F:%04X", port);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, peer, state;
    fields >> slot >> local >> peer >> state;
    if (peer == remote && state == "02") return true;
  }
  return false;
}

// A client leaves while a reconnect attempt waits on a target host that does not answer. When
// the gateway holds none of the client's data, its end is seen at once: the attempt is
// abandoned and no other starts. When a message of the client waits for the target, the
// client is not read again until that message is written: its end is seen once a reconnect
// has delivered the message, and the target then gets its end.
TEST_F(TunnelEnd, ClientThatLeavesDuringAReconnectAttemptIsSeenOnceNoDataOfItWaits) {
  struct Case {
    char const* what;
    std::string message;  // sent after the target's end, before the client leaves
    char const* hold;     // how long the target leaves connects unanswered
  } const cases[] = {{"nothing waits", "", "60"}, {"a message waits", randomBytes(1000, 23), "2"}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    EndTarget target(dir, "mute", {"--delay", "0.5", "--hold", c.hold});
    size_t const reconnects = gateway->count("reconnect_tcpDown");
    size_t const targetEnds = gateway->count("recv_tcpDown[ERR_READ [End of file]]");
    EndClient<false> client;
    ASSERT_FALSE(client.open(storm, targetPath(target, false)));
    ASSERT_TRUE(target.process().waitForLine("MUTE ", 5s)) << target.process().output();
    if (target.process().count("MUTE no") > 0) GTEST_SKIP() << "a full listen queue answers connects here";
    for (int i = 0; i < 100 && gateway->count("recv_tcpDown[ERR_READ [End of file]]") == targetEnds; ++i) {
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_GT(gateway->count("recv_tcpDown[ERR_READ [End of file]]"), targetEnds) << log();
    if (!c.message.empty()) {
      ASSERT_TRUE(client.send({c.message}));
      std::this_thread::sleep_for(500ms);  // read by the gateway before the client's close frame comes
    }
    for (int i = 0; i < 100 && !connectPending(target.port()); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(connectPending(target.port())) << "no reconnect attempt under way\n" << log();

    auto const left = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.sendThenClose({}));
    std::string const line = closeLine(client.localPort());
    ASSERT_FALSE(line.empty()) << log();
    if (c.message.empty()) {
      EXPECT_LT(std::chrono::steady_clock::now() - left, 3s);
      EXPECT_EQ(gateway->count("reconnect_tcpDown"), reconnects + 1) << log();
      EXPECT_EQ(gateway->count("reconnect_tcpDown[1] (ERR_CONNECT [Operation canceled])"), 1u) << log();
      EXPECT_EQ(target.process().count("ACCEPT "), 1u);
    } else {
      auto end = target.end(2);
      ASSERT_TRUE(end) << target.process().output();
      EXPECT_EQ(end->bytes, c.message.size());
      EXPECT_EQ(end->sha, sha256(c.message));
      EXPECT_EQ(end->how, "eof");
      EXPECT_NE(line.find("webUp[1000/0] tcpDown[0/1000]"), std::string::npos) << line;
    }
  }
}

// The reconnect spacing counts from when the replaced connection was made: once that
// connection has lived 2 s, the reconnect follows its end at once instead of a second later.
TEST_F(TunnelEnd, ReconnectAfterALongLivedConnectionIsNotHeldBack) {
  EndTarget target(dir, "hold", {"--size", "1000", "--hold", "2"});
  EndClient<false> client;
  ASSERT_FALSE(client.open(storm, targetPath(target, false)));
  ASSERT_TRUE(target.process().waitForLine("GAP 2 ", 15s)) << target.process().output() << log();
  std::string const gap = lineStartingWith(target.process().output(), "GAP 2 ");
  // Held back, the gap would be a full second; at once it is a few milliseconds.
  EXPECT_LT(fieldOf(gap, "ms"), 600u) << gap;
  EXPECT_FALSE(client.sendThenClose({}));
  EXPECT_FALSE(closeLine(client.localPort()).empty()) << log();
}

// The target resets its connection while the gateway's write of a client message to it is
// held back half done: the send count holds what that write got through, not the size it was
// handed. The gateway's kernel takes bytes from its writes that the target never reads (the
// target's unread receive queue, the gateway's own send queue), so the exact figure is what
// the target read plus both queues, which the target takes from the kernel's TCP table once
// they stand still (it reads no more, so the gateway's write can take no more).
TEST_F(TunnelEnd, SendCountOfAWriteCutShortByAResetHoldsWhatTheWriteGotThrough) {
  EndTarget target(dir, "stall", {"--size", "100000"});
  EndClient<false> client;
  ASSERT_FALSE(client.open(plain, targetPath(target, false)));
  constexpr size_t MESSAGES = 1024;  // 32 MiB, far more than the sockets on the way can hold
  auto ending = client.readToEnd(true, 60s, {32 * 1024, 1ms, MESSAGES});
  EXPECT_EQ(ending.code, 1011) << ending.error.message();
  // The client was held back to the end: the gateway had a write to the target under way.
  EXPECT_LT(ending.sent, MESSAGES);

  ASSERT_TRUE(target.process().waitForLine("HELD 1 ", 5s)) << target.process().output();
  std::string const held = lineStartingWith(target.process().output(), "HELD 1 ");
  uint64_t const took = fieldOf(held, "read") + fieldOf(held, "unread") + fieldOf(held, "unsent");
  ASSERT_EQ(fieldOf(held, "read"), 100000u) << held;
  std::string const line = closeLine(client.localPort());
  auto const down = line.find(" tcpDown[");
  ASSERT_NE(down, std::string::npos) << log();
  EXPECT_EQ(std::stoull(line.substr(line.find('/', down) + 1)), took) << line << "\n" << held;
  // The client's receive count holds what was read from it while the target could take it:
  // all that reached the target, plus the rest of the one read whose write the reset cut short
  // (read, then dropped with the target).
  auto const up = line.find("webUp[");
  ASSERT_NE(up, std::string::npos) << line;
  uint64_t const upRecv = std::stoull(line.substr(up + 6));
  ASSERT_GT(upRecv, took) << line;
  EXPECT_LE(upRecv - took, 32768u) << line;

  rapidjson::Document info;
  info.Parse(Gateway::Test::HttpProbe(plain).get("/info?json").response.body().c_str());
  ASSERT_TRUE(info.IsObject() && info.HasMember("allDevice")) << log();
  EXPECT_EQ(info["allDevice"]["tcpDown"]["sendBytes"].GetUint64(), took) << held;
}

// ---- A TLS target's end after the gateway's close_notify ----

// The client ends first; the TLS target reads everything, the gateway's close_notify last,
// and then ends: it closes its TCP connection without a close_notify of its own, or it
// answers with its own close_notify (after data that the gateway throws away, or at once) and
// keeps its TCP connection open. Either is the target's end as much as a FIN on plain TCP:
// the tunnel is released at once, not at the drain bound, and neither way is a failure. For
// ws and wss clients, TLS 1.3 and TLS 1.2 targets.
TEST_F(TunnelEnd, TlsTargetsEndAfterTheGatewaysCloseNotifyIsSeenAtOnce) {
  struct Case {
    char const* what;
    char const* mode;
    char const* ended;  // the target's line once it has ended
    bool tls12;
    bool sslClient;
    char const* size;  // bytes that an answering target sends before its close_notify
  } const cases[] = {
      {"closes TCP without close_notify, ws client", "truncate", "END 1 ", false, false, "0"},
      {"closes TCP without close_notify, wss client", "truncate", "END 1 ", false, true, "0"},
      {"closes TCP without close_notify, TLS 1.2, ws client", "truncate", "END 1 ", true, false, "0"},
      {"answers with close_notify, keeps TCP open, ws client", "answer", "ANSWER 1 ", false, false, "0"},
      {"answers with close_notify, keeps TCP open, wss client", "answer", "ANSWER 1 ", false, true, "0"},
      {"answers with close_notify, keeps TCP open, TLS 1.2, ws client", "answer", "ANSWER 1 ", true, false, "0"},
      {"answers with close_notify, keeps TCP open, TLS 1.2, wss client", "answer", "ANSWER 1 ", true, true, "0"},
      {"sends 100000 bytes, then close_notify, ws client", "answer", "ANSWER 1 ", false, false, "100000"},
      {"sends 100000 bytes, then close_notify, TLS 1.2, wss client", "answer", "ANSWER 1 ", true, true, "100000"},
  };
  std::string const payload = randomBytes(200000, 61);
  auto run = [&](auto& client, uint16_t port, Case const& c) {
    std::vector<std::string> args{"--cert", certs->serverCert, "--key", certs->serverKey, "--hold", "8",
                                  "--size", c.size};
    if (c.tls12) args.push_back("--tls12");
    EndTarget target(dir, c.mode, args);
    ASSERT_FALSE(client.open(port, targetPath(target, true)));
    std::string const key = "CLOSE up[127.0.0.1:" + std::to_string(client.localPort()) + "]";
    EXPECT_FALSE(client.sendThenClose({payload.substr(0, 100000), payload.substr(100000)}));

    std::optional<std::chrono::steady_clock::time_point> targetEnded, released;
    auto const limit = std::chrono::steady_clock::now() + 15s;
    while ((!targetEnded || !released) && std::chrono::steady_clock::now() < limit) {
      auto const now = std::chrono::steady_clock::now();
      if (!targetEnded && target.process().count(c.ended) > 0) targetEnded = now;
      if (!released && gateway->count(key) > 0) released = now;
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(targetEnded) << target.process().output() << log();
    ASSERT_TRUE(released) << log();
    EXPECT_LT(msBetween(*targetEnded, *released), 1000) << "CLOSE after the target's end\n" << log();
    std::string const ended = lineStartingWith(target.process().output(), c.ended);
    EXPECT_EQ(fieldOf(ended, "bytes"), payload.size()) << ended;
    EXPECT_NE(ended.find(" sha=" + sha256(payload)), std::string::npos) << ended;
    if (c.mode == std::string("truncate")) {
      EXPECT_NE(ended.find(" how=eof"), std::string::npos) << ended;
    } else {
      EXPECT_NE(ended.find(c.tls12 ? " version=TLSv1.2 " : " version=TLSv1.3 "), std::string::npos) << ended;
    }
    EXPECT_NE(closeLine(client.localPort(), 0ms).find("webUp[200000/0] tcpDown[0/200000]"), std::string::npos)
        << log();
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.sslClient) {
      EndClient<true> client(certs->caCert);
      run(client, tls, c);
    } else {
      EndClient<false> client;
      run(client, plain, c);
    }
  }
  std::string const out = log();
  for (char const* failure : {"Operation canceled", "stream truncated", "shutdown_tcpDown"}) {
    EXPECT_EQ(out.find(failure), std::string::npos) << failure << "\n" << out;
  }
}

// ---- A TLS target that goes silent after the gateway's close_notify ----

// CPU time (user and system) that process pid has used so far, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string const stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name in parentheses: state is field 3, utime 14, stime 15.
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::vector<std::string> f{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
  if (f.size() < 13) return -1;
  return double(std::stoull(f[11]) + std::stoull(f[12])) / double(sysconf(_SC_CLK_TCK));
}

// After the gateway's close_notify the TLS target sends one more record and then nothing, with
// its TCP connection open: the gateway throws what came away and waits for the target's end
// without spending CPU on it, and the drain bound ends the tunnel. (Bytes that are no TLS
// record are a failure, seen at once: see below.)
TEST_F(TunnelEnd, TlsTargetSilentAfterTheGatewaysCloseNotifyCostsNoCpuUntilTheBound) {
  struct Case {
    char const* what;
    bool tls12;
  } const cases[] = {{"a record, TLS 1.3", false}, {"a record, TLS 1.2", true}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args{"--cert", certs->serverCert, "--key", certs->serverKey,
                                  "--size", "1000",           "--hold", "10"};
    if (c.tls12) args.push_back("--tls12");
    EndTarget target(dir, "linger", args);
    EndClient<false> client;
    ASSERT_FALSE(client.open(plain, targetPath(target, true)));
    std::string const payload = randomBytes(5000, 83);
    auto const closing = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.sendThenClose({payload}));
    ASSERT_TRUE(target.process().waitForLine("SENT 1 ", 5s)) << target.process().output() << log();
    std::string const sent = lineStartingWith(target.process().output(), "SENT 1 ");
    EXPECT_EQ(fieldOf(sent, "bytes"), payload.size()) << sent;
    EXPECT_NE(sent.find(c.tls12 ? " version=TLSv1.2 " : " version=TLSv1.3 "), std::string::npos) << sent;

    double const before = cpuSeconds(gateway->pid());
    std::this_thread::sleep_for(3s);
    double const used = cpuSeconds(gateway->pid()) - before;
    ASSERT_GE(before, 0.0);
    EXPECT_LT(used, 1.0) << "CPU seconds of the gateway in 3 s while the target was silent\n" << log();
    EXPECT_EQ(gateway->count("CLOSE up[127.0.0.1:" + std::to_string(client.localPort()) + "]"), 0u)
        << "released before the bound\n" << log();

    std::string const line = closeLine(client.localPort(), 10s);
    ASSERT_FALSE(line.empty()) << log();
    auto const released = msBetween(closing, std::chrono::steady_clock::now());
    EXPECT_GE(released, 4000) << log();
    EXPECT_LT(released, 9000) << log();
    EXPECT_NE(line.find("webUp[5000/0] tcpDown[0/5000]"), std::string::npos) << line;
    auto const lines = tunnelLines(client.localPort());
    EXPECT_EQ(linesWith(lines, "recv_tcpDown[ERR_READ [Operation canceled]], st[2]").size(), 1u) << log();
    EXPECT_TRUE(linesWith(lines, "shutdown_").empty()) << log();
  }
}

// ---- A target named by a host name whose lookup the client outlives ----

// One plain port with two reconnects ("storm"), on a gateway whose lookups of
// "slow.palinor.test" take 3 s.
class TunnelEndSlowLookup : public TunnelEnd {
 protected:
  bool startGateway() override {
    gateway.reset();
    storm = Gateway::Test::freePort();
    std::string const cfg =
        "gwservers:\n"
        "  - listen: \"127.0.0.1:" + std::to_string(storm) + "\"\n"
        "    checktoken: {url: \"" + stub->url("/verify") + "\"}\n"
        "    tcp_downstream: {reconnect: 2}\n"
        "loglevel: {info: true, debug: false}\n";
    gateway.emplace(Gateway::Test::gatewayBin, std::vector<std::string>{"-c", dir.write("gw-slow.yaml", cfg)},
                    dir.file("gw-slow.log"), lookups.env());
    for (int i = 0; i < 200 && gateway->count("Listening ") < 1; ++i) std::this_thread::sleep_for(50ms);
    return gateway->count("Listening Error") == 0 && gateway->count("Listening on") == 1;
  }

  LookupShim lookups{dir};
};

// The target is named by a host name, and the client leaves 1 s into the name lookup of a
// reconnect, which takes 3 s: the lookup is abandoned with the tunnel, which is released at
// once, and nothing connects to the target after the client has left.
TEST_F(TunnelEndSlowLookup, ClientThatLeavesDuringTheNameLookupOfAReconnectEndsTheTunnelAtOnce) {
  EndTarget target(dir, "drop");
  EndClient<false> client;
  ASSERT_FALSE(client.open(storm, targetPath(target, false) + "&host=" + LookupShim::SLOW_NAME)) << log();
  // The first lookup made the connection that the target dropped; the second is the reconnect's.
  ASSERT_TRUE(lookups.waitFor(2, 10s)) << log();
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(target.process().count("ACCEPT "), 1u) << target.process().output();

  auto const left = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.sendThenClose({}));
  std::string const line = closeLine(client.localPort());
  auto const released = std::chrono::steady_clock::now();
  ASSERT_FALSE(line.empty()) << log();
  EXPECT_LT(msBetween(left, released), 1000) << "ms from the client's leaving to CLOSE\n" << log();
  // Well after the lookup would have ended: no connection, and no other lookup.
  std::this_thread::sleep_until(left + LookupShim::SLOW_TIME + 1s);
  EXPECT_EQ(target.process().count("ACCEPT "), 1u) << target.process().output();
  EXPECT_EQ(lookups.lines().size(), 2u);
  EXPECT_EQ(gateway->count("reconnect_tcpDown[1] (ERR_RESOLVE [Operation canceled])"), 1u) << log();
}

// ---- A client whose frame is refused while it keeps sending ----

// A client sends a message, then a frame that is refused (a message over the size limit, a
// reserved opcode) and keeps sending what follows while it reads. It can write all of it and
// gets the gateway's close frame and nothing else; the tunnel is released only after the
// client's TCP end. The target gets the message and its end, the refusal is logged once and
// the client's end is no shutdown failure. For ws and wss.
TEST_F(TunnelEnd, ClientThatKeepsSendingAfterItsFrameIsRefusedGetsTheCloseFrame) {
  using Plain = EndClient<false>;
  constexpr uint64_t LIMIT = 1232896;
  struct Case {
    char const* what;
    bool ssl;
    std::string bytes;
    int code;
    char const* logged;
  };
  std::string const over = Plain::bigFrameHeader(LIMIT + 1) + randomBytes(LIMIT + 1, 7);
  std::string const twoMiB = Plain::bigFrameHeader(2u << 20) + randomBytes(2u << 20, 8);
  std::string const reserved = Plain::clientFrame(0x3, "") + randomBytes(1u << 20, 9);
  Case const cases[] = {
      {"ws, a message one byte over the limit", false, over, 1009, "exceeded the locally configured limit"},
      {"wss, a message one byte over the limit", true, over, 1009, "exceeded the locally configured limit"},
      {"ws, a message of 2 MiB", false, twoMiB, 1009, "exceeded the locally configured limit"},
      {"wss, a message of 2 MiB", true, twoMiB, 1009, "exceeded the locally configured limit"},
      {"ws, a reserved opcode, then 1 MiB", false, reserved, 1002, "illegal opcode"},
      {"wss, a reserved opcode, then 1 MiB", true, reserved, 1002, "illegal opcode"},
  };
  std::string const payload = randomBytes(5000, 29);
  auto run = [&](auto& client, Case const& c) {
    EndTarget target(dir, "pour", {"--size", "0"});
    ASSERT_FALSE(client.open(c.ssl ? tls : plain, targetPath(target, false)));
    ASSERT_TRUE(client.send({payload}));
    std::string const key = "CLOSE up[127.0.0.1:" + std::to_string(client.localPort()) + "]";
    bool releasedEarly = false;
    auto const pushed = client.pushThenEnd(c.bytes, 300ms, [&] { releasedEarly = gateway->count(key) > 0; });
    EXPECT_FALSE(pushed.writeError) << pushed.writeError.message();
    EXPECT_EQ(pushed.received, Plain::clientFrame(0x8, Plain::closePayload(c.code), false))
        << pushed.received.size() << " bytes";
    EXPECT_FALSE(releasedEarly) << "released before the client's end";
    ASSERT_FALSE(closeLine(client.localPort(), 4s).empty()) << log();
    EXPECT_LT(msBetween(*pushed.ended, std::chrono::steady_clock::now()), 3000);
    ASSERT_TRUE(target.end(1, 3s)) << target.process().output();
    expectFirstEnd(target, payload);
    auto const lines = tunnelLines(client.localPort());
    auto const reads = linesWith(lines, "recv_webUp[");
    ASSERT_EQ(reads.size(), 1u) << log();
    EXPECT_NE(reads[0].find(c.logged), std::string::npos) << reads[0];
    EXPECT_TRUE(linesWith(lines, "shutdown_").empty()) << log();
  };
  withEachClient(cases, run);
}

// ---- A refused frame while a write to the client is held back ----

// A client with a small receive buffer stops reading while the target pours a large stream,
// so that a write to it is held back, and then sends a frame that is refused, keeping its
// TCP connection open and reading nothing (no idle timeout on the port). The client has ended
// as at its close frame: the target gets the client's message and its end within a second
// (with a margin), and the tunnel is released within the bound.
TEST_F(TunnelEnd, RefusedFrameWhileAWriteToTheClientIsHeldBackEndsTheTarget) {
  using Plain = EndClient<false>;
  struct Case {
    char const* what;
    std::string frame;
  } const cases[] = {
      {"reserved opcode", Plain::clientFrame(0x3, "")},
      {"a header announcing a message over the limit", Plain::bigFrameHeader(1232897)},
      {"invalid UTF-8 in a text message", Plain::clientFrame(0x1, "ok\xff")},
  };
  std::string const payload = randomBytes(5000, 31);
  auto run = [&](Case const& c) {
    EndTarget target(dir, "pour", {"--size", std::to_string(32u << 20)});
    EndClient<false> client;
    ASSERT_FALSE(client.open(still, targetPath(target, false), 4096));
    ASSERT_TRUE(client.send({payload}));
    std::this_thread::sleep_for(2s);
    auto const sent = client.writeRaw(c.frame);
    ASSERT_TRUE(sent);
    ASSERT_TRUE(target.end(1, 4s)) << "the target got no end while the client read nothing";
    EXPECT_LT(msBetween(*sent, std::chrono::steady_clock::now()), 2000);
    expectFirstEnd(target, payload);
    ASSERT_FALSE(closeLine(client.localPort(), 8s).empty()) << "no CLOSE line";
    EXPECT_LT(msBetween(*sent, std::chrono::steady_clock::now()), 9000);
    auto const reads = linesWith(tunnelLines(client.localPort()), "recv_webUp[");
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_NE(reads[0].find("refused while a write to it was held back"), std::string::npos) << reads[0];
  };
  std::vector<std::thread> clients;
  for (auto const& c : cases) {
    clients.emplace_back([&] {
      SCOPED_TRACE(c.what);
      run(c);
    });
  }
  for (auto& t : clients) t.join();
  if (HasFailure()) ADD_FAILURE() << log();
}


// ---- A refused frame while a write to the client is under way ----

// The target sends all the time to a client that reads all the time; the client sends a frame
// that is refused and goes on sending what follows. A write to the client that the WebSocket
// layer gives up once its close frame is out is no failure of the client's connection: the
// client reads the close frame and then the gateway's orderly end, never a reset, and the
// refusal is the only error logged. The write is given up only when it meets the close frame
// on its way out, so every row runs several times, side by side.
TEST_F(TunnelEnd, RefusedFrameWhileTheTargetSendsToAReadingClientEndsWithTheCloseFrameNotAReset) {
  using Plain = EndClient<false>;
  constexpr uint64_t LIMIT = 1232896;
  constexpr size_t COPIES = 8;
  struct Case {
    char const* what;
    bool ssl;
    std::string bytes;
    int code;
    char const* logged;
  };
  std::string const over = Plain::bigFrameHeader(LIMIT + 1) + randomBytes(LIMIT + 1, 41);
  std::string const reserved = Plain::clientFrame(0x3, "") + randomBytes(1u << 20, 42);
  std::string const badText = Plain::clientFrame(0x1, "ok\xff") + randomBytes(1u << 20, 43);
  Case const cases[] = {
      {"ws, a message over the limit", false, over, 1009, "exceeded the locally configured limit"},
      {"wss, a message over the limit", true, over, 1009, "exceeded the locally configured limit"},
      {"ws, a reserved opcode, then 1 MiB", false, reserved, 1002, "illegal opcode"},
      {"wss, a reserved opcode, then 1 MiB", true, reserved, 1002, "illegal opcode"},
      {"ws, invalid UTF-8, then 1 MiB", false, badText, 1007, "not valid utf8"},
      {"wss, invalid UTF-8, then 1 MiB", true, badText, 1007, "not valid utf8"},
  };
  std::string const payload = randomBytes(5000, 44);
  auto run = [&](auto& client, Case const& c, EndTarget& target) {
    ASSERT_FALSE(client.open(c.ssl ? tls : plain, targetPath(target, false)));
    ASSERT_TRUE(client.send({payload}));
    auto const seen = client.pushWhileReading(c.bytes, 256u << 10);
    EXPECT_FALSE(seen.writeError) << seen.writeError.message();
    EXPECT_EQ(seen.readEnd, net::error::eof) << seen.readEnd.message();
    EXPECT_EQ(seen.code, c.code);
    EXPECT_EQ(seen.unexpected, "");
    EXPECT_GE(seen.data, 256u << 10) << "the target's bytes did not flow before the refusal";
    EXPECT_TRUE(seen.dataInOrder);
    // The tunnel ends with the target's end as well, which may come late from a busy target.
    ASSERT_FALSE(closeLine(client.localPort(), 10s).empty()) << "no CLOSE line";
    auto const lines = tunnelLines(client.localPort());
    auto const reads = linesWith(lines, "recv_webUp[");
    ASSERT_EQ(reads.size(), 1u) << join(reads);
    // On a busy machine a write to the client may stand still long enough for the gateway to
    // take the refusal for one behind a held write; the client's ending is the same.
    EXPECT_TRUE(reads[0].find(c.logged) != std::string::npos ||
                reads[0].find("refused while a write to it was held back") != std::string::npos)
        << reads[0];
    EXPECT_TRUE(linesWith(lines, "send_webUp[ERR_").empty()) << join(linesWith(lines, "send_webUp["));
    EXPECT_TRUE(linesWith(lines, "shutdown_").empty()) << join(linesWith(lines, "shutdown_"));
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    // One target for the copies of a row: it pours to each of its connections until that ends.
    EndTarget target(dir, "pour", {"--size", std::to_string(16u << 20)});
    std::vector<std::thread> clients;
    for (size_t i = 0; i < COPIES; ++i) {
      clients.emplace_back([&, i] {
        SCOPED_TRACE(std::string(c.what) + ", copy " + std::to_string(i));
        withClient(c.ssl, [&](auto& client) { run(client, c, target); });
      });
    }
    for (auto& t : clients) t.join();
  }
  if (HasFailure()) ADD_FAILURE() << log();
}


// A client that took permessage-deflate sends a compressed message whose data is no deflate
// stream: it is refused as any other frame. The client gets the close frame 1007, the target
// the client's earlier message and its end at once, and the client's end is awaited as after
// any refused frame: a client that goes on sending and then ends meets no reset and the tunnel
// is released at its end; one that keeps its connection open is released at the bound.
TEST_F(TunnelEnd, CompressedMessageThatDoesNotInflateGetsTheCloseFrame1007) {
  using Plain = EndClient<false>;
  struct Case {
    char const* what;
    bool ssl;
    bool keepsOpen;  // keeps its TCP connection open, reading; otherwise sends on, then ends
  } const cases[] = {
      {"ws, keeps its connection open", false, true},
      {"wss, keeps its connection open", true, true},
      {"ws, sends on, then ends", false, false},
      {"wss, sends on, then ends", true, false},
  };
  // FIN and RSV1 (compressed), binary; 0xff opens a deflate block of the reserved type.
  std::string const broken = Plain::clientFrame(0x42, "\xff\xff\xff\xff");
  std::string const closeFrame = Plain::clientFrame(0x8, Plain::closePayload(1007), false);
  std::string const payload = randomBytes(5000, 45);
  auto run = [&](auto& client, Case const& c, EndTarget& target) {
    client.offerDeflate();
    ASSERT_FALSE(client.open(c.ssl ? tls : still, targetPath(target, false)));
    ASSERT_TRUE(client.send({payload}));
    if (c.keepsOpen) {
      auto const w = frameAndWatch(client, target, {}, broken);
      ASSERT_TRUE(w.sent);
      ASSERT_TRUE(w.targetEnded) << "the target got no end";
      ASSERT_TRUE(w.released) << "no CLOSE line";
      EXPECT_LT(msBetween(*w.sent, *w.targetEnded), 2000);
      EXPECT_LT(msBetween(*w.sent, *w.released), 8000);
      EXPECT_EQ(w.received, closeFrame) << w.received.size() << " bytes";
    } else {
      auto const pushed = client.pushThenEnd(broken + randomBytes(256u << 10, 46), 300ms, [] {});
      EXPECT_FALSE(pushed.writeError) << pushed.writeError.message();
      EXPECT_EQ(pushed.received, closeFrame) << pushed.received.size() << " bytes";
      ASSERT_FALSE(closeLine(client.localPort(), 4s).empty()) << "no CLOSE line";
      EXPECT_LT(msBetween(*pushed.ended, std::chrono::steady_clock::now()), 1500);
      ASSERT_TRUE(target.end(1, 2s)) << target.process().output();
    }
    expectFirstEnd(target, payload);
    auto const lines = tunnelLines(client.localPort());
    auto const reads = linesWith(lines, "recv_webUp[");
    ASSERT_EQ(reads.size(), 1u) << join(reads);
    EXPECT_NE(reads[0].find("invalid block type"), std::string::npos) << reads[0];
    EXPECT_TRUE(linesWith(lines, "send_webUp[ERR_").empty());
    EXPECT_TRUE(linesWith(lines, "shutdown_").empty());
  };
  // The cases that wait for the bound run side by side.
  sideBySideOnReadingTargets(cases, run);
  if (HasFailure()) ADD_FAILURE() << log();
}

}  // namespace
}  // namespace Gateway

namespace Gateway {
namespace {

// ---- A TLS target that sends what is no TLS record after the gateway's close_notify ----

// The client ends first; after the gateway's close_notify the TLS target sends bytes that are
// no TLS record and keeps its TCP connection open. That is a failed target connection, like a
// reset: the TLS error is logged once, in the target's read line, and the tunnel is released
// at once, not at the drain bound. For TLS 1.3 and TLS 1.2 targets, ws and wss clients.
TEST_F(TunnelEnd, TlsErrorOfTheTargetAfterTheGatewaysCloseNotifyIsAFailureSeenAtOnce) {
  struct Case {
    char const* what;
    bool ssl;
    bool tls12;
  } const cases[] = {{"TLS 1.3, ws client", false, false},
                     {"TLS 1.2, ws client", false, true},
                     {"TLS 1.3, wss client", true, false},
                     {"TLS 1.2, wss client", true, true}};
  std::string const payload = randomBytes(5000, 89);
  auto run = [&](auto& client, Case const& c) {
    std::vector<std::string> args{"--cert", certs->serverCert, "--key", certs->serverKey,
                                  "--size", "1000",           "--hold", "10", "--plain"};
    if (c.tls12) args.push_back("--tls12");
    EndTarget target(dir, "linger", args);
    ASSERT_FALSE(client.open(c.ssl ? tls : plain, targetPath(target, true)));
    std::string const key = "CLOSE up[127.0.0.1:" + std::to_string(client.localPort()) + "]";
    EXPECT_FALSE(client.sendThenClose({payload}));

    std::optional<std::chrono::steady_clock::time_point> sent, released;
    auto const limit = std::chrono::steady_clock::now() + 9s;
    while ((!sent || !released) && std::chrono::steady_clock::now() < limit) {
      auto const now = std::chrono::steady_clock::now();
      if (!sent && target.process().count("SENT 1 ") > 0) sent = now;
      if (!released && gateway->count(key) > 0) released = now;
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(sent) << target.process().output() << log();
    ASSERT_TRUE(released) << log();
    EXPECT_LT(msBetween(*sent, *released), 1000) << "ms from the target's bytes to CLOSE\n" << log();
    std::string const line = lineStartingWith(target.process().output(), "SENT 1 ");
    EXPECT_EQ(fieldOf(line, "bytes"), payload.size()) << line;
    EXPECT_NE(line.find(c.tls12 ? " version=TLSv1.2 " : " version=TLSv1.3 "), std::string::npos) << line;
    EXPECT_NE(closeLine(client.localPort(), 0ms).find("webUp[5000/0] tcpDown[0/5000]"), std::string::npos)
        << log();
    auto const lines = tunnelLines(client.localPort());
    auto const reads = linesWith(lines, "recv_tcpDown[");
    ASSERT_EQ(reads.size(), 1u) << log();
    // The error as the TLS library words it, not the cancelled read of the drain bound.
    EXPECT_NE(reads[0].find("(SSL routines)"), std::string::npos) << reads[0];
    EXPECT_EQ(reads[0].find("Operation canceled"), std::string::npos) << reads[0];
    EXPECT_TRUE(linesWith(lines, "shutdown_").empty()) << log();
  };
  withEachClient(cases, run);
}

}  // namespace
}  // namespace Gateway

namespace Gateway {
namespace {

// ---- Clients that pause their reading: the standstill watch must tell them apart ----

// A WebSocket client (plain or TLS) that decides when it reads: it reads messages until it
// has had enough, pauses with no read pending (the kernel's buffers fill, and a write of the
// gateway is held back), pings, writes raw bytes beneath the WebSocket layer, or reads raw until
// the gateway's end of TCP. Every step is bounded in time.
template <bool SSL>
class PausingClient {
 public:
  using Next = std::conditional_t<SSL, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;
  using Clock = std::chrono::steady_clock;

  explicit PausingClient(std::string const& caFile = "") {
    if constexpr (SSL) {
      ctx.set_verify_mode(net::ssl::verify_peer);
      ctx.load_verify_file(caFile);
      ws.emplace(io, ctx);
    } else {
      ws.emplace(io);
    }
    ws->control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) ++pongs;
    });
  }
  ~PausingClient() { abort(); }

  // receiveBuffer: the socket's receive buffer size, small so that a pause holds a write back.
  beast::error_code open(uint16_t port, std::string const& target, int receiveBuffer = 4096) {
    auto& tcp = beast::get_lowest_layer(*ws);
    beast::error_code ec;
    tcp.socket().open(net::ip::tcp::v4(), ec);
    if (!ec) tcp.socket().set_option(net::socket_base::receive_buffer_size(receiveBuffer), ec);
    if (ec) return ec;
    ec = step([&](auto done) {
      tcp.async_connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), port), done);
    });
    if (ec) return ec;
    ownPort = tcp.socket().local_endpoint(ec).port();
    if constexpr (SSL) {
      ec = step([&](auto done) { ws->next_layer().async_handshake(net::ssl::stream_base::client, done); });
      if (ec) return ec;
    }
    ec = step([&](auto done) { ws->async_handshake("127.0.0.1", target, done); });
    if (!ec) ws->binary(true);
    return ec;
  }

  uint16_t localPort() const { return ownPort; }

  // Reads messages into `received` until enough() holds; no read is left pending when it
  // returns. False on a read error (kept in `error`) or when the time is up.
  bool readUntil(std::function<bool()> const& enough, std::chrono::seconds limit) {
    bool reading = false;
    beast::flat_buffer buffer;
    auto const end = Clock::now() + limit;
    while (Clock::now() < end && !error && (reading || !enough())) {
      if (!reading) {
        reading = true;
        ws->async_read(buffer, [&](beast::error_code ec, size_t) {
          reading = false;
          received += beast::buffers_to_string(buffer.data());
          buffer.consume(buffer.size());
          if (ec) error = ec;
        });
      }
      io.restart();
      io.run_for(5ms);
    }
    if (reading) abort();
    return !error && enough();
  }

  // Reads nothing for a while.
  static void pause(std::chrono::milliseconds time) { std::this_thread::sleep_for(time); }

  bool send(std::string const& message) {
    return !step([&](auto done) { ws->async_write(net::buffer(message), done); });
  }
  bool ping() {
    return !step([&](auto done) { ws->async_ping({}, done); });
  }
  // Writes `bytes` beneath the WebSocket layer in one write; when it went out.
  std::optional<Clock::time_point> writeRaw(std::string const& bytes) {
    if (step([&](auto done) { net::async_write(ws->next_layer(), net::buffer(bytes), done); })) return std::nullopt;
    return Clock::now();
  }

  struct RawEnd {
    std::string received;                  // raw bytes the gateway sent (decrypted on TLS)
    std::optional<Clock::time_point> end;  // when its end of TCP came
  };
  // Reads raw until the gateway ends its TCP connection (on TLS: through its close_notify,
  // then the socket), within the limit.
  RawEnd readRawToEnd(std::chrono::seconds limit) {
    RawEnd out;
    char sink[4096];
    bool tlsDone = !SSL;
    std::optional<beast::error_code> tcpEnd;
    std::function<void()> readNext = [&] {
      auto done = [&](beast::error_code ec, size_t n) {
        out.received.append(sink, n);
        if (!ec) {
          readNext();
        } else if (!tlsDone) {
          tlsDone = true;
          readNext();
        } else {
          tcpEnd = ec;
          out.end = Clock::now();
        }
      };
      if (tlsDone) {
        beast::get_lowest_layer(*ws).socket().async_read_some(net::buffer(sink), done);
      } else {
        ws->next_layer().async_read_some(net::buffer(sink), done);
      }
    };
    readNext();
    runUntil([&] { return tcpEnd.has_value(); }, limit);
    return out;
  }

  std::string received;
  size_t pongs = 0;
  beast::error_code error;

 private:
  template <class Start>
  beast::error_code step(Start start, std::chrono::seconds limit = 10s) {
    std::optional<beast::error_code> result;
    start([&result](beast::error_code ec, auto&&...) { result = ec; });
    runUntil([&] { return result.has_value(); }, limit);
    return result.value_or(net::error::timed_out);
  }

  // On time-out the connection is closed and every pending handler runs before the caller's
  // locals go away.
  void runUntil(std::function<bool()> const& done, std::chrono::seconds limit) {
    auto const end = Clock::now() + limit;
    while (!done() && Clock::now() < end) {
      io.restart();
      io.run_for(5ms);
    }
    if (!done()) abort();
  }

  void abort() {
    beast::error_code ignored;
    beast::get_lowest_layer(*ws).socket().close(ignored);
    io.restart();
    io.run_for(200ms);
  }

  net::io_context io;
  net::ssl::context ctx{net::ssl::context::tls_client};
  std::optional<websocket::stream<Next>> ws;
  uint16_t ownPort = 0;
};

class TunnelPause : public TunnelEnd {
 protected:
  // run(client, c) for each case, with a new pausing client of its kind (TLS when c.ssl).
  template <class Case, size_t N, class Run>
  void withEachPausingClient(Case const (&cases)[N], Run const& run) {
    for (auto const& c : cases) {
      SCOPED_TRACE(c.what);
      if (c.ssl) {
        PausingClient<true> client(certs->caCert);
        run(client, c);
      } else {
        PausingClient<false> client;
        run(client, c);
      }
    }
  }

  // The tunnel's lines that tell of an error of a side or of its end.
  std::vector<std::string> endLines(uint16_t localPort) const {
    std::vector<std::string> out;
    for (auto const& line : tunnelLines(localPort)) {
      for (char const* kind : {", recv_", ", send_", ", shutdown_", ", reconnect_", ", CLOSE "}) {
        if (line.find(kind) != std::string::npos) {
          out.push_back(line);
          break;
        }
      }
    }
    return out;
  }
};

constexpr size_t POURED = 8u << 20;

// A client that stops reading for a second while the target pours, so that a write to it is
// held back, and then reads on, is no client whose frame was refused: it gets every byte and
// the tunnel stays open with no error line. ws (no idle timeout) and wss.
TEST_F(TunnelPause, ClientThatPausesItsReadingGetsEveryByte) {
  struct Case {
    char const* what;
    bool ssl;
  } const cases[] = {{"ws", false}, {"wss", true}};
  withEachPausingClient(cases, [&](auto& client, Case const& c) {
    EndTarget target(dir, "pour", {"--size", std::to_string(POURED)});
    ASSERT_FALSE(client.open(c.ssl ? tls : still, targetPath(target, false)));
    ASSERT_TRUE(client.readUntil([&] { return client.received.size() >= (1u << 20); }, 20s))
        << client.error.message();
    client.pause(1s);
    EXPECT_TRUE(client.readUntil([&] { return client.received.size() >= POURED; }, 30s))
        << client.error.message() << ", " << client.received.size() << " bytes\n" << log();
    EXPECT_TRUE(client.received == pattern(POURED)) << client.received.size() << " bytes";
    EXPECT_EQ(endLines(client.localPort()), std::vector<std::string>{}) << log();
  });
}

// A client held back (a write to it waits) sends a ping and reads nothing for a second: its
// read waits for the ping's answer, which is no refused frame. Once it reads on it gets its
// pong and every byte, and the tunnel is still open. ws (no idle timeout) and wss.
TEST_F(TunnelPause, HeldBackClientsPingIsAnsweredOnceItReadsOn) {
  struct Case {
    char const* what;
    bool ssl;
  } const cases[] = {{"ws", false}, {"wss", true}};
  withEachPausingClient(cases, [&](auto& client, Case const& c) {
    EndTarget target(dir, "pour", {"--size", std::to_string(POURED)});
    ASSERT_FALSE(client.open(c.ssl ? tls : still, targetPath(target, false)));
    ASSERT_TRUE(client.readUntil([&] { return client.received.size() >= (1u << 20); }, 20s))
        << client.error.message();
    client.pause(500ms);
    ASSERT_TRUE(client.ping());
    client.pause(1s);
    EXPECT_TRUE(client.readUntil([&] { return client.received.size() >= POURED && client.pongs > 0; }, 30s))
        << client.error.message() << ", " << client.received.size() << " bytes\n" << log();
    EXPECT_EQ(client.pongs, 1u);
    EXPECT_TRUE(client.received == pattern(POURED)) << client.received.size() << " bytes";
    EXPECT_EQ(endLines(client.localPort()), std::vector<std::string>{}) << log();
  });
}

// Refused frames behind a held write after what could hide them from the standstill watch:
// a ping that was answered before the write was held back, or a data message that came in the
// same write as the refused frame (the WebSocket layer takes both at once, and the refused one
// is read with no read of the connection under way). The target gets the client's data and
// its end within two seconds (no idle timeout on the port).
TEST_F(TunnelPause, RefusedFrameBehindAHeldWriteEndsTheTargetAfterAPingOrAMessage) {
  using Plain = EndClient<false>;
  std::string const payload = randomBytes(100, 37);
  std::string const reserved = Plain::clientFrame(0x3, "");
  struct Case {
    char const* what;
    bool pingFirst;  // a ping answered before the write is held back, then the frame alone
  } const cases[] = {{"a ping answered, then a reserved opcode", true},
                     {"a data message and a reserved opcode in one write", false}};
  auto run = [&](Case const& c) {
    EndTarget target(dir, "pour", {"--size", std::to_string(32u << 20)});
    PausingClient<false> client;
    ASSERT_FALSE(client.open(still, targetPath(target, false)));
    std::optional<std::chrono::steady_clock::time_point> sent;
    if (c.pingFirst) {
      ASSERT_TRUE(client.send(payload));
      ASSERT_TRUE(client.ping());
      ASSERT_TRUE(client.readUntil([&] { return client.pongs > 0; }, 10s)) << client.error.message();
      client.pause(1s);
      sent = client.writeRaw(reserved);
    } else {
      client.pause(1s);
      sent = client.writeRaw(Plain::clientFrame(0x2, payload) + reserved);
    }
    ASSERT_TRUE(sent);
    ASSERT_TRUE(target.end(1, 4s)) << "the target got no end while the client read nothing";
    EXPECT_LT(msBetween(*sent, std::chrono::steady_clock::now()), 2000);
    expectFirstEnd(target, payload);
    auto const reads = linesWith(tunnelLines(client.localPort()), "recv_webUp[");
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_NE(reads[0].find("refused while a write to it was held back"), std::string::npos) << reads[0];
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    run(c);
  }
  if (HasFailure()) ADD_FAILURE() << log();
}

// ---- The gateway's own end after a refused frame ----

// A client whose frame is refused and that then only reads (it never ends its TCP connection)
// gets the close frame and then the gateway's end of the connection (on TLS its close_notify
// and TCP end) within a second, not at the drain bound. ws and wss.
TEST_F(TunnelPause, ClientThatOnlyReadsAfterItsFrameIsRefusedSeesTheGatewaysEnd) {
  using Plain = EndClient<false>;
  struct Case {
    char const* what;
    bool ssl;
  } const cases[] = {{"ws", false}, {"wss", true}};
  std::string const payload = randomBytes(5000, 41);
  withEachPausingClient(cases, [&](auto& client, Case const& c) {
    EndTarget target(dir, "pour", {"--size", "0"});
    ASSERT_FALSE(client.open(c.ssl ? tls : plain, targetPath(target, false), 1 << 20));
    ASSERT_TRUE(client.send(payload));
    auto const sent = client.writeRaw(Plain::clientFrame(0x3, ""));
    ASSERT_TRUE(sent);
    auto const raw = client.readRawToEnd(8s);
    EXPECT_EQ(raw.received, Plain::clientFrame(0x8, Plain::closePayload(1002), false)) << raw.received.size();
    ASSERT_TRUE(raw.end) << "no end of the gateway's connection\n" << log();
    EXPECT_LT(msBetween(*sent, *raw.end), 1000) << "ms from the refused frame to the gateway's end";
    ASSERT_TRUE(target.end(1, 3s)) << target.process().output();
    expectFirstEnd(target, payload);
  });
}

}  // namespace
}  // namespace Gateway
