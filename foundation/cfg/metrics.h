#pragma once

#include "foundation/cfg/cfg_base.h"
#include "foundation/cfg/value.h"

#include <string>

namespace Gateway::Cfg {

// "metrics" section of the management server: route and optional token of the metrics.
class Metrics : public CfgBase {
public:
    Value<std::string> path{std::string("/api/health/metrics")};
    Value<std::string> token;

    void fromNode(const YAML::Node& section) override;
    YAML::Node toNode(bool mask) const override;
};

} // namespace Gateway::Cfg
