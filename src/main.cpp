// palinor-gateway: turns the configuration into running servers and runs one thread per
// I/O context until the process is ended from outside.
#include <csignal>
#include <cstdlib>
#include <exception>
#include <list>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>
#include <yaml-cpp/yaml.h>

#include "foundation/cfg/loglevel.h"
#include "foundation/config.h"
#include "foundation/init_logger.h"
#include "foundation/logger.h"
#include "foundation/printable_text.h"
#include "foundation/statistic_all.h"
#include "foundation/version.h"
#include "management/mgt_server.h"
#include "management/rabbit_monitor.h"
#include "src/http_server.h"
#include "src/io_context_pool.h"

namespace {

constexpr char const* kApplication = "Palinor Gateway";

// An interrupt ends the process at once with the signal number as status. Only
// async-signal-safe calls are allowed here, so no exit handlers run and nothing is logged.
void onSignal(int signal) {
    ::_exit(signal);
}

}  // namespace

int main(int argc, char* argv[]) {
    std::signal(SIGINT, onSignal);

    Gateway::Config config(argc, argv);
    if (!config.error.empty()) {
        Gateway::initLogger(Gateway::Cfg::Loglevel());
        LOGS_WRITE(LOGS_CRITICAL, "%s\n", config.error.c_str());
        std::exit(-1);
    }

    Gateway::initLogger(config.loglevel);
    LOGS_WRITE(LOGS_INFO, "Starting: %s, version: %s\n", kApplication, Gateway::kVersion);
    if (logs_level_enabled(LOGS_INFO)) {
        YAML::Emitter dump;
        dump << config.toNode(true);
        LOGS_WRITE(LOGS_INFO, "Configure:\n%s\n", dump.c_str());
    }

    int status = 0;
    try {
        Gateway::IoContextPool pool(std::thread::hardware_concurrency());
        std::vector<boost::asio::io_context>& ioContexts = pool.contexts();

        Gateway::StatisticAll statistic;

        std::list<std::string> const alpn;
        std::list<Gateway::HttpServer<true>> sslServers;
        std::list<Gateway::HttpServer<false>> plainServers;
        for (auto const& entry : config.gwservers) {
            if (entry.listen.value.port == 0) continue;
            if (entry.ssl.enabled()) {
                sslServers.emplace_back("[HttpServerSsl]", ioContexts, entry, statistic, alpn);
            } else {
                plainServers.emplace_back("[HttpServer]", ioContexts, entry, statistic, alpn);
            }
        }

        // Management server: at most one of the two; it starts its metrics thread itself.
        std::optional<Gateway::MgtServer<true>> mgtServerSsl;
        std::optional<Gateway::MgtServer<false>> mgtServer;
        if (config.mgtserver.listen.value.port != 0) {
            if (config.mgtserver.ssl.enabled()) {
                mgtServerSsl.emplace("[MgtServerSsl]", ioContexts, config.mgtserver, statistic, alpn);
            } else {
                mgtServer.emplace("[MgtServer]", ioContexts, config.mgtserver, statistic, alpn);
            }
        }

        // RabbitMQ status publisher: its first cycle is queued now and runs once the pool
        // threads start; it schedules every further cycle itself.
        std::optional<Gateway::RabbitMonitor> rabbitMonitor;
        if (!config.rabbitmq.url.value.empty()) {
            rabbitMonitor.emplace("[Rabbit]", config, statistic,
                                  boost::asio::make_strand(ioContexts.front()));
            rabbitMonitor->doWork();
        }

        pool.run();
    } catch (boost::system::system_error const& e) {
        LOGS_WRITE(LOGS_CRITICAL, "Throw %s\n", Gateway::printableText(e.what()).c_str());
        status = 1;
    } catch (std::exception const& e) {
        // Not a system error (a cipher list the TLS library refuses, a thread that cannot
        // start): its text still names the cause.
        LOGS_WRITE(LOGS_CRITICAL, "UNKNOWN Error: %s\n", Gateway::printableText(e.what()).c_str());
        status = 1;
    } catch (...) {
        LOGS_WRITE(LOGS_CRITICAL, "UNKNOWN Error\n");
        status = 1;
    }
    logs_close();
    return status;
}
