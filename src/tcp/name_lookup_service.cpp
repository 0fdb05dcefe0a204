/*
 * Tracks weak references to one execution context's name lookups and cancels those still alive
 * when the context shuts down. add() drops expired entries whenever the list reaches pruneAt;
 * shutdown() takes the list under the lock and cancels outside it.
 */
#include "src/tcp/name_lookup_service.h"
#include "src/tcp/name_lookup.h"

#include <algorithm>

namespace Gateway {

boost::asio::execution_context::id NameLookupService::id;

NameLookupService::NameLookupService(boost::asio::execution_context& context)
    : boost::asio::execution_context::service(context) {}

void NameLookupService::add(std::weak_ptr<NameLookup> lookup) {
    std::lock_guard<std::mutex> guard(mutex);
    if (lookups.size() >= pruneAt) {
        lookups.erase(std::remove_if(lookups.begin(), lookups.end(),
                                     [](std::weak_ptr<NameLookup> const& l) { return l.expired(); }),
                      lookups.end());
        // With 40 live entries left, the next prune waits for 80 entries; the threshold never
        // falls below 64.
        pruneAt = std::max<std::size_t>(64, 2 * lookups.size());
    }
    lookups.push_back(std::move(lookup));
}

void NameLookupService::shutdown() {
    std::vector<std::weak_ptr<NameLookup>> pending;
    {
        std::lock_guard<std::mutex> guard(mutex);
        pending.swap(lookups);
    }
    for (auto const& weak : pending) {
        if (auto lookup = weak.lock()) {
            lookup->cancel();
        }
    }
}

} // namespace Gateway
