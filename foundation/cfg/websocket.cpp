/*
 * Reads and dumps pingtimeout; readNumber allows 0 to 100000, and an absent section or key keeps
 * the default of 30.
 */
#include "foundation/cfg/websocket.h"

#include "foundation/cfg/readers.h"

namespace Gateway::Cfg {

void Websocket::fromNode(const YAML::Node& section)
{
    if (!checkSection(section, {"pingtimeout"}))
        return;
    readNumber(pingtimeout, section["pingtimeout"], 0, 100000);
}

YAML::Node Websocket::toNode(bool mask) const
{
    YAML::Node node(YAML::NodeType::Map);
    node["pingtimeout"] = valueToNode(pingtimeout, mask);
    return node;
}

} // namespace Gateway::Cfg
