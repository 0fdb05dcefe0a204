#pragma once

#include <cstdint>
#include <string>

#include "foundation/cfg/gw_server.h"
#include "foundation/statistic_all.h"

namespace Gateway {

// Record of one gateway client, shared (through std::shared_ptr) by its Connection and,
// once it opens, its Tunnel. Only ever touched on the client's strand.
struct ClientData {
    std::string sid;                          // session id, printed after "SID"
    Cfg::GWServer const* cfg = nullptr;       // the server's "gwservers" entry (not owned)
    StatisticAll* statistic = nullptr;        // process statistics (not owned)
    std::string ipUp;                         // client address text
    uint16_t portUp = 0;                      // client port
    std::string ipDown;                       // target address text, set when the tunnel opens
    uint16_t portDown = 0;                    // target port, set when the tunnel opens
    int32_t kindUp = StatisticAll::WEB_UP;    // statistics row of the client side
    int32_t kindDown = StatisticAll::TCP_DOWN;  // statistics row of the target side
};

}  // namespace Gateway
