/*
 * Reads and writes the checktoken section: when checkSection accepts the section, its url is
 * parsed by readUrl; toNode writes it back, masked on request.
 */
#include "foundation/cfg/check_token.h"

#include "foundation/cfg/readers.h"

namespace Gateway::Cfg {

void CheckToken::fromNode(const YAML::Node& section)
{
    if (!checkSection(section, {"url"}))
        return;
    readUrl(url, section["url"]);
}

YAML::Node CheckToken::toNode(bool mask) const
{
    YAML::Node node(YAML::NodeType::Map);
    node["url"] = valueToNode(url, mask);
    return node;
}

} // namespace Gateway::Cfg
