// The status publisher (RabbitMonitor, RabbitClient over the AMQP transport) driven in
// process against one private RabbitMQ broker (plain and TLS listener) and against
// loopback peers that misbehave. Log lines are captured by pointing the logging library
// at a file.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <rapidjson/document.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "foundation/config.h"
#include "foundation/statistic_all.h"
#include "management/rabbit_client.h"
#include "management/rabbit_monitor.h"
#include "tests/rabbit/io_helpers.h"
#include "tests/support/child_process.h"
#include "tests/support/free_port.h"
#include "tests/support/gateway_bin.h"
#include "tests/support/rabbit_broker.h"
#include "tests/support/temp_dir.h"

using namespace std::chrono_literals;
using Gateway::Test::LoopbackListener;
using Gateway::Test::PeerSocket;
using Gateway::Test::RabbitBroker;
using Gateway::Test::RabbitBrokerEnvironment;
using Gateway::Test::runToEnd;
using Gateway::Test::runUntil;

namespace {

std::string hostName() {
  char buffer[1024] = {0};
  ::gethostname(buffer, sizeof buffer - 1);
  return buffer;
}

size_t countOf(std::string const& text, std::string const& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
    ++n;
  return n;
}

// Configuration as the service would read it, from YAML text.
std::unique_ptr<Gateway::Config> makeConfig(std::string const& yaml) {
  char program[] = "palinor-gateway";
  char* argv[] = {program, nullptr};
  auto config = std::make_unique<Gateway::Config>(1, argv);
  config->parse(yaml);
  EXPECT_EQ(config->error, "");
  return config;
}

class PublisherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logs_config cfg;
    logs_default_config(&cfg);
    cfg.path = logPath.c_str();
    cfg.level = 23;
    ASSERT_EQ(logs_init(&cfg), 0);
  }
  void TearDown() override {
    logs_close();
    if (HasFailure()) std::cout << "---- log ----\n" << log() << "-------------\n";
  }

  std::string log() const {
    std::ifstream in(logPath);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool logHas(std::string const& text) const { return log().find(text) != std::string::npos; }

  RabbitBroker& broker = RabbitBrokerEnvironment::broker();
  Gateway::Test::TempDir dir;
  std::string logPath = dir.file("gateway.log");
  boost::asio::io_context io;
  boost::asio::any_io_executor strand = boost::asio::make_strand(io);
  Gateway::StatisticAll stats;

  std::string brokerSection(std::string const& extra) const {
    return "rabbitmq:\n"
           "  url: amqp://127.0.0.1:" +
           std::to_string(broker.port()) +
           "/\n"
           "  user: " +
           broker.user() +
           "\n"
           "  pass: " +
           broker.password() + "\n" + extra;
  }
};

// The full road of one good cycle: the message, read back from a bound queue, has the nine
// members in order and exactly the three properties; with "single" the monitor stops after
// that one confirm, so the I/O context runs out of work.
TEST_F(PublisherTest, ConfirmedStatusMessageArrivesWithMembersAndProperties) {
  broker.pika(
      "ch.exchange_declare('pgw_status', 'direct')\n"
      "ch.queue_declare('status_q')\n"
      "ch.queue_bind('status_q', 'pgw_status', 'rk_status')\n");
  auto config =
      makeConfig(brokerSection("  exchange: pgw_status\n"
                               "  routingkey: rk_status\n"
                               "  single: true\n"
                               "mgtserver:\n"
                               "  listen: 127.0.0.1:9100\n"
                               "  path: /api/health check\n"));
  stats.clients.resize(2);

  Gateway::RabbitMonitor monitor("[Rabbit]", *config, stats, strand);
  monitor.doWork();
  EXPECT_TRUE(runToEnd(io, 30s)) << "single: nothing may be left to do after the confirm";

  std::string const text = log();
  EXPECT_EQ(countOf(text, "[Rabbit] Start URL[amqp://****:****@127.0.0.1:" +
                              std::to_string(broker.port()) + "/]\n"),
            1u);
  EXPECT_EQ(countOf(text, "[Rabbit] ACK\n"), 1u);
  EXPECT_EQ(text.find(broker.password()), std::string::npos) << "password in the log";
  for (char const* bad : {"TIMEOUT", "LOST", "NACK", "ERROR["})
    EXPECT_EQ(text.find(bad), std::string::npos) << bad;
  std::string const prefix = "[Rabbit] publish exc[pgw_status], key[rk_status], msg: ";
  auto at = text.find(prefix);
  ASSERT_NE(at, std::string::npos);
  std::string const logged =
      text.substr(at + prefix.size(), text.find('\n', at) - at - prefix.size());

  std::string const got = broker.pika(
      "m, p, body = ch.basic_get('status_q', auto_ack=True)\n"
      "names = ['content_type', 'content_encoding', 'delivery_mode', 'headers', 'priority',\n"
      "         'correlation_id', 'reply_to', 'expiration', 'message_id', 'timestamp', 'type',\n"
      "         'user_id', 'app_id', 'cluster_id']\n"
      "print(json.dumps(None if m is None else\n"
      "      {'body': body.decode(), 'props': {n: getattr(p, n) for n in names}}))\n");
  rapidjson::Document reply;
  reply.Parse(got.c_str());
  ASSERT_TRUE(reply.IsObject()) << got;
  std::string const body = reply["body"].GetString();
  EXPECT_EQ(body, logged);

  auto const& props = reply["props"];
  EXPECT_STREQ(props["content_type"].GetString(), "application/json");
  EXPECT_STREQ(props["content_encoding"].GetString(), "utf-8");
  EXPECT_EQ(props["delivery_mode"].GetInt(), 2);
  for (auto const& member : props.GetObject()) {
    std::string name = member.name.GetString();
    if (name != "content_type" && name != "content_encoding" && name != "delivery_mode") {
      EXPECT_TRUE(member.value.IsNull()) << "unexpected property " << name;
    }
  }

  rapidjson::Document message;
  message.Parse(body.c_str());
  ASSERT_TRUE(message.IsObject()) << body;
  std::vector<std::string> keys;
  for (auto const& member : message.GetObject()) keys.emplace_back(member.name.GetString());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"healthcheck_url", "pid", "task_name", "app_name", "username",
                                      "hostname", "ip_addrs", "role", "currentNumClients"}));
  EXPECT_EQ(body.find(' '), std::string::npos) << "no whitespace in the message";
  std::string const host = hostName();
  EXPECT_EQ(std::string(message["healthcheck_url"].GetString()),
            "http://" + host + ":9100/api/health%20check");
  EXPECT_EQ(message["pid"].GetUint(), static_cast<unsigned>(::getpid()));
  EXPECT_STREQ(message["task_name"].GetString(), "palinor_infrastructure.tasks.appnode");
  EXPECT_STREQ(message["app_name"].GetString(), "palinor-gateway");
  EXPECT_EQ(std::string(message["username"].GetString()), config->rabbitmq.username);
  EXPECT_EQ(std::string(message["hostname"].GetString()), host);
  ASSERT_TRUE(message["ip_addrs"].IsArray());
  for (auto const& address : message["ip_addrs"].GetArray()) {
    ASSERT_TRUE(address.IsString());
    EXPECT_STRNE(address.GetString(), "127.0.0.1") << "loopback interface listed";
    EXPECT_EQ(std::string(address.GetString()).find(':'), std::string::npos) << "IPv6 listed";
  }
  EXPECT_STREQ(message["role"].GetString(), "Gateway");
  EXPECT_EQ(message["currentNumClients"].GetUint(), 2u);
}

// "single" keeps publishing while nothing is confirmed: the first cycle meets a missing
// exchange (the broker's NOT_FOUND reason is logged, no ACK), the next one, after the
// exchange appeared, is confirmed and ends the cycles.
TEST_F(PublisherTest, SingleRepeatsUntilConfirmedAndReportsBrokerReason) {
  auto config =
      makeConfig(brokerSection("  exchange: pgw_late\n"
                               "  single: true\n"));
  config->rabbitmq.refreshtime.value = 1;  // below the configurable minimum, to keep the test short

  Gateway::RabbitMonitor monitor("[Rabbit]", *config, stats, strand);
  monitor.doWork();
  ASSERT_TRUE(runUntil(
      io, [&] { return logHas("[Rabbit] Start URL[") && logHas("ERROR["); }, 20s));
  // Let the first cycle finish, then give the exchange to the broker.
  ASSERT_TRUE(runUntil(
      io, [&] { return countOf(log(), "Start URL[") == 2; }, 20s));
  broker.pika("ch.exchange_declare('pgw_late', 'fanout')\n");
  // The second cycle may already have failed while the exchange was missing; either way
  // the monitor keeps going until one is confirmed.
  EXPECT_TRUE(runToEnd(io, 60s));

  std::string const text = log();
  EXPECT_NE(text.find("[Rabbit] LOST\n"), std::string::npos);
  EXPECT_NE(text.find("[Rabbit] ERROR[NOT_FOUND - no exchange 'pgw_late' in vhost '/']\n"),
            std::string::npos);
  EXPECT_EQ(countOf(text, "[Rabbit] ACK\n"), 1u);
  EXPECT_GE(countOf(text, "Start URL["), 2u);
  EXPECT_EQ(text.find("TIMEOUT"), std::string::npos);
  // The failing cycle ended at once with the broker's close, not by a wait.
  EXPECT_LT(text.find("ERROR["), text.find("[Rabbit] ACK"));
}

// A URL the library refuses: the monitor logs the reason as a warning and tries again
// later; the "Start URL" line masks user and password even when the URL has none.
TEST_F(PublisherTest, RefusedUrlIsLoggedAndRetried) {
  auto config = makeConfig("rabbitmq:\n  url: http://broker.invalid/\n");
  auto monitor = std::make_unique<Gateway::RabbitMonitor>("[Rabbit]", *config, stats, strand);
  monitor->doWork();
  std::string const text = log();
  EXPECT_NE(text.find("[Rabbit] Start URL[http://****:****@broker.invalid/]\n"), std::string::npos);
  EXPECT_NE(text.find("[WARNING] [Rabbit] "), std::string::npos);
  EXPECT_EQ(text.find("publish exc["), std::string::npos);
  // The retry is armed: the context still has work until the monitor goes away.
  io.run_for(50ms);
  EXPECT_FALSE(io.stopped());
  monitor.reset();
  EXPECT_TRUE(runToEnd(io, 10s));
}

// Cycles that cannot succeed, run side by side (each client logs under its own name):
// every one reports acked = false exactly once, with the expected lines.
TEST_F(PublisherTest, FailingCyclesReportOnceWithTheirReason) {
  LoopbackListener silent, dropper;
  std::atomic<bool> release{false};
  std::thread silentPeer([&] {
    PeerSocket peer = silent.accept();
    for (int i = 0; i < 3000 && !release; ++i) std::this_thread::sleep_for(10ms);
  });
  std::thread dropPeer([&] {
    PeerSocket peer = dropper.accept();
    peer.read(8);  // the protocol header, then the socket goes away
  });

  struct Case {
    std::string name;
    std::string url;
    unsigned timeout;
    std::vector<std::string> lines;  // expected, in this order
    bool timedOut;
  };
  std::string const login = broker.user() + ":" + broker.password() + "@";
  std::vector<Case> cases = {
      {"[R-unreachable]",
       "amqp://" + login + "127.0.0.1:" + std::to_string(Gateway::Test::freePort()) + "/",
       10,
       {"LOST\n", "ERROR[ERR_CONNECT [Connection refused]]\n"},
       false},
      {"[R-silent]",
       "amqp://" + login + "127.0.0.1:" + std::to_string(silent.port()) + "/",
       2,
       {"TIMEOUT\n"},
       true},
      {"[R-dropped]",
       "amqp://" + login + "127.0.0.1:" + std::to_string(dropper.port()) + "/",
       10,
       {"LOST\n", "ERROR[ERR_READ [End of file]]\n"},
       false},
      {"[R-badlogin]",
       "amqp://" + broker.user() + ":wrong@127.0.0.1:" + std::to_string(broker.port()) + "/",
       10,
       {"LOST\n", "ERROR[ACCESS_REFUSED - "},
       false},
  };

  std::vector<std::unique_ptr<Gateway::Config>> configs;
  std::vector<std::optional<bool>> results(cases.size());
  std::vector<int> calls(cases.size(), 0);
  for (size_t i = 0; i < cases.size(); ++i) {
    configs.push_back(makeConfig("rabbitmq:\n  url: " + cases[i].url +
                                 "\n  timeout: " + std::to_string(cases[i].timeout) + "\n"));
    auto client =
        std::make_shared<Gateway::RabbitClient>(cases[i].name, strand, *configs[i], stats);
    client->run([&, i](bool acked) {
      results[i] = acked;
      ++calls[i];
    });
  }
  EXPECT_TRUE(runUntil(
      io,
      [&] {
        for (auto const& r : results)
          if (!r) return false;
        return true;
      },
      30s));
  release = true;
  EXPECT_TRUE(runToEnd(io, 15s));
  silentPeer.join();
  dropPeer.join();

  std::string const text = log();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(calls[i], 1);
    EXPECT_EQ(results[i], std::optional<bool>(false));
    size_t from = 0;
    for (auto const& line : cases[i].lines) {
      size_t at = text.find(cases[i].name + " " + line, from);
      EXPECT_NE(at, std::string::npos) << line;
      if (at != std::string::npos) from = at;
    }
    EXPECT_EQ(text.find(cases[i].name + " TIMEOUT") != std::string::npos, cases[i].timedOut);
    EXPECT_EQ(text.find(cases[i].name + " ACK"), std::string::npos);
  }
}

// The broker over TLS ("amqps"), its certificate checked against the test CA.
TEST_F(PublisherTest, TlsBrokerConfirms) {
  broker.pika("ch.queue_declare('tls_q')\n");
  ::setenv("SSL_CERT_FILE", broker.caCert().c_str(), 1);
  auto config = makeConfig("rabbitmq:\n  url: " + broker.tlsUrl() + "\n  routingkey: tls_q\n");
  std::optional<bool> result;
  auto client = std::make_shared<Gateway::RabbitClient>("[Rabbit]", strand, *config, stats);
  client->run([&](bool acked) { result = acked; });
  client.reset();
  EXPECT_TRUE(runToEnd(io, 30s));
  ::unsetenv("SSL_CERT_FILE");
  EXPECT_EQ(result, std::optional<bool>(true));
  EXPECT_TRUE(logHas("[Rabbit] ACK\n"));
  std::string const got = broker.pika(
      "m, p, body = ch.basic_get('tls_q', auto_ack=True)\n"
      "print('none' if m is None else json.loads(body)['role'])\n");
  EXPECT_EQ(got, "Gateway\n");
}

// The health URL names https when the management port has TLS, and keeps port 0 when the
// port is not configured.
TEST_F(PublisherTest, HealthUrlFollowsManagementSettings) {
  struct Case {
    bool tls;
    char const* expected;
  };
  for (auto const& c :
       {Case{false, "http://%s:0/api/health"}, Case{true, "https://%s:0/api/health"}}) {
    auto config = makeConfig("rabbitmq:\n  url: amqp://127.0.0.1:1/\n");
    if (c.tls) {
      config->mgtserver.ssl.key.value = "server.key";
      config->mgtserver.ssl.cert.value = "server.crt";
    }
    auto client = std::make_shared<Gateway::RabbitClient>("[Rabbit]", strand, *config, stats);
    rapidjson::Document message;
    std::string const text = client->buildStatusMessage();
    message.Parse(text.c_str());
    ASSERT_TRUE(message.IsObject()) << text;
    char expected[1200];
    std::snprintf(expected, sizeof expected, c.expected, hostName().c_str());
    EXPECT_EQ(std::string(message["healthcheck_url"].GetString()), expected);
    EXPECT_EQ(message["currentNumClients"].GetUint(), 0u);
    client.reset();  // never run: the pending connect ends on its own
    EXPECT_TRUE(runToEnd(io, 10s));
  }
}

// The real service with a "rabbitmq" section: one confirmed message with "single", the
// credentials masked in the publisher's lines.
TEST_F(PublisherTest, GatewayProcessPublishesOnce) {
  broker.pika("ch.queue_declare('e2e_q')\n");
  std::string const cfg = dir.write("gw.yaml",
                                    "rabbitmq:\n"
                                    "  url: amqp://127.0.0.1:" +
                                        std::to_string(broker.port()) +
                                        "/\n"
                                        "  user: " +
                                        broker.user() +
                                        "\n"
                                        "  pass: ${PGW_TEST_RABBIT_PASS}\n"
                                        "  routingkey: e2e_q\n"
                                        "  single: true\n");
  Gateway::Test::ChildProcess gateway(Gateway::Test::gatewayBin, {"-c", cfg}, dir.file("gw.out"),
                                      {{"PGW_TEST_RABBIT_PASS", broker.password()}});
  ASSERT_TRUE(gateway.waitForLine("[Rabbit] ACK\n", 30s)) << gateway.output();
  std::string const start =
      "[Rabbit] Start URL[amqp://****:****@127.0.0.1:" + std::to_string(broker.port()) + "/]";
  EXPECT_TRUE(gateway.waitForLine(start, 1s)) << gateway.output();
  std::string const got = broker.pika(
      "m, p, body = ch.basic_get('e2e_q', auto_ack=True)\n"
      "print('none' if m is None else json.loads(body)['pid'])\n");
  EXPECT_EQ(got, std::to_string(gateway.pid()) + "\n");
  gateway.sendSignal(SIGINT);
  EXPECT_EQ(gateway.waitExit(10s), std::optional<int>(2));
  EXPECT_EQ(gateway.count("[Rabbit] Start URL["), 1u);
  EXPECT_EQ(gateway.count("TIMEOUT"), 0u);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new RabbitBrokerEnvironment(/*tls=*/true));
  return RUN_ALL_TESTS();
}
