// The engine against a real RabbitMQ broker, driven over a plain blocking socket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "management/amqp/address.h"
#include "management/amqp/channel.h"
#include "management/amqp/connection.h"
#include "management/amqp/connection_handler.h"
#include "management/amqp/envelope.h"
#include "management/amqp/flags.h"
#include "management/amqp/reliable.h"
#include "tests/support/rabbit_broker.h"

namespace {

using Events = std::vector<std::string>;

// Connects to the broker over loopback in its constructor. It is both the connection's output
// (onData writes to the socket) and its input (pump reads from it), and events keeps the handler
// callbacks in arrival order.
class SocketHandler : public AMQP::ConnectionHandler {
 public:
  explicit SocketHandler(uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // connected is true only if connect succeeded. onData and pump both stop while it is false, so
    // after a failed connect every send is skipped and pump returns done() at once.
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~SocketHandler() override { ::close(fd); }

  void onData(AMQP::Connection*, char const* buffer, size_t size) override {
    while (connected && size > 0) {
      // Loops because send may write fewer bytes than asked. MSG_NOSIGNAL makes a closed peer
      // produce an error return instead of a SIGPIPE that would end the test process.
      ssize_t n = ::send(fd, buffer, size, MSG_NOSIGNAL);
      // A zero or negative return ends the connection for good, and the rest of the buffer is
      // dropped.
      if (n <= 0) {
        connected = false;
        return;
      }
      buffer += n;
      size -= static_cast<size_t>(n);
    }
  }
  void onReady(AMQP::Connection*) override { events.push_back("ready"); }
  void onError(AMQP::Connection*, char const* message) override {
    events.push_back(std::string("error:") + message);
  }
  void onClosed(AMQP::Connection*) override { events.push_back("closed"); }

  // Feeds received bytes to the connection until `done` holds, the socket ends or ten
  // seconds pass. Returns `done()`.
  bool pump(AMQP::Connection& connection, std::function<bool()> const& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char chunk[16384];
    while (!done() && connected && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      // The 100 ms timeout keeps the loop rechecking done() and the deadline when nothing arrives;
      // timeouts and poll errors both just go round again.
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        connected = false;
        break;
      }
      buffer.append(chunk, static_cast<size_t>(n));
      // parse returns how many bytes it consumed, so a partial trailing frame stays at the front
      // of buffer and is offered again with the next chunk.
      buffer.erase(0, connection.parse(buffer.data(), buffer.size()));
    }
    return done();
  }

  Events events;
  bool connected = false;

 private:
  int fd = -1;
  // Bytes received but not yet consumed by parse, kept across pump calls.
  std::string buffer;
};

Gateway::Test::RabbitBroker& broker() { return Gateway::Test::RabbitBrokerEnvironment::broker(); }

// The callbacks of one deferred publish in call order; finalized is what pump waits for.
struct Outcome {
  Events events;
  bool finalized = false;
};

// Records every callback so a test sees which ones fired and in what order. The lambdas hold
// outcome by reference, so it must outlive any callback the deferred may still fire.
void track(AMQP::DeferredPublish& deferred, Outcome& outcome) {
  deferred.onAck([&] { outcome.events.push_back("ack"); })
      .onNack([&] { outcome.events.push_back("nack"); })
      .onLost([&] { outcome.events.push_back("lost"); })
      .onError([&](char const* m) { outcome.events.push_back(std::string("error:") + m); })
      .onFinalize([&] {
        outcome.events.push_back("finalize");
        outcome.finalized = true;
      });
}

TEST(Broker, ConfirmedPublishArrivesWithItsProperties) {
  // Declares the queue beforehand so that a publish to the default exchange with this queue's name
  // as routing key is routed.
  broker().pika("ch.queue_declare('engine_confirmed')");
  AMQP::Address address(broker().url());
  SocketHandler handler(address.port());
  ASSERT_TRUE(handler.connected);
  AMQP::Connection connection(&handler, address.login(), address.vhost());
  AMQP::Channel channel(&connection);
  AMQP::Reliable<AMQP::Tagger> reliable(channel);

  // Published before anything was received: the engine holds it until the channel is open.
  std::string body = R"({"role":"Gateway","currentNumClients":0})";
  AMQP::Envelope envelope(body.data(), body.size());
  envelope.setDeliveryMode(2).setContentEncoding("utf-8").setContentType("application/json");
  Outcome outcome;
  track(reliable.publish("", "engine_confirmed", envelope), outcome);

  // On failure, the streamed count shows how many handler events had arrived by then.
  ASSERT_TRUE(handler.pump(connection, [&] { return outcome.finalized; })) << handler.events.size();
  EXPECT_EQ(outcome.events, (Events{"ack", "finalize"}));
  EXPECT_TRUE(connection.close());
  // Keeps reading until the broker's Close-Ok is parsed; only then does closed() turn true and
  // "closed" get recorded.
  ASSERT_TRUE(handler.pump(connection, [&] { return connection.closed(); }));
  EXPECT_EQ(handler.events, (Events{"ready", "closed"}));

  // Reads the message back with a separate client and auto-ack. print separates the fields with
  // spaces and ends with a newline, which gives the expected string.
  std::string got = broker().pika(
      "m, p, b = ch.basic_get('engine_confirmed', auto_ack=True)\n"
      "print(b.decode(), p.content_type, p.content_encoding, p.delivery_mode)");
  EXPECT_EQ(got, body + " application/json utf-8 2\n");
}

TEST(Broker, MissingExchangeLosesThePublishWithTheBrokersReason) {
  AMQP::Address address(broker().url());
  SocketHandler handler(address.port());
  AMQP::Connection connection(&handler, address.login(), address.vhost());
  AMQP::Channel channel(&connection);
  AMQP::Reliable<AMQP::Tagger> reliable(channel);
  Outcome outcome;
  track(reliable.publish("engine_no_such_exchange", "k", AMQP::Envelope(std::string_view("x"))),
        outcome);
  ASSERT_TRUE(handler.pump(connection, [&] { return outcome.finalized; }));
  ASSERT_EQ(outcome.events.size(), 3u);
  EXPECT_EQ(outcome.events[0], "lost");
  // rfind from position 0 matches only at the start, so this is a prefix test on the broker's
  // reply text.
  EXPECT_EQ(outcome.events[1].rfind("error:NOT_FOUND", 0), 0u) << outcome.events[1];
  EXPECT_TRUE(connection.close());
  EXPECT_TRUE(handler.pump(connection, [&] { return connection.closed(); }));
}

TEST(Broker, UnroutableMandatoryPublishIsReturned) {
  AMQP::Address address(broker().url());
  SocketHandler handler(address.port());
  AMQP::Connection connection(&handler, address.login(), address.vhost());
  AMQP::Channel channel(&connection);
  AMQP::Reliable<AMQP::Tagger> reliable(channel);
  Outcome outcome;
  // With mandatory set and no queue bound to this key, the broker returns the message, and the
  // return is reported as lost plus an error.
  track(reliable.publish("", "engine_no_such_queue", AMQP::Envelope(std::string_view("x")),
                         AMQP::mandatory),
        outcome);
  ASSERT_TRUE(handler.pump(connection, [&] { return outcome.finalized; }));
  EXPECT_EQ(outcome.events, (Events{"lost", "error:NO_ROUTE", "finalize"}));
  // The channel survives a return.
  EXPECT_TRUE(channel.usable());
}

TEST(Broker, RefusedLoginIsReportedWithTheBrokersReason) {
  AMQP::Address address(broker().url());
  SocketHandler handler(address.port());
  AMQP::Connection connection(&handler, AMQP::Login(address.login().user(), "wrong"),
                              address.vhost());
  AMQP::Channel channel(&connection);
  AMQP::Reliable<AMQP::Tagger> reliable(channel);
  Outcome outcome;
  track(reliable.publish("", "q", AMQP::Envelope(std::string_view("x"))), outcome);
  // A refused login ends the connection, so pump waits for closed() rather than for the publish.
  ASSERT_TRUE(handler.pump(connection, [&] { return connection.closed(); }));
  // The error is the only handler event: no "ready" comes before it and no "closed" after it.
  ASSERT_EQ(handler.events.size(), 1u);
  EXPECT_EQ(handler.events[0].rfind("error:ACCESS_REFUSED", 0), 0u) << handler.events[0];
  // The publish queued before the login is still finalized: "lost" first, then two more callbacks.
  ASSERT_EQ(outcome.events.size(), 3u);
  EXPECT_EQ(outcome.events[0], "lost");
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new Gateway::Test::RabbitBrokerEnvironment(false));
  return RUN_ALL_TESTS();
}
