#include "src/tcp/tcp_client.h"
#include "src/tcp/failure_code.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/error.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <exception>
#include <memory>

namespace Gateway {

namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

template <bool SSL>
TcpClient<SSL>::TcpClient(boost::asio::any_io_executor const& executor) : executor(executor) {
    if constexpr (SSL) {
        context.emplace(ssl::context::tls_client);
        SSL_CTX* native = context->native_handle();
        if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
            SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1) {
            throw boost::system::system_error(
                boost::system::error_code(static_cast<int>(::ERR_get_error()),
                                          boost::asio::error::get_ssl_category()),
                "SSL_CTX_set_proto_version");
        }
        context->set_options(ssl::context::no_compression);
        context->set_default_verify_paths();
        context->set_verify_mode(ssl::verify_peer);
        stream.emplace(executor, *context);
    } else {
        stream.emplace(executor);
    }
}

namespace {

// Prepares the TLS session of the next handshake: SNI and the host name check.
bool setupTls(::SSL* native, std::string const& host) {
    // The server name goes out as given; a failure only loses SNI, not the check below.
    SSL_set_tlsext_host_name(native, host.c_str());

    X509_VERIFY_PARAM* param = SSL_get0_param(native);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    boost::system::error_code ec;
    boost::asio::ip::make_address(host, ec);
    if (!ec) {
        return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
    }
    return !host.empty() && X509_VERIFY_PARAM_set1_host(param, host.data(), host.size()) == 1;
}

} // namespace

template <bool SSL>
void TcpClient<SSL>::asyncConnect(std::string_view host, uint16_t port,
                                  std::chrono::nanoseconds timeout, Callback&& callback) {
    std::string const hostText(host);
    if (hostText.find('\0') != std::string::npos) {
        // The resolver and SNI would read the name only up to the zero byte and so reach,
        // and check, another host.
        boost::asio::post(executor, [callback = std::move(callback)]() {
            callback(Error(ERR_RESOLVE, boost::asio::error::host_not_found));
        });
        return;
    }
    if (used) {
        if constexpr (SSL) {
            // A TLS session cannot be reused on a new socket: start over with a new one.
            stream.emplace(executor, *context);
        } else {
            beast::error_code ignored;
            stream->socket().close(ignored);
        }
    }
    used = true;

    if constexpr (SSL) {
        if (!setupTls(stream->native_handle(), hostText)) {
            // Without the host check the peer would go unchecked: refuse to connect.
            boost::asio::post(executor, [callback = std::move(callback)]() {
                callback(Error(ERR_HANDSHAKE, boost::asio::error::invalid_argument));
            });
            return;
        }
    }

    // An address is connected as it is written: no lookup, and so no wait for one.
    boost::system::error_code notAnAddress;
    auto const address = boost::asio::ip::make_address(hostText, notAnAddress);
    if (!notAnAddress) {
        doConnect(tcp::endpoint(address, port), timeout, std::move(callback));
        return;
    }

    // Held by the lookup's handler alone, so that a lookup that goes away (its context shuts
    // down) lets go of what the callback holds; close() takes the callback out before it gives
    // the lookup up. The handler refers to this object only while the lookup has not been
    // abandoned: once it has, the owner may be gone.
    auto pending = std::make_shared<Lookup>(std::move(callback));
    try {
        pending->request = NameLookup::start(
            hostText, std::to_string(port), executor,
            [this, pending, timeout](beast::error_code const& ec, tcp::resolver::results_type const& results) {
                if (pending->abandoned) {
                    return;
                }
                lookup.reset();
                if (ec || results.empty()) {
                    pending->callback(Error(ERR_RESOLVE, ec));
                    return;
                }
                doConnect(results.begin()->endpoint(), timeout, std::move(pending->callback));
            });
        lookup = pending;
    } catch (std::exception const& e) {
        boost::asio::post(executor, [pending, ec = failureCode(e)]() { pending->callback(Error(ERR_RESOLVE, ec)); });
    }
}

template <bool SSL>
TcpClient<SSL>::~TcpClient() {
    if (auto const pending = lookup.lock()) {
        pending->abandon();
    }
}

template <bool SSL>
void TcpClient<SSL>::close() {
    if (auto const ended = lookup.lock()) {
        lookup.reset();
        Callback callback = std::move(ended->callback);
        ended->abandon();
        boost::asio::post(executor, [callback = std::move(callback)]() {
            callback(Error(ERR_RESOLVE, boost::asio::error::operation_aborted));
        });
    }
    // Closing the socket also cancels the stream's timers and fails a pending connect or
    // handshake.
    beast::get_lowest_layer(*stream).close();
}

template <bool SSL>
void TcpClient<SSL>::doConnect(tcp::endpoint const& endpoint, std::chrono::nanoseconds timeout,
                               Callback&& callback) {
    auto& layer = beast::get_lowest_layer(*stream);
    layer.expires_after(timeout);
    layer.async_connect(endpoint, [this, callback = std::move(callback)](
                                      beast::error_code const& ec) mutable {
        if (ec == beast::error::timeout) {
            callback(Error(ERR_TIMEOUT, ec));
        } else if (ec) {
            callback(Error(ERR_CONNECT, ec));
        } else {
            onConnect(std::move(callback));
        }
    });
}

template <bool SSL>
void TcpClient<SSL>::onConnect(Callback&& callback) {
    auto& layer = beast::get_lowest_layer(*stream);
    beast::error_code ignored;
    layer.socket().set_option(tcp::socket::keep_alive(true), ignored);
    if constexpr (SSL) {
        // The connect deadline keeps running: connect and handshake share the timeout.
        stream->async_handshake(ssl::stream_base::client, [this, callback = std::move(callback)](
                                                              beast::error_code const& ec) {
            if (ec) {
                callback(Error(ERR_HANDSHAKE, ec));
                return;
            }
            beast::get_lowest_layer(*stream).expires_never();
            callback(Error(ERR_OK));
        });
    } else {
        layer.expires_never();
        callback(Error(ERR_OK));
    }
}

template class TcpClient<false>;
template class TcpClient<true>;

} // namespace Gateway
