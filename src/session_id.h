#pragma once

#include <string>

#include <boost/uuid/uuid.hpp>

namespace Gateway {

// Session ids printed after "SID" in every log line about one client: 16 random bytes from
// the kernel made into a version-4 UUID, written as 32 lower-case hex digits without dashes.
class SessionId {
public:
    // A new id. Throws boost::uuids::entropy_error when the random source fails.
    static std::string generate();
    // The 32-digit text of a UUID.
    static std::string toText(boost::uuids::uuid const& id);
};

}  // namespace Gateway
