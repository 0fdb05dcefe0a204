#include "tests/support/raw_listener.h"

#include <array>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

namespace Gateway::Test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct RawListener::State {
    struct Session;

    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::string address;
    std::string answer;
    uint16_t port = 0;
    bool listening = false;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    size_t connections = 0;
    std::vector<std::string> requests;

    std::thread thread;

    void accept();
    void record(std::string bytes) {
        std::lock_guard<std::mutex> lock(mutex);
        requests.push_back(std::move(bytes));
        changed.notify_all();
    }
};

// One accepted connection: reads until its first message is complete, then answers and closes.
struct RawListener::State::Session : std::enable_shared_from_this<Session> {
    Session(tcp::socket s, State& owner) : socket(std::move(s)), owner(owner) {}

    void read() {
        socket.async_read_some(asio::buffer(chunk), [self = shared_from_this()](boost::system::error_code ec,
                                                                                 size_t n) {
            self->data.append(self->chunk.data(), n);
            if (ec) {
                self->owner.record(self->data);
                return;
            }
            // A request line starts with a method in capitals; anything else is no HTTP.
            bool const http = self->data.front() >= 'A' && self->data.front() <= 'Z';
            if (http && self->data.find("\r\n\r\n") == std::string::npos) {
                self->read();
                return;
            }
            self->owner.record(self->data);
            self->answer();
        });
    }

    void answer() {
        asio::async_write(socket, asio::buffer(owner.answer), [self = shared_from_this()](boost::system::error_code,
                                                                                           size_t) {
            boost::system::error_code ignored;
            self->socket.shutdown(tcp::socket::shutdown_both, ignored);
            self->socket.close(ignored);
        });
    }

    tcp::socket socket;
    State& owner;
    std::array<char, 4096> chunk{};
    std::string data;
};

void RawListener::State::accept() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
        if (ec) return;
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++connections;
            changed.notify_all();
        }
        std::make_shared<Session>(std::move(socket), *this)->read();
        accept();
    });
}

RawListener::RawListener(std::string const& address, uint16_t port, std::string answer)
    : state(std::make_shared<State>()) {
    state->address = address;
    state->answer = std::move(answer);
    boost::system::error_code ec;
    tcp::endpoint const endpoint(asio::ip::make_address(address, ec), port);
    if (!ec) state->acceptor.open(endpoint.protocol(), ec);
    // The listener closes first, so its port is left in TIME_WAIT: a later listener must still
    // bind it (a port that another socket listens on stays refused).
    if (!ec) state->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) state->acceptor.bind(endpoint, ec);
    if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return;
    state->listening = true;
    state->port = state->acceptor.local_endpoint().port();
    state->accept();
    state->thread = std::thread([s = state.get()] { s->io.run(); });
}

RawListener::~RawListener() {
    state->io.stop();
    if (state->thread.joinable()) state->thread.join();
}

bool RawListener::listening() const { return state->listening; }

uint16_t RawListener::port() const { return state->port; }

std::string const& RawListener::address() const { return state->address; }

size_t RawListener::connections() const {
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->connections;
}

std::vector<std::string> RawListener::requests() const {
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->requests;
}

bool RawListener::waitForRequests(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(state->mutex);
    return state->changed.wait_for(lock, timeout, [&] { return state->requests.size() >= count; });
}

}  // namespace Gateway::Test
