#include "management/rabbit_monitor.h"

#include <chrono>
#include <exception>
#include <memory>

#include <boost/url/url.hpp>

#include "foundation/masked_query.h"
#include "foundation/printable_text.h"
#include "management/rabbit_client.h"

namespace Gateway {

RabbitMonitor::RabbitMonitor(std::string_view name, Config const& config, StatisticAll& stats,
                             boost::asio::any_io_executor strand)
    : Logger(std::string(name)), config(&config), stats(&stats), timer(std::move(strand)) {}

void RabbitMonitor::doWork() {
  try {
    // The credentials never reach the log, whether the URL carries any or not; nor do the
    // values of its query, which may carry a token.
    boost::urls::url shown = config->rabbitmq.url.value;
    shown.set_user("****");
    shown.set_password("****");
    maskQueryValues(shown);
    LOGS_WRITE(LOGS_INFO, "%s Start URL[%s]\n", name.c_str(), printableText(shown.buffer()).c_str());

    bool const single = config->rabbitmq.single.value;
    auto client = std::make_shared<RabbitClient>(name, timer.get_executor(), *config, *stats);
    client->run([this, single](bool acked) {
      if (!(acked && single)) scheduleWork();
    });
    // From here on only the client's pending timer waits hold it.
  } catch (std::exception const& e) {
    LOGS_WRITE(LOGS_WARNING, "%s %s\n", name.c_str(), printableText(e.what()).c_str());
    scheduleWork();
  }
}

void RabbitMonitor::scheduleWork() {
  timer.expires_after(std::chrono::seconds(config->rabbitmq.refreshtime.value));
  timer.async_wait([this](boost::system::error_code const& ec) {
    if (!ec) doWork();
  });
}

}  // namespace Gateway
