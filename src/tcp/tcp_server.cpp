/*
 * Listens on one address and gives the owner one callback per asyncAccept call. A plain listener
 * arms one async_accept per call and wraps the socket in a stream at once. A TLS listener runs its
 * own accept loop on the acceptor's strand, starts each handshake on the connection's strand and
 * posts its result back, where deliver() completes the waiting callback or queues the result in
 * ready. waiting, accepting and ready are touched only on that strand, where asyncWait's timer
 * also runs.
 */
#include "src/tcp/tcp_server.h"

#include <cstdlib>
#include <exception>
#include <stdexcept>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>
#include <boost/throw_exception.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "src/tcp/failure_code.h"

namespace Gateway {

namespace {

constexpr int kBacklog = 128;
// Each TLS handshake has this long from its TCP accept; a client that stays silent is dropped when
// it runs out.
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);

// Picks the first protocol of the client's list that we also offer.
int selectAlpn(SSL*, unsigned char const** out, unsigned char* outlen, unsigned char const* in,
               unsigned int inlen, void* arg) {
    auto const* wire = static_cast<std::string const*>(arg);
    unsigned char* selected = nullptr;
    // The client's list goes in first, so its order decides: a client offering h2 then http/1.1 to
    // a server offering both gets h2, and selected points into the client's buffer.
    int const rc = SSL_select_next_proto(&selected, outlen, in, inlen,
                                         reinterpret_cast<unsigned char const*>(wire->data()),
                                         static_cast<unsigned int>(wire->size()));
    // With no common protocol the handshake fails with a fatal alert instead of going on without
    // ALPN.
    if (rc != OPENSSL_NPN_NEGOTIATED) return SSL_TLSEXT_ERR_ALERT_FATAL;
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
}

}  // namespace

// The acceptor lives on a strand of a randomly chosen pool context; pool must not be empty, since
// the index is taken modulo its size.
template <bool SSL>
TcpServer<SSL>::TcpServer(std::vector<boost::asio::io_context>& pool, std::string_view address,
                          uint16_t port, Cfg::SslOpt const& opt, std::list<std::string> const& alpn)
    : ioContexts(&pool),
      acceptor(boost::asio::make_strand(pool[static_cast<size_t>(std::rand()) % pool.size()])),
      sslOpt(opt) {
    boost::asio::ip::tcp::endpoint const endpoint(boost::asio::ip::make_address(address), port);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(boost::asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(kBacklog);

    if constexpr (SSL) {
        for (auto const& name : alpn) {
            // Each name goes out as one length byte followed by that many bytes of the name, the
            // list format SSL_select_next_proto reads.
            size_t const len = name.size() % 256;
            alpnWire.push_back(static_cast<char>(len));
            alpnWire.append(name, 0, len);
        }
        sslContext.emplace(boost::asio::ssl::context::tls_server);
        SSL_CTX* ctx = sslContext->native_handle();
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
        SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION);
        // alpnWire is declared before sslContext, so it is destroyed after the context that holds
        // its address.
        if (!alpnWire.empty()) SSL_CTX_set_alpn_select_cb(ctx, &selectAlpn, &alpnWire);

        if (sslOpt.enabled()) {
            // Installed even for an empty passphrase: without it OpenSSL would ask for one on
            // the terminal and hold the start-up until someone types it.
            sslContext->set_password_callback(
                [this](std::size_t, boost::asio::ssl::context::password_purpose) {
                    // sslOpt is declared before sslContext, so it outlives this callback that
                    // reads it.
                    return sslOpt.passphrase.value;
                });
            sslContext->use_private_key_file(sslOpt.key.value, boost::asio::ssl::context::pem);
            sslContext->use_certificate_chain_file(sslOpt.cert.value);
            // A key of another certificate would fail every handshake later: refuse it now.
            ::ERR_clear_error();
            // The error queue was cleared just above, so ERR_get_error reports this check's
            // failure rather than a leftover from loading the files.
            if (SSL_CTX_check_private_key(ctx) != 1) {
                BOOST_THROW_EXCEPTION(boost::system::system_error(
                    boost::system::error_code(static_cast<int>(::ERR_get_error()),
                                              boost::asio::error::get_ssl_category()),
                    "check_private_key"));
            }
            if (!sslOpt.dhparams.value.empty()) {
                sslContext->use_tmp_dh_file(sslOpt.dhparams.value);
            }
            if (!sslOpt.ca.value.empty()) sslContext->load_verify_file(sslOpt.ca.value);
            // An empty setting keeps OpenSSL's default ciphers; a list OpenSSL refuses ends
            // construction with the runtime_error.
            if (!sslOpt.ciphers.value.empty() &&
                SSL_CTX_set_cipher_list(ctx, sslOpt.ciphers.value.c_str()) != 1) {
                BOOST_THROW_EXCEPTION(std::runtime_error("Error Set SSL Ciphers"));
            }
        }
    } else {
        (void)alpn;
    }
}

template <bool SSL>
TcpServer<SSL>::~TcpServer() = default;

template <bool SSL>
boost::asio::any_io_executor TcpServer<SSL>::pickExecutor() {
    // A new strand per call, so each connection's handlers are serialized apart from the
    // listener's and from other connections on the same context.
    auto& ctx = (*ioContexts)[static_cast<size_t>(std::rand()) % ioContexts->size()];
    return boost::asio::make_strand(ctx);
}

template <bool SSL>
void TcpServer<SSL>::asyncAccept(AcceptCallback&& callback) {
    if constexpr (!SSL) {
        // Stored before async_accept so that the catch branch's deliver() still finds it and calls
        // it with the error.
        waiting = std::move(callback);
        try {
            acceptor.async_accept(pickExecutor(), [this](boost::system::error_code const& ec, Socket socket) {
                // A moved-from std::function need not be empty; clearing it before cb runs keeps a
                // new asyncAccept made from cb from being overwritten.
                AcceptCallback cb = std::move(waiting);
                waiting = nullptr;
                if (ec) {
                    cb(Error(ERR_ACCEPT, ec), nullptr);
                    return;
                }
                boost::system::error_code ignored;
                socket.set_option(boost::asio::socket_base::keep_alive(true), ignored);
                onAccept(std::move(socket), std::move(cb));
            });
        } catch (std::exception const& e) {
            // The context picked for the connection or the operation itself could not be set
            // up: the owner hears of it from the listener's strand, as of a failed accept.
            boost::asio::post(acceptor.get_executor(),
                              [this, ec = failureCode(e)] { deliver(Error(ERR_ACCEPT, ec), nullptr); });
        }
    } else {
        // Posted because ready, waiting and accepting belong to the listener strand, while the
        // owner may call from anywhere.
        boost::asio::post(acceptor.get_executor(), [this, cb = std::move(callback)]() mutable {
            if (!ready.empty()) {
                Ready next = std::move(ready.front());
                ready.pop_front();
                // A queued ERR_ACCEPT leaves the loop stopped so the owner can pause; any other
                // result restarts the loop if it had stopped.
                if (!accepting && next.error.code != ERR_ACCEPT) doAcceptTls();
                cb(next.error, std::move(next.stream));
                return;
            }
            // Nothing is ready: the callback waits for deliver(), and the loop starts unless an
            // accept is already armed.
            waiting = std::move(cb);
            if (!accepting) doAcceptTls();
        });
    }
}

template <bool SSL>
void TcpServer<SSL>::onAccept(Socket socket, AcceptCallback&& callback) {
    if constexpr (!SSL) {
        std::unique_ptr<Stream> stream;
        try {
            stream = std::make_unique<Stream>(std::move(socket));
        } catch (std::exception const& e) {
            callback(Error(ERR_ACCEPT, failureCode(e)), nullptr);
            return;
        }
        callback(Error(ERR_OK), std::move(stream));
    } else {
        (void)socket;
        (void)callback;
    }
}

template <bool SSL>
void TcpServer<SSL>::doAcceptTls() {
    if constexpr (SSL) {
        accepting = true;
        try {
            acceptor.async_accept(pickExecutor(), [this](boost::system::error_code const& ec, Socket socket) {
                accepting = false;
                if (ec) {
                    // Stop here: the owner pauses before it asks again.
                    if (ec != boost::asio::error::operation_aborted) deliver(Error(ERR_ACCEPT, ec), nullptr);
                    return;
                }
                boost::system::error_code ignored;
                socket.set_option(boost::asio::socket_base::keep_alive(true), ignored);
                try {
                    doHandshake(std::move(socket));
                } catch (std::exception const& e) {
                    // No stream for this connection: stop as after a failed accept.
                    deliver(Error(ERR_ACCEPT, failureCode(e)), nullptr);
                    return;
                }
                // Re-armed right after the handshake is started, so the next TCP accept does not
                // wait for this handshake.
                doAcceptTls();
            });
        } catch (std::exception const& e) {
            // The context picked for the connection or the operation itself could not be set up.
            accepting = false;
            deliver(Error(ERR_ACCEPT, failureCode(e)), nullptr);
        }
    }
}

template <bool SSL>
void TcpServer<SSL>::doHandshake(Socket socket) {
    if constexpr (SSL) {
        auto stream = std::make_unique<Stream>(std::move(socket), *sslContext);
        boost::beast::get_lowest_layer(*stream).expires_after(kHandshakeTimeout);
        // Taken before the handler's capture moves the pointer out and leaves stream empty.
        Stream& ref = *stream;
        ref.async_handshake(boost::asio::ssl::stream_base::server,
                            [this, stream = std::move(stream)](boost::system::error_code const& ec) mutable {
                                // The deadline covered only the handshake; left set, it would
                                // close the owner's connection 30 s after accept.
                                boost::beast::get_lowest_layer(*stream).expires_never();
                                Error const result = ec ? Error(ERR_HANDSHAKE, ec) : Error(ERR_OK);
                                if (ec) stream.reset();  // closes the socket, no alert of ours
                                // The handshake finishes on the connection's strand; deliver()
                                // must run on the listener's, so the result is posted there.
                                boost::asio::post(acceptor.get_executor(),
                                                  [this, result, stream = std::move(stream)]() mutable {
                                                      deliver(result, std::move(stream));
                                                  });
                            });
    } else {
        (void)socket;
    }
}

template <bool SSL>
void TcpServer<SSL>::deliver(Error const& error, std::unique_ptr<Stream> stream) {
    // The owner's pending call takes the result at once; otherwise it waits in ready, in order of
    // completion, for the next asyncAccept.
    if (waiting) {
        AcceptCallback cb = std::move(waiting);
        waiting = nullptr;
        cb(error, std::move(stream));
        return;
    }
    ready.push_back(Ready{error, std::move(stream)});
}

template <bool SSL>
void TcpServer<SSL>::asyncWait(std::chrono::nanoseconds duration, WaitCallback&& callback) {
    // Destroying the previous timer cancels its wait, which then ends with operation_aborted.
    timer.reset();
    timer.emplace(acceptor.get_executor());
    auto const now = boost::asio::steady_timer::clock_type::now();
    auto const max = boost::asio::steady_timer::clock_type::time_point::max();
    // Saturates instead of overflowing: a duration of nanoseconds::max() would wrap now +
    // duration, so the deadline becomes time_point::max().
    timer->expires_at(duration >= max - now ? max : now + duration);
    timer->async_wait(std::move(callback));
}

// Instantiates both variants here, so users of the header need not see these definitions.
template class TcpServer<true>;
template class TcpServer<false>;

}  // namespace Gateway
