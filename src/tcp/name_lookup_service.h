#pragma once

#include <boost/asio/execution_context.hpp>

#include <memory>
#include <mutex>
#include <vector>

namespace Gateway {

class NameLookup;

// The name lookups that post to one execution context: when the context shuts down, those
// still pending are cancelled, so that no lookup thread posts to a context that is gone.
class NameLookupService : public boost::asio::execution_context::service {
public:
    static boost::asio::execution_context::id id;

    explicit NameLookupService(boost::asio::execution_context& context);

    void add(std::weak_ptr<NameLookup> lookup);

private:
    void shutdown() override;

    std::mutex mutex;
    std::vector<std::weak_ptr<NameLookup>> lookups;
    std::size_t pruneAt = 64;  // the size at which ended lookups are dropped from the list
};

} // namespace Gateway
