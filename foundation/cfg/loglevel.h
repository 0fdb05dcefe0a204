#pragma once

#include "foundation/cfg/cfg_base.h"
#include "foundation/cfg/value.h"

namespace Gateway::Cfg {

// "loglevel" section: info and debug switches of the log level mask.
class Loglevel : public CfgBase {
public:
    Value<bool> info{true};
    Value<bool> debug{false};

    void fromNode(const YAML::Node& section) override;
    YAML::Node toNode(bool mask) const override;
};

} // namespace Gateway::Cfg
