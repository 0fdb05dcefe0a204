/*
 * Reads and dumps the single reconnect count; readNumber limits it to 0..10, and a missing section
 * or key keeps the default of 0.
 */
#include "foundation/cfg/tcp_downstream.h"

#include "foundation/cfg/readers.h"

namespace Gateway::Cfg {

void TcpDownstream::fromNode(const YAML::Node& section)
{
    if (!checkSection(section, {"reconnect"}))
        return;
    readNumber(reconnect, section["reconnect"], 0, 10);
}

YAML::Node TcpDownstream::toNode(bool mask) const
{
    YAML::Node node(YAML::NodeType::Map);
    node["reconnect"] = valueToNode(reconnect, mask);
    return node;
}

} // namespace Gateway::Cfg
