#pragma once

#include "foundation/cfg/cfg_base.h"
#include "foundation/cfg/value.h"

#include <boost/url/url.hpp>

namespace Gateway::Cfg {

// "checktoken" section: address of the token-verification service.
class CheckToken : public CfgBase {
public:
    Value<boost::urls::url> url{boost::urls::url("http://127.0.0.1:8080/api/wsproxy/v1/verify")};

    void fromNode(const YAML::Node& section) override;
    YAML::Node toNode(bool mask) const override;
};

} // namespace Gateway::Cfg
