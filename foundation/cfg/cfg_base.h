#pragma once

#include <yaml-cpp/yaml.h>

namespace Gateway::Cfg {

// Base of every configuration record: read from a YAML section, dump back to YAML.
class CfgBase {
public:
    // Fills the record from its section; an invalid/undefined/null node keeps the defaults.
    // Raises YAML::Exception (with the node's mark) on the first bad key or value.
    virtual void fromNode(const YAML::Node& section) = 0;
    // Builds a new node; with mask set (the form that is logged), values written encrypted
    // (and secrets) print as "****" and control characters in texts are escaped.
    virtual YAML::Node toNode(bool mask) const = 0;
    virtual ~CfgBase() = default;

protected:
    CfgBase() = default;
    CfgBase(const CfgBase&) = default;
    CfgBase& operator=(const CfgBase&) = default;
};

} // namespace Gateway::Cfg
