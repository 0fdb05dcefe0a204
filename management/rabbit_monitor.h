#pragma once
// Drives the status publishing cycles: one RabbitClient per cycle, the next cycle
// "refreshtime" seconds after the previous one ended, and none after the first confirmed
// message when "single" is set. Runs on the strand it is given; only the first doWork may
// run elsewhere, before any thread runs the strand's context.
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/core/noncopyable.hpp>

#include "foundation/config.h"
#include "foundation/logger.h"
#include "foundation/statistic_all.h"

namespace Gateway {

class RabbitMonitor : private boost::noncopyable, public Logger {
 public:
  // `strand`: a strand of the first I/O context; the timer and every client run on it.
  // The configuration and the statistics must outlive the monitor.
  RabbitMonitor(std::string_view name, Config const& config, StatisticAll& stats,
                boost::asio::any_io_executor strand);
  ~RabbitMonitor() override = default;

  // Runs one cycle; failures are logged and lead to the next cycle.
  void doWork();
  // Arms the timer for the next cycle.
  void scheduleWork();

 private:
  Config const* config;
  StatisticAll* stats;
  boost::asio::steady_timer timer;
};

}  // namespace Gateway
