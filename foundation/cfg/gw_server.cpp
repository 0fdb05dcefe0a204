/*
 * Reads one gateway-server map from YAML and writes it back. fromNode checks the key set, then
 * hands each key either to a shared value reader or to the nested section's own fromNode. toNode
 * rebuilds a map under the same keys and passes mask down to every part.
 */
#include "foundation/cfg/gw_server.h"

#include "foundation/cfg/readers.h"

namespace Gateway::Cfg {

void GWServer::fromNode(const YAML::Node& section)
{
    // An absent or null element returns here, leaving every member at its default.
    if (!checkSection(section, {"listen", "ssl", "websocket", "checktoken", "tcp_downstream"}))
        return;
    readEndpoint(listen, section["listen"]);
    ssl.fromNode(section["ssl"]);
    websocket.fromNode(section["websocket"]);
    checktoken.fromNode(section["checktoken"]);
    tcp_downstream.fromNode(section["tcp_downstream"]);
}

YAML::Node GWServer::toNode(bool mask) const
{
    YAML::Node node(YAML::NodeType::Map);
    node["listen"] = valueToNode(listen, mask);
    node["ssl"] = ssl.toNode(mask);
    node["websocket"] = websocket.toNode(mask);
    node["checktoken"] = checktoken.toNode(mask);
    node["tcp_downstream"] = tcp_downstream.toNode(mask);
    return node;
}

} // namespace Gateway::Cfg
