// The listener and the I/O context pool when an I/O context cannot get ready: an accept step
// that fails is reported to the owner, the pool readies every context up front, and tearing the
// pool down with operations pending across contexts touches no freed memory.
//
// An I/O context opens its epoll instance on first use. This program makes its own
// epoll_create1 (the one every context of the program calls), so a test can make that fail
// with EMFILE exactly as it does when the process has run out of descriptors, without starving
// the process itself (the sanitizer build needs descriptors for its own checks).
#include <gtest/gtest.h>

#include <sys/epoll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "src/io_context_pool.h"
#include "src/tcp/tcp_server.h"
#include "tests/support/free_port.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certs.h"

using namespace std::chrono_literals;
namespace asio = boost::asio;
using Gateway::Error;
using Gateway::TcpServer;

namespace {

std::atomic<bool> epollRefused{false};
std::atomic<int> epollCreated{0};

// While it lives, no new epoll instance can be made: EMFILE, as without a free descriptor.
struct EpollRefused {
    EpollRefused() { epollRefused = true; }
    ~EpollRefused() { epollRefused = false; }
    EpollRefused(EpollRefused const&) = delete;
    EpollRefused& operator=(EpollRefused const&) = delete;
};

}  // namespace

extern "C" int epoll_create1(int flags) noexcept {
    if (epollRefused) {
        errno = EMFILE;
        return -1;
    }
    ++epollCreated;
    return static_cast<int>(::syscall(SYS_epoll_create1, flags));
}

namespace {

// Polls every context of `contexts` and `extra` in this thread until `done` holds (bounded).
template <class Pred>
void pollUntil(std::vector<asio::io_context>& contexts, asio::io_context& extra, Pred done,
               std::chrono::milliseconds limit = 10s) {
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        for (auto& context : contexts) {
            context.restart();
            context.poll();
        }
        extra.restart();
        extra.poll();
        std::this_thread::sleep_for(1ms);
    }
}

// One client connection, with the TLS handshake started on a TLS port.
struct Client {
    Client(asio::io_context& io, uint16_t port, bool tls) : stream(io, context) {
        stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
        if (tls) stream.async_handshake(asio::ssl::stream_base::client, [](boost::system::error_code) {});
    }
    asio::ssl::context context{asio::ssl::context::tls_client};
    asio::ssl::stream<asio::ip::tcp::socket> stream;
};

// Fresh contexts, as at start-up, whose epoll instances cannot be made: every asyncAccept still
// ends in exactly one callback. A pick of a context that cannot get ready gives ERR_ACCEPT
// with EMFILE (the accept step must not throw past the owner), a pick of the acceptor's own,
// ready context waits for a client as usual. Once contexts can get ready again, the listener
// accepts.
template <bool SSL>
void acceptWhileContextsCannotGetReady(Gateway::Cfg::SslOpt const& tls) {
    using Stream = typename TcpServer<SSL>::Stream;
    std::vector<asio::io_context> pool(16);
    uint16_t const port = Gateway::Test::freePort();
    TcpServer<SSL> server(pool, "127.0.0.1", port, tls, {});
    asio::io_context clientIo;
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<Error> results;
    auto record = [&](Error const& error, std::unique_ptr<Stream> stream) {
        EXPECT_EQ(stream != nullptr, error.code == Gateway::ERR_OK);
        results.push_back(error);
    };
    auto acceptOne = [&] {
        size_t const before = results.size();
        server.asyncAccept(record);
        pollUntil(pool, clientIo, [&] { return results.size() > before; }, 200ms);
        if (results.size() == before) {
            clients.push_back(std::make_unique<Client>(clientIo, port, SSL));
            pollUntil(pool, clientIo, [&] { return results.size() > before; });
        }
        ASSERT_EQ(results.size(), before + 1);
    };

    {
        EpollRefused refused;
        for (int i = 0; i < 20 && (results.empty() || results.back().code != Gateway::ERR_ACCEPT); ++i) {
            ASSERT_NO_FATAL_FAILURE(acceptOne());
        }
        ASSERT_EQ(results.back().code, Gateway::ERR_ACCEPT) << results.back().toString();
        EXPECT_EQ(results.back().ec, asio::error::no_descriptors) << results.back().toString();
        // Nothing else is pending: no second callback arrives.
        size_t const count = results.size();
        pollUntil(pool, clientIo, [] { return false; }, 300ms);
        EXPECT_EQ(results.size(), count);
    }
    for (int i = 0; i < 3 && results.back().code != Gateway::ERR_OK; ++i) {
        ASSERT_NO_FATAL_FAILURE(acceptOne());
    }
    EXPECT_EQ(results.back().code, Gateway::ERR_OK) << results.back().toString();
}

}  // namespace

TEST(ListenerFault, AcceptOnAContextThatCannotGetReadyIsReportedAsAcceptError) {
    Gateway::Test::TempDir dir;
    Gateway::Test::TestCerts certs(dir.path());
    Gateway::Cfg::SslOpt tls;
    tls.key.value = certs.serverKey;
    tls.cert.value = certs.serverCert;
    {
        SCOPED_TRACE("plain");
        acceptWhileContextsCannotGetReady<false>(tls);
    }
    {
        SCOPED_TRACE("TLS");
        acceptWhileContextsCannotGetReady<true>(tls);
    }
}

// Every context of the pool has its epoll instance from the start: sockets, streams and timers
// made on any of them later need no new one.
TEST(ListenerFault, PoolContextsAreReadyFromTheStart) {
    int const before = epollCreated;
    Gateway::IoContextPool pool(6);
    ASSERT_EQ(pool.contexts().size(), 6u);
    EXPECT_EQ(epollCreated - before, 6);

    EpollRefused refused;
    for (auto& context : pool.contexts()) {
        EXPECT_NO_THROW({
            asio::ip::tcp::socket socket(asio::make_strand(context));
            asio::steady_timer timer(context);
        });
    }
}

// An accept queued on one context owns the socket it will fill, built on another context; the
// pool goes away with that accept still queued (and its listener already gone), in either
// order of the two contexts.
TEST(ListenerFault, PoolTearsDownWithAcceptsPendingAcrossContexts) {
    for (int acceptorIndex = 0; acceptorIndex < 2; ++acceptorIndex) {
        SCOPED_TRACE(acceptorIndex);
        Gateway::IoContextPool pool(2);
        auto& contexts = pool.contexts();
        bool called = false;
        {
            asio::ip::tcp::acceptor acceptor(asio::make_strand(contexts[acceptorIndex]),
                                             {asio::ip::make_address("127.0.0.1"), 0});
            acceptor.async_accept(asio::make_strand(contexts[1 - acceptorIndex]),
                                  [&called](boost::system::error_code, asio::ip::tcp::socket) { called = true; });
        }
        // The pool is destroyed here, its contexts never run again.
        EXPECT_FALSE(called);
    }
}

TEST(ListenerFault, PoolThatCannotMakeAContextReadyThrowsASystemError) {
    EpollRefused refused;
    try {
        Gateway::IoContextPool pool(2);
        FAIL() << "pool built without epoll";
    } catch (boost::system::system_error const& e) {
        EXPECT_EQ(e.code(), asio::error::no_descriptors) << e.what();
    }
}
