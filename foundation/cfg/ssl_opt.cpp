/*
 * Reads and dumps the TLS settings of a listener. All six keys are free-text strings read with
 * readString and dumped back under the same keys. Only the passphrase goes through secretToNode;
 * the other values are masked only when the file held them encrypted.
 */
#include "foundation/cfg/ssl_opt.h"

#include "foundation/cfg/readers.h"

namespace Gateway::Cfg {

void SslOpt::fromNode(const YAML::Node& section)
{
    if (!checkSection(section, {"key", "cert", "ca", "passphrase", "dhparams", "ciphers"}))
        return;
    readString(key, section["key"]);
    readString(cert, section["cert"]);
    readString(ca, section["ca"]);
    readString(passphrase, section["passphrase"]);
    readString(dhparams, section["dhparams"]);
    readString(ciphers, section["ciphers"]);
}

YAML::Node SslOpt::toNode(bool mask) const
{
    YAML::Node node(YAML::NodeType::Map);
    node["key"] = valueToNode(key, mask);
    node["cert"] = valueToNode(cert, mask);
    node["ca"] = valueToNode(ca, mask);
    // The passphrase unlocks the private key: never shown in a masked dump.
    node["passphrase"] = secretToNode(passphrase, mask);
    node["dhparams"] = valueToNode(dhparams, mask);
    node["ciphers"] = valueToNode(ciphers, mask);
    return node;
}

} // namespace Gateway::Cfg
