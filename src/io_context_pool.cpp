#include "src/io_context_pool.h"

#include <algorithm>
#include <exception>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "foundation/logger.h"

namespace Gateway {

IoContextPool::IoContextPool(std::size_t size) : ioContexts(std::max<std::size_t>(1, size)) {
    workGuards.reserve(ioContexts.size());
    for (auto& context : ioContexts) {
        workGuards.emplace_back(boost::asio::make_work_guard(context));
        // Creating a socket and a timer registers their services, and with them the reactor;
        // the objects go, the services stay with the context.
        boost::asio::ip::tcp::socket socket(context);
        boost::asio::steady_timer timer(context);
    }
}

void IoContextPool::run() {
    std::vector<std::thread> threads;
    threads.reserve(ioContexts.size());
    try {
        for (auto& context : ioContexts) {
            threads.emplace_back([&context] {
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
        // A thread could not be started: the ones already running stop before anything they
        // use goes away.
        for (auto& context : ioContexts) context.stop();
        for (auto& thread : threads) thread.join();
        throw;
    }
    for (auto& thread : threads) thread.join();
}

}  // namespace Gateway
