#pragma once

#include "foundation/cfg/cfg_base.h"
#include "foundation/cfg/value.h"

#include <string>

namespace Gateway::Cfg {

// TLS settings of a listener ("ssl" section). TLS is used when key and cert are both set.
class SslOpt : public CfgBase {
public:
    Value<std::string> key;
    Value<std::string> cert;
    Value<std::string> ca;
    Value<std::string> passphrase;
    Value<std::string> dhparams;
    Value<std::string> ciphers;

    void fromNode(const YAML::Node& section) override;
    YAML::Node toNode(bool mask) const override;

    bool enabled() const { return !key.value.empty() && !cert.value.empty(); }
};

} // namespace Gateway::Cfg
