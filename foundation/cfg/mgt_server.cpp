/*
 * Reads and dumps the management-server section. The listen endpoint, free-text path and hex token
 * go through the shared readers, while ssl and metrics parse their own nested maps. Under mask the
 * token is hidden whenever it is set.
 */
#include "foundation/cfg/mgt_server.h"

#include "foundation/cfg/readers.h"

namespace Gateway::Cfg {

void MGTServer::fromNode(const YAML::Node& section)
{
    if (!checkSection(section, {"listen", "ssl", "path", "token", "metrics"}))
        return;
    readEndpoint(listen, section["listen"]);
    ssl.fromNode(section["ssl"]);
    readString(path, section["path"]);
    readToken(token, section["token"]);
    metrics.fromNode(section["metrics"]);
}

YAML::Node MGTServer::toNode(bool mask) const
{
    YAML::Node node(YAML::NodeType::Map);
    node["listen"] = valueToNode(listen, mask);
    node["ssl"] = ssl.toNode(mask);
    node["path"] = valueToNode(path, mask);
    node["token"] = secretToNode(token, mask);
    node["metrics"] = metrics.toNode(mask);
    return node;
}

} // namespace Gateway::Cfg
