#pragma once
// A private RabbitMQ broker for tests: Debian's rabbitmq-server with its own epmd, node name,
// ports, cookie, data and log folders, listening on 127.0.0.1 only.
//
//   Gateway::Test::RabbitBroker broker(/*tls=*/true);   // ~10 s; throws with the log tail
//   broker.url();            // "amqp://pgw:pgw-pass@127.0.0.1:<port>/"
//   broker.tlsUrl();         // "amqps://pgw:pgw-pass@localhost:<tlsPort>/"  (tls only)
//   broker.caCert();         // CA that signed the broker's certificate (tls only)
//   broker.pika("ch.queue_declare('q')");  // Python with pika, `conn` and `ch` ready
//
// Starting takes seconds, so start one broker per test binary (for example from a
// GoogleTest global environment, see RabbitBrokerEnvironment) and register such a binary
// with add_test rather than gtest_discover_tests, which would start it once per test.
//
// The destructor stops the broker (SIGTERM to the start script, which shuts the node down
// cleanly; SIGKILL to its process group after 20 s) and then epmd. Should the test process
// die without running destructors, both children get a signal from the kernel
// (PR_SET_PDEATHSIG), so nothing outlives the test binary.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace Gateway::Test {

class RabbitBroker {
 public:
  explicit RabbitBroker(bool tls = false);
  ~RabbitBroker();
  RabbitBroker(RabbitBroker const&) = delete;
  RabbitBroker& operator=(RabbitBroker const&) = delete;

  uint16_t port() const { return amqpPort; }
  uint16_t tlsPort() const { return amqpsPort; }  // 0 without TLS
  std::string const& user() const { return login; }
  std::string const& password() const { return secret; }
  std::string url() const;
  std::string tlsUrl() const;
  std::string const& caCert() const { return ca; }
  // Folder of the broker's own files (its log lands in dir().file("log")).
  TempDir const& dir() const { return *folder; }

  // Runs /usr/bin/python3 with `body` after a preamble that opens a blocking pika
  // connection `conn` with channel `ch` (and imports json and sys); closes the connection
  // afterwards. Returns standard output; throws std::runtime_error with the output when
  // the script fails.
  std::string pika(std::string const& body) const;

 private:
  void stop();
  bool probe() const;

  std::unique_ptr<TempDir> folder;
  std::string login = "pgw";
  std::string secret = "pgw-pass";
  std::string ca;
  uint16_t amqpPort = 0;
  uint16_t amqpsPort = 0;
  pid_t epmd = -1;
  pid_t server = -1;
};

// GoogleTest global environment holding one broker for the whole binary:
//   ::testing::AddGlobalTestEnvironment(new Gateway::Test::RabbitBrokerEnvironment(true));
//   Gateway::Test::RabbitBrokerEnvironment::broker().url();
class RabbitBrokerEnvironment : public ::testing::Environment {
 public:
  explicit RabbitBrokerEnvironment(bool tls = false) : tls(tls) {}
  void SetUp() override;
  void TearDown() override;
  static RabbitBroker& broker();

 private:
  bool tls;
};

}  // namespace Gateway::Test
