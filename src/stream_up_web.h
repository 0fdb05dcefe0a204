#pragma once

#include "src/stream_interface.h"
#include "src/tcp/teardown_switch.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace Gateway {

// The client side of a tunnel: an accepted WebSocket turned into a byte stream. A read gathers
// payload bytes of one or more client messages (at most 32768 bytes) and reports how many
// messages it completed; a write sends the bytes as one binary message. The client's close
// frame ends the pending read at once (ERR_READ, closed), while the WebSocket layer goes on
// answering it and waiting for the client's end of TCP; asyncShutdown then waits for that.
// A frame that the WebSocket layer refuses (a protocol violation, a message too big) also
// ends the read at once, with the layer's error, once its close frame has gone out; our end
// of the connection and the wait for the client's (throwing away what it still sends) are
// then left to asyncShutdown.
// The WebSocket layer sends that close frame only once no write of ours is under way; while
// the client takes nothing, a write can be held back for good. A read that stands still, with
// no read of the TCP stream under way, while a write of the TCP stream is held back and no
// ping waits for its answer, is waiting to answer a refused frame: after PARK_CONFIRM it ends
// with an error of the protocol-violation kind, which says so, and the WebSocket layer's own
// answer follows if the held write ever ends.
// A compressed message that does not inflate ends the read with the inflater's error, and the
// WebSocket layer gives up the stream without a close frame: asyncShutdown sends it (1007)
// before our end of the connection.
// A write that the WebSocket layer gives up (operation aborted) while it ends the stream after
// a refused frame ends with the closed error: the client's side is ending, not failing.
class StreamUpWeb : public StreamInterface, public std::enable_shared_from_this<StreamUpWeb> {
public:
    using PlainWs = boost::beast::websocket::stream<AcceptedTcpStream, true>;
    using SslWs = boost::beast::websocket::stream<boost::beast::ssl_stream<AcceptedTcpStream>, true>;

    static constexpr std::size_t READ_CHUNK = 32768;
    static constexpr std::chrono::milliseconds PARK_CONFIRM{100};

    explicit StreamUpWeb(PlainWs&& ws);
    explicit StreamUpWeb(SslWs&& ws);
    ~StreamUpWeb() override;

    boost::asio::any_io_executor getExecutor() override;
    // A client stream cannot connect: the handler gets ERR_CONNECT before this returns.
    void asyncConnect(std::chrono::nanoseconds timeout, ConnectHandler&& handler) override;
    // The WebSocket read keeps this object alive; it may outlive the handler (closing handshake).
    void asyncRead(boost::beast::flat_buffer& buffer, IoHandler&& handler) override;
    void asyncWrite(boost::asio::const_buffer const& data, IoHandler&& handler) override;
    void close() override;
    std::string remoteAddress() override;
    uint16_t remotePort() override;
    // Starts the closing handshake; reads keep returning the client's data messages (to be
    // thrown away) until its close frame ends them. After the client's close frame it only
    // waits until the handshake that the close frame started has ended, and after a refused
    // frame it ends our sending direction and reads and throws away what the client still
    // sends until its end of TCP (ERR_OK once the client has ended its TCP connection, in
    // whatever way).
    void asyncShutdown(bool failure, ConnectHandler&& handler) override;

private:
    // One read step into the prepared chunk, after `total` bytes were already read.
    void doReadSome(boost::asio::mutable_buffer chunk, std::size_t total);
    // total includes the step's own bytes.
    void onReadSome(boost::asio::mutable_buffer chunk, std::size_t total, std::size_t step,
                    boost::beast::error_code const& ec);
    // Ends the pending read as soon as the client's close frame has come.
    void onCloseFrame();
    // The WebSocket read that carried the close frame has ended: so has the closing handshake.
    void onClosingEnd(boost::beast::error_code const& ec);
    // Our end of the connection after a refused frame: the end of our sending direction, then
    // what the client still sends is read and thrown away until its end of TCP.
    void doDrain(ConnectHandler&& handler);
    // The end of our sending direction (TLS: close_notify, then TCP), then doDrain.
    void doEnd(ConnectHandler&& handler);
    void doDrainRead(ConnectHandler&& handler);
    bool messageDone() const;
    void onControl(boost::beast::websocket::frame_type kind);
    // The pending read waits, with nothing under way that would move it on (see above).
    bool readParked();
    // Called at every move of the TCP stream: a read that may have come to a standstill is
    // looked at again once the layers above have done what the move set off.
    void onStir();
    void doConfirmParked();
    // The pending read waits to answer a refused frame behind a held write: it ends here.
    void onRefusedBehindWrite();
    // The WebSocket layer has answered a refused frame, or will do so, or has given up the
    // stream for a message that does not inflate.
    bool refusalAnswered();
    // The category of the inflater's errors.
    static boost::system::error_category const& inflateErrors();
    AcceptedTcpStream& tcpLayer();
    TeardownSwitch& teardownSwitch();

    std::optional<PlainWs> wsPlain;
    std::optional<SslWs> wsSsl;
    std::size_t messages = 0;   // messages completed by the current read
    bool midMessage = false;    // payload of a message was read but not yet its end
    IoHandler readHandler;      // the caller's pending read
    std::size_t readTotal = 0;  // bytes of the pending read so far
    bool closeReceived = false;
    std::optional<Error> closingEnd;  // result of the closing handshake, once it has ended
    ConnectHandler closingWaiter;     // asyncShutdown waiting for closingEnd
    std::vector<char> drainSpace;     // what the client sends after a refused frame goes here
    bool pingUnanswered = false;      // a ping came; the WebSocket layer's read answers it
    bool refusedBehindWrite = false;  // the read was ended while it waited to answer a refused frame
    bool shutdownStarted = false;
    bool inflateFailed = false;       // a message did not inflate: our close frame 1007 is owed
    bool parkWatch = false;           // a look at a standstill of the read is posted or timed
    std::uint64_t parkStirs = 0;      // the stream's stirs when the standstill was first seen
    boost::asio::steady_timer parkTimer;
};

} // namespace Gateway
