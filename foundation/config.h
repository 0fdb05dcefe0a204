#pragma once

#include "foundation/cfg/cfg_base.h"
#include "foundation/cfg/gw_server.h"
#include "foundation/cfg/loglevel.h"
#include "foundation/cfg/mgt_server.h"
#include "foundation/cfg/rabbit_mq.h"

#include <list>
#include <string>

namespace Gateway {

// The whole configuration of palinor-gateway, built from the command line and the YAML file.
class Config : private Cfg::CfgBase {
public:
    // Handles -c/--config, -d/--debug, -v/--version, -h/--help. -v, -h and bad options print
    // and exit(0); every other failure is reported in `error`.
    Config(int argc, char* argv[]);
    ~Config() override = default;

    // Expands environment references, parses the text and fills the records; sets `error`.
    void parse(std::string text);

    // Whole configuration as YAML; mask (the logged form) hides encrypted values and secrets
    // and escapes control characters in texts.
    YAML::Node toNode(bool mask) const override;

    std::string error;  // empty: start-up may proceed
    std::list<Cfg::GWServer> gwservers;
    Cfg::MGTServer mgtserver;
    Cfg::RabbitMQ rabbitmq;
    Cfg::Loglevel loglevel;

private:
    void fromNode(const YAML::Node& section) override;
};

} // namespace Gateway
