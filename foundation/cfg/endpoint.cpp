#include "foundation/cfg/endpoint.h"

namespace Gateway::Cfg {

std::string Endpoint::toString() const
{
    if (port == 0)
        return {};
    // address_v6::to_string appends "%scope" (interface name for link-local) when set.
    if (address.is_v6())
        return "[" + address.to_v6().to_string() + "]:" + std::to_string(port);
    return address.to_string() + ":" + std::to_string(port);
}

} // namespace Gateway::Cfg
