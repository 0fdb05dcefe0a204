#pragma once

#include <cstdint>
#include <string>

#include "foundation/counters.h"

namespace Gateway {

// Statistics entry of one client whose tunnel is open.
class ClientStat {
public:
    // "address:port", no brackets for IPv6.
    std::string upText() const { return ipUp + ":" + std::to_string(portUp); }
    std::string downText() const { return ipDown + ":" + std::to_string(portDown); }

    std::string timeConnect;
    Counters up;
    Counters down;
    Counters* upTotals = nullptr;    // row of StatisticAll::allDevice that up adds to
    Counters* downTotals = nullptr;  // row of StatisticAll::allDevice that down adds to
    std::string ipUp;
    uint16_t portUp = 0;
    std::string ipDown;
    uint16_t portDown = 0;
};

}  // namespace Gateway
