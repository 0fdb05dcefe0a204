/*
 * Reads the metrics path as free text and the token as lower-case hex; under mask the dump hides
 * any non-empty token while the path stays readable.
 */
#include "foundation/cfg/metrics.h"

#include "foundation/cfg/readers.h"

namespace Gateway::Cfg {

void Metrics::fromNode(const YAML::Node& section)
{
    if (!checkSection(section, {"path", "token"}))
        return;
    readString(path, section["path"]);
    readToken(token, section["token"]);
}

YAML::Node Metrics::toNode(bool mask) const
{
    YAML::Node node(YAML::NodeType::Map);
    node["path"] = valueToNode(path, mask);
    node["token"] = secretToNode(token, mask);
    return node;
}

} // namespace Gateway::Cfg
