#pragma once

#include "foundation/cfg/cfg_base.h"
#include "foundation/cfg/value.h"

#include <boost/url/url.hpp>

#include <cstdint>
#include <string>

namespace Gateway::Cfg {

// "rabbitmq" section: status publisher (no publishing while url is empty).
// After reading, a non-empty user/pass is set into a non-empty url (percent-encoded).
class RabbitMQ : public CfgBase {
public:
    Value<boost::urls::url> url;
    Value<std::string> user;
    Value<std::string> pass;
    Value<std::uint32_t> timeout{10};
    Value<std::uint32_t> refreshtime{60};
    Value<bool> single{false};
    Value<std::string> exchange;
    Value<std::string> routingkey{std::string("palinor_appnode")};
    // Not configuration keys: filled by Gateway::Config with the process id and login name.
    std::int32_t pid = 0;
    std::string username;

    void fromNode(const YAML::Node& section) override;
    YAML::Node toNode(bool mask) const override;
};

} // namespace Gateway::Cfg
