// palinor-bench-client: load client for measuring a WebSocket-to-TCP relay (or a plain TCP
// relay) in front of an echo server.
//
//   palinor-bench-client --mode throughput|latency|connect|hold --proto ws|tcp
//                        --port P [--host 127.0.0.1] [--path /bench] [options]
//
// Modes (each prints exactly one JSON line on standard output):
//   throughput  --conns N connections each keep up to --window bytes in flight, sending
//               --size byte messages and checking that the echo comes back byte-exact.
//               Reports echoed payload bytes per second over --seconds after --warmup.
//   latency     one connection sends a --size byte message and waits for its whole echo,
//               --count times at most (bounded by --seconds); reports p50/p99/p999 in us.
//   connect     --conns workers loop: connect, (WebSocket handshake), send 16 bytes, read
//               the echo, close. Reports completed set-ups per second over --seconds.
//   hold        opens --conns tunnels (each proven by one echo), prints its line, keeps
//               them open until standard input reaches end of file, then exits.
//
// Options: --threads T (default 4), --deflate 1 (offer permessage-deflate, ws only).
// The client talks to loopback addresses only and never runs past --seconds (+ set-up).
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  std::string mode = "throughput";
  std::string proto = "ws";
  std::string host = "127.0.0.1";
  unsigned short port = 0;
  std::string path = "/bench";
  unsigned conns = 1;
  unsigned threads = 4;
  size_t size = 32768;
  size_t window = 262144;
  double seconds = 5;
  double warmup = 1;
  size_t count = 20000;
  bool deflate = false;
};

// Every payload is a slice of one repeating pseudo-random sequence, starting at the stream
// offset modulo its period, so a received slice can be checked with one memcmp wherever it
// starts. Pseudo-random bytes do not compress, so a relay that negotiates permessage-deflate
// pays the full price of compressing, as it would for encrypted or already packed traffic.
constexpr size_t kPatternPeriod = 1048573;
constexpr size_t kReadChunk = 262144;
constexpr size_t kMaxMessage = 4u << 20;

std::vector<char> const& pattern() {
  static std::vector<char> p = [] {
    std::vector<char> v(kPatternPeriod + kReadChunk + kMaxMessage);
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (size_t i = 0; i < kPatternPeriod; ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      v[i] = static_cast<char>(x >> 24);
    }
    for (size_t i = kPatternPeriod; i < v.size(); ++i) v[i] = v[i - kPatternPeriod];
    return v;
  }();
  return p;
}

bool matchesPattern(char const* data, size_t n, uint64_t offset) {
  return std::memcmp(data, pattern().data() + offset % kPatternPeriod, n) == 0;
}

struct Shared {
  Options opt;
  tcp::endpoint target;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> connected{0};
  std::atomic<uint64_t> failures{0};
  std::atomic<uint64_t> corrupt{0};
  std::mutex errMutex;
  std::string firstError;

  void fail(std::string const& what) {
    failures.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(errMutex);
    if (firstError.empty()) firstError = what;
  }
};

// Counters written by one thread each; padded so the threads do not share cache lines.
struct alignas(64) Slot {
  std::atomic<uint64_t> value{0};
};

// --- transports: the same small interface over a WebSocket and over a raw TCP socket -------

class WsConn {
 public:
  WsConn(asio::io_context& ioc, Shared& sh) : ws(ioc), shared(sh) {}

  template <class Handler>
  void asyncConnect(Handler&& h) {
    beast::get_lowest_layer(ws).async_connect(
        shared.target, [this, h = std::forward<Handler>(h)](error_code ec) mutable {
          if (ec) return h(ec);
          beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true), ec);
          ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
          if (shared.opt.deflate) {
            // Offer deflate like a browser, but compress our own messages at the fastest
            // level so that the client's compressing does not limit what is measured.
            websocket::permessage_deflate pmd;
            pmd.client_enable = true;
            pmd.compLevel = 1;
            ws.set_option(pmd);
          }
          ws.binary(true);
          ws.auto_fragment(false);
          ws.secure_prng(false);
          ws.write_buffer_bytes(65536);
          std::string host = shared.opt.host + ":" + std::to_string(shared.opt.port);
          ws.async_handshake(host, shared.opt.path, std::move(h));
        });
  }
  template <class Handler>
  void asyncWrite(asio::const_buffer data, Handler&& h) {
    ws.async_write(data, std::forward<Handler>(h));
  }
  template <class Handler>
  void asyncReadSome(asio::mutable_buffer data, Handler&& h) {
    ws.async_read_some(data, std::forward<Handler>(h));
  }
  template <class Handler>
  void asyncClose(Handler&& h) {
    ws.async_close(websocket::close_code::normal, std::forward<Handler>(h));
  }
  void abort() {
    error_code ec;
    beast::get_lowest_layer(ws).socket().close(ec);
  }

 private:
  websocket::stream<beast::tcp_stream> ws;
  Shared& shared;
};

class TcpConn {
 public:
  TcpConn(asio::io_context& ioc, Shared& sh) : sock(ioc), shared(sh) {}

  template <class Handler>
  void asyncConnect(Handler&& h) {
    sock.async_connect(shared.target, [this, h = std::forward<Handler>(h)](error_code ec) mutable {
      if (!ec) sock.set_option(tcp::no_delay(true), ec);
      h(ec);
    });
  }
  template <class Handler>
  void asyncWrite(asio::const_buffer data, Handler&& h) {
    asio::async_write(sock, data, std::forward<Handler>(h));
  }
  template <class Handler>
  void asyncReadSome(asio::mutable_buffer data, Handler&& h) {
    sock.async_read_some(data, std::forward<Handler>(h));
  }
  template <class Handler>
  void asyncClose(Handler&& h) {
    error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
    asio::post(sock.get_executor(), [h = std::forward<Handler>(h)]() mutable { h(error_code{}); });
  }
  void abort() {
    error_code ec;
    sock.close(ec);
  }

 private:
  tcp::socket sock;
  Shared& shared;
};

// --- throughput -------------------------------------------------------------------------

template <class Conn>
class Pump : public std::enable_shared_from_this<Pump<Conn>> {
 public:
  Pump(asio::io_context& ioc, Shared& sh, Slot& slot)
      : conn(ioc, sh), shared(sh), received(slot), rbuf(kReadChunk) {}

  void start() {
    conn.asyncConnect([self = this->shared_from_this()](error_code ec) {
      if (ec) return self->shared.fail("connect: " + ec.message());
      self->shared.connected.fetch_add(1);
      self->doWrite();
      self->doRead();
    });
  }

 private:
  void doWrite() {
    size_t size = shared.opt.size;
    if (writing || shared.stop.load(std::memory_order_relaxed)) return;
    if (sent - recvd + size > shared.opt.window) return;
    writing = true;
    conn.asyncWrite(asio::buffer(pattern().data() + sent % kPatternPeriod, size),
                    [self = this->shared_from_this()](error_code ec, size_t n) {
                      self->writing = false;
                      if (ec) {
                        if (!self->shared.stop) self->shared.fail("write: " + ec.message());
                        return;
                      }
                      self->sent += n;
                      self->doWrite();
                    });
  }
  void doRead() {
    conn.asyncReadSome(asio::buffer(rbuf), [self = this->shared_from_this()](error_code ec, size_t n) {
      if (ec) {
        if (!self->shared.stop) self->shared.fail("read: " + ec.message());
        return;
      }
      if (!matchesPattern(self->rbuf.data(), n, self->recvd)) {
        self->shared.corrupt.fetch_add(1);
        self->shared.fail("echo does not match what was sent");
        return;
      }
      self->recvd += n;
      self->received.value.fetch_add(n, std::memory_order_relaxed);
      self->doWrite();
      self->doRead();
    });
  }

  Conn conn;
  Shared& shared;
  Slot& received;
  std::vector<char> rbuf;
  uint64_t sent = 0, recvd = 0;
  bool writing = false;
};

// --- latency ----------------------------------------------------------------------------

template <class Conn>
class PingPong : public std::enable_shared_from_this<PingPong<Conn>> {
 public:
  PingPong(asio::io_context& ioc, Shared& sh) : conn(ioc, sh), shared(sh), rbuf(kReadChunk) {
    samples.reserve(sh.opt.count);
  }
  void start(Clock::time_point end) {
    deadline = end;
    conn.asyncConnect([self = this->shared_from_this()](error_code ec) {
      if (ec) return self->shared.fail("connect: " + ec.message());
      self->shared.connected.fetch_add(1);
      self->doPing();
    });
  }
  std::vector<double> samples;  // microseconds

 private:
  static constexpr size_t kWarmupRounds = 200;

  void doPing() {
    if (rounds >= shared.opt.count + kWarmupRounds || Clock::now() >= deadline || shared.stop) {
      conn.abort();
      return;
    }
    got = 0;
    pending = 2;  // the write's completion and the whole echo
    t0 = Clock::now();
    conn.asyncWrite(asio::buffer(pattern().data(), shared.opt.size),
                    [self = this->shared_from_this()](error_code ec, size_t) {
                      if (ec) return self->shared.fail("write: " + ec.message());
                      self->oneDone();
                    });
    doRead();
  }
  void doRead() {
    conn.asyncReadSome(asio::buffer(rbuf), [self = this->shared_from_this()](error_code ec, size_t n) {
      if (ec) return self->shared.fail("read: " + ec.message());
      if (!matchesPattern(self->rbuf.data(), n, self->got)) return self->shared.fail("echo mismatch");
      self->got += n;
      if (self->got < self->shared.opt.size) return self->doRead();
      if (++self->rounds > kWarmupRounds) {
        self->samples.resize(self->samples.size() + 1);
        self->samples.back() = std::chrono::duration<double, std::micro>(Clock::now() - self->t0).count();
      }
      self->oneDone();
    });
  }
  // The next message goes out only when the previous write has completed as well: a
  // WebSocket stream takes one write at a time.
  void oneDone() {
    if (--pending == 0) doPing();
  }

  Conn conn;
  Shared& shared;
  std::vector<char> rbuf;
  Clock::time_point deadline, t0;
  size_t got = 0, rounds = 0;
  int pending = 0;
};

// --- connection set-up --------------------------------------------------------------------

template <class Conn>
class Setup : public std::enable_shared_from_this<Setup<Conn>> {
 public:
  using Done = std::function<void(bool)>;
  Setup(asio::io_context& ioc, Shared& sh, Done d) : conn(ioc, sh), shared(sh), done(std::move(d)) {}

  void start() {
    conn.asyncConnect([self = this->shared_from_this()](error_code ec) {
      if (ec) return self->finish("connect/upgrade: " + ec.message());
      self->conn.asyncWrite(asio::buffer(pattern().data(), kProbe), [self](error_code wec, size_t) {
        if (wec) return self->conn.abort();  // the pending read then fails and reports
        self->oneDone();
      });
      self->doRead();
    });
  }
  // For hold mode: keeps a read pending (so keep-alive pings are answered) until aborted.
  void idle() {
    conn.asyncReadSome(asio::buffer(rbuf), [self = this->shared_from_this()](error_code ec, size_t) {
      if (!ec) self->idle();
    });
  }
  void abort() { conn.abort(); }
  bool closeAfterEcho = true;

 private:
  static constexpr size_t kProbe = 16;

  void doRead() {
    conn.asyncReadSome(asio::buffer(rbuf), [self = this->shared_from_this()](error_code ec, size_t n) {
      if (ec) return self->finish("read: " + ec.message());
      if (!matchesPattern(self->rbuf.data(), n, self->got)) return self->finish("echo mismatch");
      self->got += n;
      if (self->got < kProbe) return self->doRead();
      self->oneDone();
    });
  }
  // Echo complete and probe write complete: the tunnel works. Close it (a close is a write,
  // so it waits for the probe's write) or, in hold mode, keep it with a read pending.
  void oneDone() {
    if (++completed < 2) return;
    if (!closeAfterEcho) {
      done(true);
      return idle();
    }
    conn.asyncClose([self = this->shared_from_this()](error_code) { self->done(true); });
  }
  void finish(std::string const& why) {
    conn.abort();
    if (!shared.stop) shared.fail(why);
    done(false);
  }

  Conn conn;
  Shared& shared;
  Done done;
  std::array<char, 512> rbuf;
  size_t got = 0;
  int completed = 0;
};

// --- driver -----------------------------------------------------------------------------

class Pool {
 public:
  explicit Pool(unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
      contexts.push_back(std::make_unique<asio::io_context>(1));
      guards.push_back(asio::make_work_guard(*contexts.back()));
    }
  }
  ~Pool() { stop(); }
  asio::io_context& pick(size_t i) { return *contexts[i % contexts.size()]; }
  size_t size() const { return contexts.size(); }
  void run() {
    for (auto& c : contexts) threads.emplace_back([ctx = c.get()] { ctx->run(); });
  }
  void stop() {
    for (auto& c : contexts) c->stop();
    for (auto& t : threads) t.join();
    threads.clear();
  }

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
};

void sleepFor(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// Counts what the slots add up during the measured seconds, after the warm-up.
struct Window {
  uint64_t count;    // added during the measured seconds
  uint64_t total;    // all counted at the end of the window
  double elapsed;
};

Window measureWindow(Shared& sh, std::vector<Slot> const& slots) {
  auto total = [&] {
    uint64_t sum = 0;
    for (auto const& s : slots) sum += s.value.load(std::memory_order_relaxed);
    return sum;
  };
  sleepFor(sh.opt.warmup);
  uint64_t const before = total();
  auto const t0 = Clock::now();
  sleepFor(sh.opt.seconds);
  uint64_t const after = total();
  return {after - before, after, std::chrono::duration<double>(Clock::now() - t0).count()};
}

std::string jsonText(std::string const& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += (static_cast<unsigned char>(c) < 0x20) ? ' ' : c;
  }
  return out + "\"";
}

void printCommon(Shared& sh) {
  std::printf("\"connected\":%llu,\"failures\":%llu,\"corrupt\":%llu,\"error\":%s}\n",
              static_cast<unsigned long long>(sh.connected.load()),
              static_cast<unsigned long long>(sh.failures.load()),
              static_cast<unsigned long long>(sh.corrupt.load()), jsonText(sh.firstError).c_str());
  std::fflush(stdout);
}

template <class Conn>
int runThroughput(Shared& sh) {
  Pool pool(sh.opt.threads);
  std::vector<Slot> slots(sh.opt.conns);
  for (unsigned i = 0; i < sh.opt.conns; ++i)
    std::make_shared<Pump<Conn>>(pool.pick(i), sh, slots[i])->start();
  pool.run();
  Window const w = measureWindow(sh, slots);
  double const elapsed = w.elapsed;
  sh.stop = true;
  pool.stop();
  double bytes = static_cast<double>(w.count);
  std::printf("{\"mode\":\"throughput\",\"conns\":%u,\"bytes\":%.0f,\"seconds\":%.3f,\"mbps\":%.2f,",
              sh.opt.conns, bytes, elapsed, bytes / elapsed / 1e6);
  printCommon(sh);
  return 0;
}

template <class Conn>
int runLatency(Shared& sh) {
  Pool pool(1);
  auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(sh.opt.seconds + sh.opt.warmup));
  auto pp = std::make_shared<PingPong<Conn>>(pool.pick(0), sh);
  pp->start(end);
  pool.run();
  while (Clock::now() < end + std::chrono::seconds(2) && pp.use_count() > 1) sleepFor(0.02);
  sh.stop = true;
  pool.stop();
  auto s = pp->samples;
  std::sort(s.begin(), s.end());
  auto pct = [&](double p) {
    if (s.empty()) return 0.0;
    return s[std::min(s.size() - 1, static_cast<size_t>(p * static_cast<double>(s.size())))];
  };
  double mean = 0;
  for (double v : s) mean += v;
  if (!s.empty()) mean /= static_cast<double>(s.size());
  std::printf("{\"mode\":\"latency\",\"samples\":%zu,\"size\":%zu,\"p50_us\":%.1f,\"p99_us\":%.1f,"
              "\"p999_us\":%.1f,\"mean_us\":%.1f,",
              s.size(), sh.opt.size, pct(0.5), pct(0.99), pct(0.999), mean);
  printCommon(sh);
  return 0;
}

template <class Conn>
int runConnect(Shared& sh) {
  Pool pool(sh.opt.threads);
  std::vector<Slot> done(sh.opt.conns);
  // Each worker starts its next set-up when the previous one has finished.
  std::vector<std::function<void()>> loops(sh.opt.conns);
  for (unsigned i = 0; i < sh.opt.conns; ++i) {
    loops[i] = [&, i] {
      if (sh.stop) return;
      std::make_shared<Setup<Conn>>(pool.pick(i), sh, [&, i](bool ok) {
        if (ok) done[i].value.fetch_add(1, std::memory_order_relaxed);
        // A refused connection should not turn the loop into a busy spin.
        if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        asio::post(pool.pick(i), loops[i]);
      })->start();
    };
    asio::post(pool.pick(i), loops[i]);
  }
  pool.run();
  Window const w = measureWindow(sh, done);
  double const elapsed = w.elapsed;
  sh.stop = true;
  sleepFor(0.2);  // let the set-ups in flight finish their close
  pool.stop();
  sh.connected = w.total;
  std::printf("{\"mode\":\"connect\",\"workers\":%u,\"setups\":%llu,\"seconds\":%.3f,\"per_sec\":%.1f,",
              sh.opt.conns, static_cast<unsigned long long>(w.count), elapsed,
              static_cast<double>(w.count) / elapsed);
  printCommon(sh);
  return 0;
}

template <class Conn>
int runHold(Shared& sh) {
  Pool pool(sh.opt.threads);
  unsigned const batch = 64;
  std::atomic<unsigned> finished{0}, opened{0}, next{0};
  std::vector<std::shared_ptr<Setup<Conn>>> tunnels(sh.opt.conns);
  std::function<void()> launch = [&] {
    unsigned i = next.fetch_add(1);
    if (i >= sh.opt.conns) return;
    auto t = std::make_shared<Setup<Conn>>(pool.pick(i), sh, [&](bool ok) {
      if (ok) opened.fetch_add(1);
      finished.fetch_add(1);
      launch();
    });
    t->closeAfterEcho = false;
    tunnels[i] = t;
    t->start();
  };
  for (unsigned i = 0; i < std::min(batch, sh.opt.conns); ++i) asio::post(pool.pick(i), launch);
  pool.run();
  auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(sh.opt.seconds));
  while (finished.load() < sh.opt.conns && Clock::now() < end) sleepFor(0.01);
  sh.connected = opened.load();
  std::printf("{\"mode\":\"hold\",\"requested\":%u,\"open\":%u,", sh.opt.conns, opened.load());
  printCommon(sh);
  // Hold until the driver has taken its measurement and closes our standard input.
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  sh.stop = true;
  pool.stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Shared sh;
  Options& o = sh.opt;
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  try {
    for (auto const& [key, value] : args) {
      if (key == "--mode") o.mode = value;
      else if (key == "--proto") o.proto = value;
      else if (key == "--host") o.host = value;
      else if (key == "--port") o.port = static_cast<unsigned short>(std::stoi(value));
      else if (key == "--path") o.path = value;
      else if (key == "--conns") o.conns = static_cast<unsigned>(std::stoul(value));
      else if (key == "--threads") o.threads = std::max(1u, static_cast<unsigned>(std::stoul(value)));
      else if (key == "--size") o.size = std::stoul(value);
      else if (key == "--window") o.window = std::stoul(value);
      else if (key == "--seconds") o.seconds = std::stod(value);
      else if (key == "--warmup") o.warmup = std::stod(value);
      else if (key == "--count") o.count = std::stoul(value);
      else if (key == "--deflate") o.deflate = value == "1";
      else throw std::runtime_error("unknown option " + key);
    }
    if (o.size == 0 || o.size > kMaxMessage) throw std::runtime_error("--size must be 1..4194304");
    o.window = std::max(o.window, o.size);
    if (o.conns == 0) throw std::runtime_error("--conns must be at least 1");
    sh.target = tcp::endpoint(asio::ip::make_address(o.host), o.port);
    if (!sh.target.address().is_loopback()) throw std::runtime_error("only loopback targets");
  } catch (std::exception const& e) {
    std::cerr << "palinor-bench-client: " << e.what() << "\n";
    return 1;
  }
  bool ws = o.proto == "ws";
  if (o.mode == "throughput") return ws ? runThroughput<WsConn>(sh) : runThroughput<TcpConn>(sh);
  if (o.mode == "latency") return ws ? runLatency<WsConn>(sh) : runLatency<TcpConn>(sh);
  if (o.mode == "connect") return ws ? runConnect<WsConn>(sh) : runConnect<TcpConn>(sh);
  if (o.mode == "hold") return ws ? runHold<WsConn>(sh) : runHold<TcpConn>(sh);
  std::cerr << "palinor-bench-client: unknown mode " << o.mode << "\n";
  return 1;
}
