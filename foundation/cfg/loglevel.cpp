/*
 * Reads the two loglevel switches as YAML booleans and dumps them back as a map; a missing section
 * or key keeps the defaults from the header.
 */
#include "foundation/cfg/loglevel.h"

#include "foundation/cfg/readers.h"

namespace Gateway::Cfg {

void Loglevel::fromNode(const YAML::Node& section)
{
    if (!checkSection(section, {"info", "debug"}))
        return;
    readBool(info, section["info"]);
    readBool(debug, section["debug"]);
}

YAML::Node Loglevel::toNode(bool mask) const
{
    YAML::Node node(YAML::NodeType::Map);
    node["info"] = valueToNode(info, mask);
    node["debug"] = valueToNode(debug, mask);
    return node;
}

} // namespace Gateway::Cfg
