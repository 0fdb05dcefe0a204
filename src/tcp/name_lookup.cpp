#include "src/tcp/name_lookup.h"
#include "src/tcp/name_lookup_service.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/system/system_error.hpp>

#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace Gateway {

namespace {

// What all lookups of the process share. Never destroyed: lookup threads may still be
// running when the process ends.
struct Lookups {
    std::mutex mutex;
    std::size_t running = 0;
    std::list<std::shared_ptr<NameLookup>> waiting;  // in the order of the calls
    // The resolvers of the lookup threads belong to this context; it is never run: a
    // resolver's synchronous resolve calls the system on the calling thread.
    boost::asio::io_context resolverContext{1};
};

Lookups& lookups() {
    static Lookups* const shared = new Lookups;
    return *shared;
}

} // namespace

NameLookup::NameLookup(std::string const& host, std::string const& service)
    : host(host), service(service) {}

std::shared_ptr<NameLookup> NameLookup::start(std::string const& host, std::string const& service,
                                              boost::asio::any_io_executor const& executor, Handler&& handler) {
    auto lookup = std::make_shared<NameLookup>(host, service);
    lookup->executor = executor;
    lookup->handler = std::move(handler);
    boost::asio::execution_context& context = boost::asio::query(executor, boost::asio::execution::context);
    boost::asio::use_service<NameLookupService>(context).add(lookup);

    Lookups& all = lookups();
    std::unique_lock<std::mutex> guard(all.mutex);
    if (all.running >= THREADS) {
        all.waiting.push_back(lookup);
        return lookup;
    }
    lookup->state = State::Running;
    ++all.running;
    boost::system::error_code error;
    try {
        std::thread(&NameLookup::work, lookup).detach();
        return lookup;
    } catch (std::system_error const& e) {
        // Reported as the system's error for it (EAGAIN when the thread limit is reached).
        error = boost::system::error_code(e.code().value(), boost::system::system_category());
    }
    --all.running;
    lookup->state = State::Ended;
    lookup->executor.reset();
    Handler unused = std::move(lookup->handler);
    lookup->handler = nullptr;
    guard.unlock();
    throw boost::system::system_error(error, "name lookup thread");
}

void NameLookup::cancel() {
    Handler dropped;
    {
        Lookups& all = lookups();
        std::lock_guard<std::mutex> guard(all.mutex);
        if (state == State::Waiting) {
            all.waiting.remove_if([this](std::shared_ptr<NameLookup> const& l) { return l.get() == this; });
            state = State::Ended;
        }
        executor.reset();
        dropped = std::move(handler);
        handler = nullptr;
    }
    // Destroyed outside the lock: what the handler holds may give up lookups of its own.
}

void NameLookup::work(std::shared_ptr<NameLookup> lookup) {
    Lookups& all = lookups();
    while (lookup) {
        boost::system::error_code ec;
        Results results;
        {
            boost::asio::ip::tcp::resolver resolver(all.resolverContext);
            results = resolver.resolve(lookup->host, lookup->service, ec);
        }
        std::lock_guard<std::mutex> guard(all.mutex);
        if (lookup->executor) {
            // Posted under the lock: cancel() (and with it the context's shutdown) either
            // comes before and finds nothing to do, or after, and the handler's wrapper is
            // the context's to destroy.
            boost::asio::post(*lookup->executor, [handler = std::move(lookup->handler), ec, results]() {
                handler(ec, results);
            });
            lookup->handler = nullptr;
            lookup->executor.reset();
        }
        lookup->state = State::Ended;
        // This thread goes on with the lookup that has waited longest, if any: the number of
        // running lookups stays the same.
        lookup.reset();
        if (all.waiting.empty()) {
            --all.running;
        } else {
            lookup = std::move(all.waiting.front());
            all.waiting.pop_front();
            lookup->state = State::Running;
        }
    }
}

} // namespace Gateway
