#include "src/io_context_pool.h"

#include <algorithm>
#include <exception>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "foundation/logger.h"
#include "foundation/printable_text.h"

namespace Gateway {

namespace {

// An execution context's shutdown (every service shut down, every pending handler destroyed,
// the services themselves kept) is the first half of its destruction and is open only to
// derived classes. The pool reaches it for its own contexts through a member pointer formed
// here; a second shutdown, the one the destructor performs, finds nothing left to do.
struct ContextShutdown : boost::asio::io_context {
    static void apply(boost::asio::io_context& context) {
        void (boost::asio::execution_context::*const shutdownServices)() = &ContextShutdown::shutdown;
        (context.*shutdownServices)();
    }
};

}  // namespace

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

IoContextPool::~IoContextPool() {
    shutdown();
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
                        LOGS_WRITE(LOGS_ERROR, "Throw %s\n", printableText(e.what()).c_str());
                    }
                }
            });
        }
    } catch (...) {
        // A thread could not be started: the ones already running stop before anything they
        // use goes away.
        for (auto& context : ioContexts) context.stop();
        for (auto& thread : threads) thread.join();
        shutdown();
        throw;
    }
    for (auto& thread : threads) thread.join();
}

void IoContextPool::shutdown() {
    workGuards.clear();
    for (auto& context : ioContexts) context.stop();
    for (auto& context : ioContexts) ContextShutdown::apply(context);
}

}  // namespace Gateway
