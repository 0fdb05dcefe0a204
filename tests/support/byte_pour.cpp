#include "tests/support/byte_pour.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace Gateway::Test {

namespace {

using Clock = std::chrono::steady_clock;

// Waits until fd is ready for `events` or the deadline passes.
bool waitReady(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        int const r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 200)));
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
    }
}

// Writes head, then filler over and over, on a connected socket.
PourResult pourOn(int fd, std::string const& head, std::string const& filler, std::size_t limit,
                  Clock::time_point deadline, std::atomic<bool> const* stop = nullptr) {
    // A small send buffer keeps what our own kernel holds out of the figure.
    int const sendBuffer = 64 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    PourResult result;
    std::string const* piece = &head;
    std::size_t offset = 0;
    while (result.accepted < limit) {
        if (stop && *stop) {
            result.error = "stopped";
            return result;
        }
        if (offset == piece->size()) {
            piece = &filler;
            offset = 0;
        }
        if (!waitReady(fd, POLLOUT, deadline)) {
            result.error = "timed out with the connection still taking bytes";
            return result;
        }
        std::size_t const want = std::min(piece->size() - offset, limit - result.accepted);
        ssize_t const n = ::send(fd, piece->data() + offset, want, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            result.refused = true;
            result.error = std::strerror(errno);
            return result;
        }
        offset += static_cast<std::size_t>(n);
        result.accepted += static_cast<std::size_t>(n);
    }
    result.error = "the whole limit was taken";
    return result;
}

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

}  // namespace

PourResult pourInto(uint16_t port, std::string const& head, std::string const& filler, std::size_t limit,
                    std::chrono::milliseconds timeout) {
    PourResult result;
    int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        result.error = std::strerror(errno);
        return result;
    }
    sockaddr_in const address = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0) {
        result.error = std::string("connect: ") + std::strerror(errno);
    } else {
        result = pourOn(fd, head, filler, limit, Clock::now() + timeout);
    }
    ::close(fd);
    return result;
}

struct PouringListener::State {
    int listenFd = -1;
    uint16_t port = 0;
    std::string head;
    std::string filler;
    std::size_t limit = 0;
    std::chrono::milliseconds timeout{};
    std::atomic<bool> stop{false};

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    bool done = false;
    PourResult result;

    std::thread thread;

    void serve() {
        Clock::time_point const deadline = Clock::now() + timeout;
        PourResult r;
        int fd = -1;
        while (!stop && fd < 0) {
            if (waitReady(listenFd, POLLIN, std::min(deadline, Clock::now() + std::chrono::milliseconds(200)))) {
                fd = ::accept(listenFd, nullptr, nullptr);
            } else if (Clock::now() >= deadline) {
                break;
            }
        }
        if (fd < 0) {
            r.error = "no connection";
        } else {
            // The request head first; whatever body follows stays unread.
            std::string request;
            char chunk[4096];
            while (!stop && request.find("\r\n\r\n") == std::string::npos && waitReady(fd, POLLIN, deadline)) {
                ssize_t const n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0) break;
                request.append(chunk, static_cast<std::size_t>(n));
            }
            r = pourOn(fd, head, filler, limit, deadline, &stop);
            ::close(fd);
        }
        std::lock_guard<std::mutex> lock(mutex);
        result = r;
        done = true;
        changed.notify_all();
    }
};

PouringListener::PouringListener(std::string head, std::string filler, std::size_t limit,
                                 std::chrono::milliseconds timeout)
    : state(std::make_shared<State>()) {
    state->head = std::move(head);
    state->filler = std::move(filler);
    state->limit = limit;
    state->timeout = timeout;
    state->listenFd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (state->listenFd < 0 || ::bind(state->listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(state->listenFd, 8) != 0 ||
        ::getsockname(state->listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return;
    }
    state->port = ntohs(address.sin_port);
    state->thread = std::thread([s = state.get()] { s->serve(); });
}

PouringListener::~PouringListener() {
    state->stop = true;
    if (state->thread.joinable()) state->thread.join();
    if (state->listenFd >= 0) ::close(state->listenFd);
}

uint16_t PouringListener::port() const { return state->port; }

bool PouringListener::waitDone(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(state->mutex);
    return state->changed.wait_for(lock, timeout, [&] { return state->done; });
}

PourResult PouringListener::result() const {
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->result;
}

}  // namespace Gateway::Test
