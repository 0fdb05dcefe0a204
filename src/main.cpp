// palinor-gateway: turns the configuration into running servers and runs one thread per
// I/O context until the process is ended from outside.
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <list>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>
#include <yaml-cpp/yaml.h>

#include "foundation/cfg/loglevel.h"
#include "foundation/config.h"
#include "foundation/init_logger.h"
#include "foundation/logger.h"
#include "foundation/statistic_all.h"
#include "foundation/version.h"
#include "management/mgt_server.h"
#include "management/rabbit_monitor.h"
#include "src/http_server.h"

namespace {

constexpr char const* kApplication = "Palinor Gateway";

// An interrupt ends the process at once with the signal number as status. Only
// async-signal-safe calls are allowed here, so no exit handlers run and nothing is logged.
void onSignal(int signal) {
    ::_exit(signal);
}

using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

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
        unsigned const threads = std::max(1u, std::thread::hardware_concurrency());
        std::vector<boost::asio::io_context> ioContexts(threads);
        std::vector<WorkGuard> workGuards;
        workGuards.reserve(threads);
        for (auto& context : ioContexts) workGuards.emplace_back(boost::asio::make_work_guard(context));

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

        std::vector<std::thread> pool;
        pool.reserve(ioContexts.size());
        try {
            for (auto& context : ioContexts) {
                pool.emplace_back([&context] {
                    // A handler that throws must not take the whole service down: log it and
                    // keep serving the other connections of this context.
                    for (;;) {
                        try {
                            context.run();
                            return;
                        } catch (std::exception const& e) {
                            LOGS_WRITE(LOGS_ERROR, "Throw %s\n", e.what());
                        }
                    }
                });
            }
        } catch (...) {
            // A thread could not be started: stop the ones already running before the
            // servers and contexts they use go away.
            for (auto& context : ioContexts) context.stop();
            for (auto& thread : pool) thread.join();
            throw;
        }
        for (auto& thread : pool) thread.join();
    } catch (boost::system::system_error const& e) {
        LOGS_WRITE(LOGS_CRITICAL, "Throw %s\n", e.what());
        status = 1;
    } catch (...) {
        LOGS_WRITE(LOGS_CRITICAL, "UNKNOWN Error");
        status = 1;
    }
    logs_close();
    return status;
}
