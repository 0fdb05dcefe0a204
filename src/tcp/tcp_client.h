#pragma once

#include "foundation/error.h"
#include "src/tcp/name_lookup.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace Gateway {

// One outgoing TCP connection, under TLS when SSL is true. After a successful asyncConnect
// the owner reads, writes and closes through getStream().
//
// TLS peers are checked: the certificate chain against OpenSSL's default trust store
// (SSL_CERT_FILE / SSL_CERT_DIR or the system store) and the certificate against the host
// (an IP literal against its IP addresses, a name against its DNS names). SNI carries the host.
//
// The connect steps refer to the object by plain pointer: the owner keeps it alive (and at
// the same address) until the callback of a pending asyncConnect has run, and starts at most
// one asyncConnect at a time.
template <bool SSL>
class TcpClient {
public:
    using Stream = std::conditional_t<SSL, boost::beast::ssl_stream<boost::beast::tcp_stream>,
                                      boost::beast::tcp_stream>;
    using Callback = std::function<void(Gateway::Error const&)>;

    // Throws boost::system::system_error when the TLS context cannot be set up.
    explicit TcpClient(boost::asio::any_io_executor const& executor);
    // Gives up a lookup still under way without calling back.
    ~TcpClient();
    TcpClient(TcpClient const&) = delete;
    TcpClient& operator=(TcpClient const&) = delete;

    // Resolves host, connects to the first address found, switches keep-alive on and, for
    // TLS, performs the client handshake. A host written as an IPv4 or IPv6 address is
    // connected as it is, without a lookup; a name is looked up on a thread of its own
    // (NameLookup), so it waits for no other lookup. The timeout covers connect and handshake
    // together (not the lookup). The callback runs exactly once on the
    // stream's executor with ERR_OK, ERR_RESOLVE, ERR_CONNECT, ERR_TIMEOUT or ERR_HANDSHAKE.
    // A host holding a zero byte is ERR_RESOLVE: it is never cut short at that byte. So is a
    // resolve that cannot be started (no thread or memory for it): the call never throws.
    // A repeated call starts from a fresh socket (and a fresh TLS session).
    void asyncConnect(std::string_view host, uint16_t port, std::chrono::nanoseconds timeout,
                      Callback&& callback);

    Stream& getStream() { return *stream; }

    // Closes the socket, and with it ends a pending asyncConnect at once: its callback gets
    // operation_aborted (ERR_RESOLVE while the host name is still being looked up; the connect
    // or handshake step in progress otherwise), and nothing is connected after this call. A
    // lookup that the system has already begun runs to its end on its thread, but its result
    // is thrown away; one not yet begun is never made.
    void close();

    void doConnect(boost::asio::ip::tcp::endpoint const& endpoint, std::chrono::nanoseconds timeout,
                   Callback&& callback);
    void onConnect(Callback&& callback);

private:
    // A name lookup in progress, owned by its handler (and with it the callback); the client
    // only watches it, so that close() can outrun its completion.
    struct Lookup {
        explicit Lookup(Callback&& callback) : callback(std::move(callback)) {}
        // Its completion does nothing any more; the lookup itself is given up.
        void abandon() {
            abandoned = true;
            if (request) {
                request->cancel();
            }
        }
        Callback callback;
        std::shared_ptr<NameLookup> request;
        bool abandoned = false;
    };

    boost::asio::any_io_executor executor;
    std::optional<boost::asio::ssl::context> context;  // engaged only for TLS
    std::optional<Stream> stream;
    bool used = false;
    std::weak_ptr<Lookup> lookup;  // set while the host name is looked up
};

extern template class TcpClient<false>;
extern template class TcpClient<true>;

} // namespace Gateway
