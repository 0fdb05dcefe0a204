#pragma once

#include "foundation/cfg/cfg_base.h"
#include "foundation/cfg/value.h"

#include <cstdint>

namespace Gateway::Cfg {

// "websocket" section: WebSocket idle timeout in seconds.
class Websocket : public CfgBase {
public:
    Value<std::uint32_t> pingtimeout{30};

    void fromNode(const YAML::Node& section) override;
    YAML::Node toNode(bool mask) const override;
};

} // namespace Gateway::Cfg
