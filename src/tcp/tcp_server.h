#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "foundation/cfg/ssl_opt.h"
#include "foundation/error.h"
#include "src/tcp/teardown_switch.h"

namespace Gateway {

// One listening TCP endpoint, with a TLS server context when SSL is true.
//
// The owner asks for one connection at a time: every asyncAccept call produces exactly one
// callback call, with ERR_OK and the connected (and, for TLS, handshaken) stream, or with
// an error and no stream. Each accepted connection gets a strand of its own on an
// I/O context of the pool picked at random.
//
// On a TLS listener the TCP accept and the handshakes are decoupled: the listener takes the
// next socket as soon as the previous TCP accept completed and runs the handshakes (each
// bounded by 30 s) concurrently, so one silent client cannot stall the port. Finished
// handshakes are handed to the owner's pending asyncAccept in the order they finish.
// After an ERR_ACCEPT the listener accepts nothing until the owner calls asyncAccept again.
// ERR_ACCEPT also reports an accept step that failed around the TCP accept itself: the picked
// I/O context could not take the new socket, or no stream could be built on it (out of
// descriptors or memory; the error code says which). An accept step thus never ends in an
// exception and never leaves the owner without its one callback.
//
// The object is neither copied nor moved; it must outlive every handler it started (the
// owner destroys it only when the pool no longer runs).
template <bool SSL>
class TcpServer {
public:
    using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::any_io_executor>;
    using TcpStream = AcceptedTcpStream;
    using Stream = std::conditional_t<SSL, boost::beast::ssl_stream<TcpStream>, TcpStream>;
    using AcceptCallback = std::function<void(Error const&, std::unique_ptr<Stream>)>;
    using WaitCallback = std::function<void(boost::system::error_code const&)>;

    // Throws boost::system::system_error when the socket cannot be opened, bound or put into
    // listening state, a TLS file cannot be loaded (an encrypted key with an empty or wrong
    // passphrase included) or the key does not belong to the certificate; std::runtime_error
    // "Error Set SSL Ciphers" when the cipher list is refused. Logs nothing.
    TcpServer(std::vector<boost::asio::io_context>& pool, std::string_view address, uint16_t port,
              Cfg::SslOpt const& sslOpt, std::list<std::string> const& alpn);
    ~TcpServer();
    TcpServer(TcpServer const&) = delete;
    TcpServer& operator=(TcpServer const&) = delete;

    void asyncAccept(AcceptCallback&& callback);
    // One-shot timer on the listener's strand; a pending earlier wait ends with
    // operation_aborted.
    void asyncWait(std::chrono::nanoseconds duration, WaitCallback&& callback);

private:
    struct Ready {
        Error error;
        std::unique_ptr<Stream> stream;
    };

    boost::asio::any_io_executor pickExecutor();
    void onAccept(Socket socket, AcceptCallback&& callback);  // plain listener
    void doAcceptTls();                                       // TLS listener, on its strand
    void doHandshake(Socket socket);
    void deliver(Error const& error, std::unique_ptr<Stream> stream);  // on the listener strand

    std::vector<boost::asio::io_context>* ioContexts;
    boost::asio::ip::tcp::acceptor acceptor;
    Cfg::SslOpt sslOpt;
    std::string alpnWire;
    std::optional<boost::asio::ssl::context> sslContext;
    std::optional<boost::asio::steady_timer> timer;

    // The owner's callback of the accept in progress; set by asyncAccept, then touched only on
    // the listener's strand.
    AcceptCallback waiting;
    // TLS listener state, touched only on the listener's strand.
    bool accepting = false;
    std::deque<Ready> ready;
};

}  // namespace Gateway
