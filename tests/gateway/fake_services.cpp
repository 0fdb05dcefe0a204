/*
 * Runs two loopback acceptors on one io_context, driven by a single background thread that the
 * constructor starts once both accepts are armed. Each connection to the verify acceptor gets a
 * VerifySession: it reads one HTTP request, passes it to a callback that appends it to `received`
 * under the mutex, writes the answer captured at accept time, and then shuts the socket down. Each
 * echo connection gets an EchoSession that writes back every chunk it reads. Sessions keep
 * themselves alive through the shared_from_this pointer in their handlers. The destructor stops
 * the context and joins the thread.
 */
#include "tests/gateway/fake_services.h"

#include <array>

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>

namespace Gateway::Test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

struct EchoSession : std::enable_shared_from_this<EchoSession> {
    explicit EchoSession(tcp::socket s) : socket(std::move(s)) {}
    void read() {
        // The captured `self` keeps the session alive while reads and writes succeed; on the first
        // error no handler holds it any more, so the session and its socket go away. Only the `n`
        // bytes just read are written back.
        socket.async_read_some(asio::buffer(data), [self = shared_from_this()](boost::system::error_code ec, size_t n) {
            if (ec) return;
            asio::async_write(self->socket, asio::buffer(self->data, n),
                              [self](boost::system::error_code e, size_t) {
                                  if (!e) self->read();
                              });
        });
    }
    tcp::socket socket;
    std::array<char, 4096> data{};
};

struct VerifySession : std::enable_shared_from_this<VerifySession> {
    VerifySession(tcp::socket s, std::string a, std::function<void(FakeServices::Request)> k)
        : socket(std::move(s)), answer(std::move(a)), keep(std::move(k)) {}
    void run() {
        http::async_read(socket, buffer, request, [self = shared_from_this()](boost::system::error_code ec, size_t) {
            if (ec) return;
            self->keep(self->request);
            // A failed write is not checked: the socket is shut down either way, so the client
            // sees the end of the answer.
            asio::async_write(self->socket, asio::buffer(self->answer), [self](boost::system::error_code, size_t) {
                boost::system::error_code ignored;
                self->socket.shutdown(tcp::socket::shutdown_both, ignored);
            });
        });
    }
    tcp::socket socket;
    std::string answer;
    std::function<void(FakeServices::Request)> keep;
    boost::beast::flat_buffer buffer;
    FakeServices::Request request;
};

}  // namespace

FakeServices::FakeServices()
    : verify(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
      echo(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
      answer("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n") {
    // Binding to port 0 lets the system pick a free port, which is read back here for verifyPort
    // and echoPort.
    verifyPortNo = verify.local_endpoint().port();
    echoPortNo = echo.local_endpoint().port();
    acceptVerify();
    acceptEcho();
    // Both accepts are pending before the thread starts, so io.run has work and does not return at
    // once.
    thread = std::thread([this] { io.run(); });
}

FakeServices::~FakeServices() {
    io.stop();
    thread.join();
}

void FakeServices::setAnswer(std::string raw) {
    std::lock_guard<std::mutex> lock(mutex);
    answer = std::move(raw);
}

std::vector<FakeServices::Request> FakeServices::requests() {
    std::lock_guard<std::mutex> lock(mutex);
    return received;
}

void FakeServices::acceptVerify() {
    verify.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
        if (ec) return;
        std::string current;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // This is a copy taken at accept time: a setAnswer that comes later leaves this
            // connection's answer unchanged.
            current = answer;
        }
        std::make_shared<VerifySession>(std::move(socket), current, [this](Request r) {
            std::lock_guard<std::mutex> lock(mutex);
            received.push_back(std::move(r));
        })->run();
        // The accept is re-armed only after a success, so an accept error such as the cancellation
        // at stop ends accepting on this port.
        acceptVerify();
    });
}

void FakeServices::acceptEcho() {
    echo.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
        if (ec) return;
        std::make_shared<EchoSession>(std::move(socket))->read();
        acceptEcho();
    });
}

}  // namespace Gateway::Test
