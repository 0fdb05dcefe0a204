#pragma once
// One publishing cycle: opens a broker connection, publishes one status message with a
// publisher confirm, closes the connection and reports whether the broker confirmed it.
//
//   auto client = std::make_shared<RabbitClient>(name, strand, config, stats);
//   client->run([](bool acked) { ... });   // called exactly once, when the cycle ends
//
// The client lives only through its pending timer waits: the caller may drop its pointer
// right after run. The cycle ends at the latest "timeout" seconds after run, or 5 seconds
// after the publish was settled. Everything runs on the executor given (a strand).
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "foundation/config.h"
#include "foundation/logger.h"
#include "foundation/statistic_all.h"
#include "management/amqp/channel.h"
#include "management/amqp/reliable.h"
#include "management/amqp/tagger.h"
#include "management/tcp_connection.h"
#include "management/tcp_handler.h"

namespace Gateway {

class RabbitClient : public std::enable_shared_from_this<RabbitClient>, public Logger {
 public:
  // Starts the connect. Throws when the broker URL is not an amqp/amqps URL, when publisher
  // confirms cannot be requested or when the TLS context cannot be made.
  RabbitClient(std::string_view name, boost::asio::any_io_executor executor, Config const& config,
               StatisticAll& stats);
  ~RabbitClient() override;

  // Publishes the status message; `callback` gets the confirm result when the cycle ends.
  void run(std::function<void(bool)>&& callback);
  // Ends the cycle; may be called any number of times.
  void finish();
  // The status message: one JSON object without whitespace.
  std::string buildStatusMessage() const;

 private:
  Config const* config;
  StatisticAll* stats;
  AMQP::TcpHandler handler;
  AMQP::TcpConnection connection;
  AMQP::Channel channel;
  AMQP::Reliable<AMQP::Tagger> reliable;
  boost::asio::steady_timer publishTimer;
  boost::asio::steady_timer closeTimer;
  bool finished = false;
  bool acked = false;
};

}  // namespace Gateway
