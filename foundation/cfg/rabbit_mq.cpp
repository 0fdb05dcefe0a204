/*
 * Reads the broker section and writes it back. fromNode checks the keys, reads each one, then
 * moves the separate user and pass into the URL, so the URL ends up holding the credentials.
 * toNode hides the whole url if it came encrypted; otherwise it hides the user part when the user
 * key was encrypted and leaves the remaining masking to urlToNode.
 */
#include "foundation/cfg/rabbit_mq.h"

#include "foundation/cfg/readers.h"

namespace Gateway::Cfg {

void RabbitMQ::fromNode(const YAML::Node& section)
{
    if (checkSection(section,
                     {"url", "user", "pass", "timeout", "refreshtime", "single", "exchange", "routingkey"})) {
        readBrokerUrl(url, section["url"]);
        readString(user, section["user"]);
        readString(pass, section["pass"]);
        // Timeout must lie in 1..60 and refresh time in 10..100000; a value outside raises at the
        // key's mark.
        readNumber(timeout, section["timeout"], 1, 60);
        readNumber(refreshtime, section["refreshtime"], 10, 100000);
        readBool(single, section["single"]);
        readString(exchange, section["exchange"]);
        readString(routingkey, section["routingkey"]);
    }
    // Separate user and pass keys take the place of the url's own credentials; the url setters
    // percent-encode what the user and password parts do not allow literally.
    if (!url.value.empty()) {
        // This merge also runs when checkSection returned false; with the default empty url it
        // then does nothing.
        if (!user.value.empty())
            url.value.set_user(user.value);
        if (!pass.value.empty())
            url.value.set_password(pass.value);
    }
}

YAML::Node RabbitMQ::toNode(bool mask) const
{
    YAML::Node node(YAML::NodeType::Map);
    if (mask && url.encrypted) {
        node["url"] = kMasked;
    } else {
        // A copy, so masking the user for the dump never changes the stored URL.
        boost::urls::url copy = url.value;
        if (mask && user.encrypted && copy.has_userinfo())
            copy.set_user(kMasked);
        node["url"] = urlToNode(std::move(copy), mask);
    }
    node["user"] = valueToNode(user, mask);
    node["pass"] = secretToNode(pass, mask);
    node["timeout"] = valueToNode(timeout, mask);
    node["refreshtime"] = valueToNode(refreshtime, mask);
    node["single"] = valueToNode(single, mask);
    node["exchange"] = valueToNode(exchange, mask);
    node["routingkey"] = valueToNode(routingkey, mask);
    return node;
}

} // namespace Gateway::Cfg
