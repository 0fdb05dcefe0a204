#pragma once
// A loopback listener on a thread of its own that keeps what every connection sent first,
// answers it with fixed bytes and closes it: a stand-in for a service whose requests are to be
// seen byte for byte, or a watch on a port that nothing may reach.
//
//   Gateway::Test::RawListener service("127.0.0.1", 0, "HTTP/1.1 401 Unauthorized\r\n\r\n");
//   ... let the gateway send to service.port() ...
//   ASSERT_TRUE(service.waitForRequests(1, std::chrono::seconds(10)));
//   std::string head = service.requests()[0];     // "POST /v HTTP/1.1\r\n...\r\n\r\n"
//
//   Gateway::Test::RawListener watch("::1", 80);  // watch.listening(): false when not bound
//   EXPECT_EQ(watch.connections(), 0u);
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Gateway::Test {

class RawListener {
public:
    // Listens on address and port (0: a port of the kernel's choice). A port that cannot be
    // bound leaves the listener idle, listening() false.
    RawListener(std::string const& address, uint16_t port, std::string answer = "");
    ~RawListener();
    RawListener(RawListener const&) = delete;
    RawListener& operator=(RawListener const&) = delete;

    bool listening() const;
    uint16_t port() const;
    std::string const& address() const;

    // Connections accepted so far.
    size_t connections() const;
    // What each connection sent, in the order the connections ended their first message: the
    // bytes up to the end of a request head, the first bytes read when they cannot begin a
    // request line (a TLS handshake record, say), or whatever came before the peer closed.
    std::vector<std::string> requests() const;
    // Waits (bounded) until `count` connections have been recorded.
    bool waitForRequests(size_t count, std::chrono::milliseconds timeout) const;

private:
    struct State;
    std::shared_ptr<State> state;
};

}  // namespace Gateway::Test
