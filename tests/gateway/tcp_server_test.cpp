// The listener on its own: bind conflicts, TLS settings, ALPN choice, restart timer.
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>

#include "src/tcp/tcp_server.h"
#include "tests/support/free_port.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certs.h"

using namespace std::chrono_literals;
namespace asio = boost::asio;
using Gateway::Error;
using Gateway::TcpServer;

namespace {

class TcpServerTest : public ::testing::Test {
protected:
    // certs writes into dir.path(), which works because dir is declared before certs; the TLS
    // options then point at the generated server key and certificate.
    TcpServerTest() : pool(1), certs(dir.path()) {
        tls.key.value = certs.serverKey;
        tls.cert.value = certs.serverCert;
    }

    // Runs the pool until `done` holds (bounded).
    template <class Pred>
    void runUntil(Pred done) {
        // At most 100 slices of 50 ms, about 5 s. restart is needed because run_for leaves the
        // context stopped once it runs out of work.
        for (int i = 0; i < 100 && !done(); ++i) {
            pool[0].restart();
            pool[0].run_for(50ms);
        }
    }

    // A TLS client offering `alpn` (wire form; empty: no ALPN). Returns the handshake result
    // and the protocol the server chose.
    std::pair<boost::system::error_code, std::string> clientHandshake(uint16_t port, std::string const& alpn) {
        asio::ssl::context ctx(asio::ssl::context::tls_client);
        if (!alpn.empty()) {
            // Wire form puts each name after its length byte, for example \x02h2.
            SSL_CTX_set_alpn_protos(ctx.native_handle(), reinterpret_cast<unsigned char const*>(alpn.data()),
                                    static_cast<unsigned>(alpn.size()));
        }
        asio::ssl::stream<asio::ip::tcp::socket> client(pool[0], ctx);
        client.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
        boost::system::error_code result;
        bool finished = false;
        client.async_handshake(asio::ssl::stream_base::client, [&](boost::system::error_code ec) {
            result = ec;
            finished = true;
        });
        // Both the client's handshake handler and the server's accept handler must have run before
        // the result is read.
        runUntil([&] { return finished && accepted; });
        unsigned char const* chosen = nullptr;
        unsigned len = 0;
        SSL_get0_alpn_selected(client.native_handle(), &chosen, &len);
        // With no protocol chosen, chosen stays null and the length is forced to 0, giving an
        // empty string.
        return {result, std::string(reinterpret_cast<char const*>(chosen), chosen ? len : 0)};
    }

    std::vector<asio::io_context> pool;
    Gateway::Test::TempDir dir;
    Gateway::Test::TestCerts certs;
    Gateway::Cfg::SslOpt tls;
    // Set by the accept handler of the ALPN test and read by the wait in clientHandshake.
    bool accepted = false;
};

}  // namespace

TEST_F(TcpServerTest, SecondListenerOnAPortFailsToBind) {
    uint16_t const port = Gateway::Test::freePort();
    // first keeps the port bound for the whole test, so the second bind fails with a system_error
    // whose text starts with bind: and the FAIL line is never reached.
    TcpServer<false> first(pool, "127.0.0.1", port, {}, {});
    try {
        TcpServer<false> second(pool, "127.0.0.1", port, {}, {});
        FAIL() << "second listener bound";
    } catch (boost::system::system_error const& e) {
        EXPECT_EQ(std::string(e.what()).rfind("bind: ", 0), 0u) << e.what();
    }
}

TEST_F(TcpServerTest, RefusedCipherListIsNotASystemError) {
    // OpenSSL rejects this list, and the server must report it as a runtime_error with a fixed
    // text, not as a system_error.
    tls.ciphers.value = "NO-SUCH-CIPHER";
    try {
        TcpServer<true> server(pool, "127.0.0.1", Gateway::Test::freePort(), tls, {});
        FAIL() << "cipher list accepted";
    } catch (boost::system::system_error const&) {
        FAIL() << "reported as a system error";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "Error Set SSL Ciphers");
    }
}

TEST_F(TcpServerTest, AlpnPicksTheClientsFirstSharedProtocol) {
    struct Case {
        std::string offered;  // wire form
        bool ok;
        std::string chosen;
    } const cases[] = {
        {std::string("\x08http/1.1\x02h2", 12), true, "http/1.1"},
        {std::string("\x02h2\x08http/1.1", 12), true, "h2"},
        {"", true, ""},
        {std::string("\x03" "foo", 4), false, ""},
    };
    uint16_t const port = Gateway::Test::freePort();
    TcpServer<true> server(pool, "127.0.0.1", port, tls, {"h2", "http/1.1"});
    for (auto const& c : cases) {
        SCOPED_TRACE(c.chosen.empty() ? "none" : c.chosen);
        Error result;
        // Reset for each case and a new accept is armed, so the wait below stops only for this
        // case's connection.
        accepted = false;
        server.asyncAccept([&](Error const& error, std::unique_ptr<TcpServer<true>::Stream> stream) {
            result = error;
            // A stream is handed over exactly when the error is ERR_OK, and a failed handshake
            // gives null.
            EXPECT_EQ(stream != nullptr, error.code == Gateway::ERR_OK);
            accepted = true;
        });
        auto [ec, chosen] = clientHandshake(port, c.offered);
        ASSERT_TRUE(accepted);
        EXPECT_EQ(!ec, c.ok) << ec.message();
        EXPECT_EQ(result.code, c.ok ? Gateway::ERR_OK : Gateway::ERR_HANDSHAKE) << result.toString();
        EXPECT_EQ(chosen, c.chosen);
    }
}

TEST_F(TcpServerTest, NewWaitCancelsThePendingOne) {
    TcpServer<false> server(pool, "127.0.0.1", Gateway::Test::freePort(), {}, {});
    std::vector<boost::system::error_code> results;
    // Each new wait cancels the pending one before the pool runs, so the 1 h and 10 ms waits end
    // aborted, the max wait records nothing, and only the 20 ms wait expires: three results.
    server.asyncWait(1h, [&](boost::system::error_code const& ec) { results.push_back(ec); });
    server.asyncWait(10ms, [&](boost::system::error_code const& ec) { results.push_back(ec); });
    server.asyncWait(std::chrono::nanoseconds::max(), [&](boost::system::error_code const&) {});  // saturates
    server.asyncWait(20ms, [&](boost::system::error_code const& ec) { results.push_back(ec); });
    runUntil([&] { return results.size() == 3; });
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0], asio::error::operation_aborted);
    EXPECT_EQ(results[1], asio::error::operation_aborted);
    EXPECT_FALSE(results[2]);
}
