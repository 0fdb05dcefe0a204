#pragma once
// Pours bytes into one connection until the peer stops taking them: a stand-in for a client
// or a service that sends an HTTP head which never ends. The peer's read buffer is what is
// under test; the count of bytes that the peer's kernel accepted tells how much it took in
// before it gave up (plus what the two kernels' socket buffers held at that moment).
//
//   Gateway::Test::PourResult r = Gateway::Test::pourInto(port, head, filler, 64 << 20, 60s);
//   EXPECT_TRUE(r.refused);                  // the peer closed the connection on us
//   EXPECT_LT(r.accepted, 1u << 20);          // after this many bytes
//
//   Gateway::Test::PouringListener service(answerHead, filler, 64 << 20);
//   ... let the gateway send its request to service.port() ...
//   ASSERT_TRUE(service.waitDone(60s));
//   PourResult r = service.result();        // the pour into the first connection
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace Gateway::Test {

struct PourResult {
    std::size_t accepted = 0;  // bytes handed to the kernel before the pour ended, head included
    bool refused = false;      // the peer closed or reset the connection (a write failed)
    std::string error;         // why the pour ended when it was not refused, or the write's error
};

// Connects to 127.0.0.1:port, writes `head`, then `filler` again and again until a write
// fails, `limit` bytes went out in all, or `timeout` has passed.
PourResult pourInto(uint16_t port, std::string const& head, std::string const& filler, std::size_t limit,
                    std::chrono::milliseconds timeout);

// A loopback listener that takes one connection, reads it up to the end of a request head
// ("\r\n\r\n"), then pours `head` and `filler` into it as pourInto does. Later connections
// are not accepted.
class PouringListener {
public:
    PouringListener(std::string head, std::string filler, std::size_t limit,
                    std::chrono::milliseconds timeout = std::chrono::seconds(60));
    ~PouringListener();
    PouringListener(PouringListener const&) = delete;
    PouringListener& operator=(PouringListener const&) = delete;

    uint16_t port() const;
    // Waits (bounded) until the pour into the first connection has ended.
    bool waitDone(std::chrono::milliseconds timeout) const;
    PourResult result() const;

private:
    struct State;
    std::shared_ptr<State> state;
};

}  // namespace Gateway::Test
