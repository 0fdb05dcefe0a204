#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Gateway {

// One lookup of a host name, run on a thread of its own so that no lookup waits for another:
// a name server that is slow for one name delays only those who need that name.
//
// The lookup is the system's (getaddrinfo with no flags, any address family, TCP stream
// sockets), with the results and errors that asio's resolver gives for it. Each lookup starts
// a thread of its own, which ends with it; only when THREADS lookups are running at once
// (process-wide) does a further one wait, in the order of the calls, for the first of them
// to end, whose thread then takes it over.
//
// The handler runs on the requester's executor. After cancel() it never runs: a lookup that
// has not begun is never made, one that has begun runs to its end and its result is thrown
// away. When the executor's context shuts down, its lookups are cancelled the same way, so
// nothing is posted to a context that is going away.
class NameLookup {
public:
    using Results = boost::asio::ip::tcp::resolver::results_type;
    using Handler = std::function<void(boost::system::error_code const&, Results const&)>;

    static constexpr std::size_t THREADS = 256;

    // Starts (or queues) the lookup of host and service. Throws boost::system::system_error
    // when its thread cannot be started, and std::bad_alloc; nothing is pending then.
    static std::shared_ptr<NameLookup> start(std::string const& host, std::string const& service,
                                             boost::asio::any_io_executor const& executor, Handler&& handler);

    // Gives the lookup up: its handler is not called any more and is destroyed here, on the
    // caller's thread. Calling it again, or after the result was delivered, does nothing.
    void cancel();

    NameLookup(std::string const& host, std::string const& service);

private:
    enum class State { Waiting, Running, Ended };

    static void work(std::shared_ptr<NameLookup> lookup);

    std::string const host;
    std::string const service;
    // The fields below are guarded by the process-wide lookup lock.
    State state = State::Waiting;
    std::optional<boost::asio::any_io_executor> executor;  // empty once given up
    Handler handler;
};

} // namespace Gateway
