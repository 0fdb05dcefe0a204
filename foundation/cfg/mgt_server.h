/*
 * Declares the management-server settings that mgt_server.cpp reads and dumps under the same keys.
 */
#pragma once

#include "foundation/cfg/cfg_base.h"
#include "foundation/cfg/endpoint.h"
#include "foundation/cfg/metrics.h"
#include "foundation/cfg/ssl_opt.h"
#include "foundation/cfg/value.h"

#include <string>

namespace Gateway::Cfg {

// "mgtserver" section: management port (not started while listen.port is 0).
class MGTServer : public CfgBase {
public:
    // Stays at port 0, the unconfigured state, until the file names an address.
    Value<Endpoint> listen;
    SslOpt ssl;
    Value<std::string> path{std::string("/api/health")};
    Value<std::string> token;
    Metrics metrics;

    void fromNode(const YAML::Node& section) override;
    YAML::Node toNode(bool mask) const override;
};

} // namespace Gateway::Cfg
