#pragma once

#include <cstddef>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace Gateway {

// The process's I/O contexts, each held busy by a work guard, and the threads that run them.
//
// Every context gets its reactor (epoll, wake-up and timer descriptors) and its socket and
// timer services here, while descriptors are plentiful: a context that set them up only on
// first use could fail to do so in the middle of an accept when the process has run out.
//
// Pending operations may hold objects of other contexts (an accept queued on one context owns
// the socket it fills, built on another), so teardown shuts down every context, which destroys
// all pending handlers, before the first context is destroyed.
class IoContextPool {
public:
    // `size` contexts (at least one). Throws boost::system::system_error when a context cannot
    // get its reactor.
    explicit IoContextPool(std::size_t size);
    ~IoContextPool();
    IoContextPool(IoContextPool const&) = delete;
    IoContextPool& operator=(IoContextPool const&) = delete;

    // The contexts; the vector never changes size and lives as long as the pool.
    std::vector<boost::asio::io_context>& contexts() { return ioContexts; }

    // Runs one thread per context, in pool order, and joins them. When a thread cannot be
    // started, the running ones are stopped and joined, the pool is shut down, and the error
    // is rethrown.
    void run();

    // Stops every context and destroys the pending handlers of all of them; no thread may run
    // a context any more. Called again, it does nothing new.
    void shutdown();

private:
    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

    std::vector<boost::asio::io_context> ioContexts;
    std::vector<WorkGuard> workGuards;
};

}  // namespace Gateway
