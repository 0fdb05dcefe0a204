/*
 * Runs one status publishing cycle over AMQP. The constructor starts the broker connect; run arms
 * one overall deadline and publishes a JSON status message through the reliable channel. Settling
 * the publish closes the connection and arms a short close wait. The handler's error and closed
 * callbacks and the close wait all end in finish, which cancels both timers; the deadline handler,
 * on expiry or cancel, reports the acked flag to the caller.
 */
#include "management/rabbit_client.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <boost/url/url.hpp>

#include "foundation/printable_text.h"
#include "management/amqp/deferred_publish.h"
#include "management/amqp/envelope.h"

namespace Gateway {

namespace {

// How long the orderly close may take once the publish is settled.
constexpr auto closeWait = std::chrono::seconds(5);

std::string localHostName() {
  char buffer[1024];
  // On failure the name is empty; the last byte is forced to NUL because a truncated name need not
  // be terminated.
  if (::gethostname(buffer, sizeof buffer) != 0) return {};
  buffer[sizeof buffer - 1] = '\0';
  return buffer;
}

// IPv4 addresses of every interface except "lo", in the order the system lists them.
std::vector<std::string> interfaceAddresses() {
  std::vector<std::string> result;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return result;
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    // Entries without a name or named exactly "lo" are skipped.
    if (entry->ifa_name == nullptr || std::string_view(entry->ifa_name) == "lo") continue;
    // Only entries with an IPv4 address are kept; IPv6 and link-layer entries fall out here.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {0};
    auto const* in = reinterpret_cast<sockaddr_in const*>(entry->ifa_addr);
    // A failed conversion drops just that entry.
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) result.emplace_back(text);
  }
  ::freeifaddrs(list);
  return result;
}

AMQP::Address brokerAddress(Config const& config) {
  // The Address is built from the URL's full text, so it carries the login and vhost that
  // TcpConnection later reads.
  auto const text = config.rabbitmq.url.value.buffer();
  return AMQP::Address(std::string_view(text.data(), text.size()));
}

}  // namespace

RabbitClient::RabbitClient(std::string_view name, boost::asio::any_io_executor executor,
                           Config const& config, StatisticAll& stats)
    : Logger(std::string(name)),
      config(&config),
      stats(&stats),
      connection(executor, &handler, brokerAddress(config), config.rabbitmq.timeout.value),
      channel(&connection),
      reliable(channel),
      publishTimer(executor),
      closeTimer(executor) {
  // The error text is not needed: the publish callbacks have already logged it.
  handler.errorCallback = [this](char const*) { finish(); };
  // Either callback ends the cycle early: finish cancels the deadline, whose handler then reports
  // acked to the caller.
  handler.closedCallback = [this] { finish(); };
}

RabbitClient::~RabbitClient() {
  // The library settles a still open publish while its objects are destroyed below; by then
  // the timers are gone, so nothing may touch them any more.
  finished = true;
  // Cleared so that a handler callback fired while members are destroyed cannot reach finish and
  // the timers already destroyed.
  handler.errorCallback = nullptr;
  handler.closedCallback = nullptr;
}

void RabbitClient::run(std::function<void(bool)>&& callback) {
  auto const& cfg = config->rabbitmq;
  // One deadline for everything: connect, handshake, channel and confirm set-up, publish
  // and confirm.
  publishTimer.expires_after(std::chrono::seconds(cfg.timeout.value));
  // This wait holds a shared pointer that keeps the client alive for the cycle; it completes on
  // expiry or on the cancel from finish, and the callback runs in both cases.
  publishTimer.async_wait([self = shared_from_this(),
                           callback = std::move(callback)](boost::system::error_code const& ec) {
    // A cancel from finish arrives as operation_aborted and is the normal end; only an expiry is
    // logged as a timeout.
    if (ec != boost::asio::error::operation_aborted)
      LOGS_WRITE(LOGS_ERROR, "%s TIMEOUT\n", self->name.c_str());
    // acked is true only if onAck ran before this point; a NACK, a loss or an error leaves it
    // false.
    callback(self->acked);
    // After an expiry this cancels the close wait if it is armed and marks the cycle finished.
    self->finish();
  });

  std::string const message = buildStatusMessage();
  AMQP::Envelope envelope(message.data(), message.size());
  // Delivery mode 2 asks the broker to keep the message persistently.
  envelope.setDeliveryMode(2);
  envelope.setContentEncoding("utf-8");
  envelope.setContentType("application/json");

  LOGS_WRITE(LOGS_INFO, "%s publish exc[%s], key[%s], msg: %s\n", name.c_str(),
             printableText(cfg.exchange.value).c_str(), printableText(cfg.routingkey.value).c_str(),
             printableText(message).c_str());

  reliable.publish(cfg.exchange.value, cfg.routingkey.value, envelope, 0)
      .onAck([this] {
        acked = true;
        LOGS_WRITE(LOGS_INFO, "%s ACK\n", name.c_str());
      })
      .onNack([this] { LOGS_WRITE(LOGS_ERROR, "%s NACK\n", name.c_str()); })
      .onLost([this] { LOGS_WRITE(LOGS_ERROR, "%s LOST\n", name.c_str()); })
      .onError([this](char const* message) {
        // Every failure of the AMQP engine arrives here, the broker's reply texts included.
        LOGS_WRITE(LOGS_ERROR, "%s ERROR[%s]\n", name.c_str(), printableText(message).c_str());
      })
      .onFinalize([this] {
        // Set by finish or by the destructor, so neither the connection nor the close timer may be
        // touched.
        if (finished) return;
        // Starts the orderly shutdown; the closed callback or the close wait, whichever comes
        // first, then calls finish.
        connection.close();
        closeTimer.expires_after(closeWait);
        // This wait also holds a shared pointer, so the client survives until the close completes
        // or the wait runs out.
        closeTimer.async_wait(
            [self = shared_from_this()](boost::system::error_code const&) { self->finish(); });
      });
}

void RabbitClient::finish() {
  finished = true;
  // Cancelling the deadline runs its handler, which reports to the caller; cancelling a timer that
  // is not armed or has already fired does nothing.
  publishTimer.cancel();
  closeTimer.cancel();
}

std::string RabbitClient::buildStatusMessage() const {
  std::string const hostname = localHostName();
  auto const& mgt = config->mgtserver;
  auto const& rabbit = config->rabbitmq;

  boost::urls::url health;
  health.set_scheme(mgt.ssl.enabled() ? "https" : "http");
  // The host name is looked up again here; if the lookup fails, the URL gets an empty host.
  health.set_host(localHostName());
  health.set_port_number(mgt.listen.value.port);
  health.set_path(mgt.path.value);
  auto const healthText = health.buffer();

  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  auto const string = [&writer](std::string_view text) {
    writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
  };
  writer.StartObject();
  writer.Key("healthcheck_url");
  string(std::string_view(healthText.data(), healthText.size()));
  writer.Key("pid");
  // The pid comes from the broker section of the configuration, not from the running process.
  writer.Uint(static_cast<unsigned>(rabbit.pid));
  writer.Key("task_name");
  string("palinor_infrastructure.tasks.appnode");
  writer.Key("app_name");
  string("palinor-gateway");
  writer.Key("username");
  string(rabbit.username);
  writer.Key("hostname");
  string(hostname);
  writer.Key("ip_addrs");
  writer.StartArray();
  // The array stays empty when getifaddrs fails or there is no IPv4 address outside "lo".
  for (auto const& address : interfaceAddresses()) string(address);
  writer.EndArray();
  writer.Key("role");
  string("Gateway");
  size_t clients = 0;
  {
    // Only the client count is read under the statistics lock; the JSON is written after the lock
    // is released.
    std::lock_guard<StatisticAll::Lock> guard(stats->lock);
    clients = stats->clients.size();
  }
  writer.Key("currentNumClients");
  writer.Uint64(clients);
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace Gateway
