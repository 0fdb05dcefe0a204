#pragma once

#include "foundation/cfg/cfg_base.h"
#include "foundation/cfg/value.h"

#include <cstdint>

namespace Gateway::Cfg {

// "tcp_downstream" section: how often in a row the target side may be reconnected.
class TcpDownstream : public CfgBase {
public:
    Value<std::uint16_t> reconnect{0};

    void fromNode(const YAML::Node& section) override;
    YAML::Node toNode(bool mask) const override;
};

} // namespace Gateway::Cfg
