#pragma once

#include "foundation/cfg/cfg_base.h"
#include "foundation/cfg/check_token.h"
#include "foundation/cfg/endpoint.h"
#include "foundation/cfg/ssl_opt.h"
#include "foundation/cfg/tcp_downstream.h"
#include "foundation/cfg/value.h"
#include "foundation/cfg/websocket.h"

namespace Gateway::Cfg {

// One element of "gwservers": a gateway port (not started while listen.port is 0).
class GWServer : public CfgBase {
public:
    Value<Endpoint> listen;
    SslOpt ssl;
    Websocket websocket;
    CheckToken checktoken;
    TcpDownstream tcp_downstream;

    void fromNode(const YAML::Node& section) override;
    YAML::Node toNode(bool mask) const override;
};

} // namespace Gateway::Cfg
