#include "src/token_target.h"

#include <rapidjson/document.h>

namespace Gateway {

TokenTarget parseTokenTarget(std::string_view body) {
    constexpr unsigned kFlags =
        rapidjson::kParseCommentsFlag | rapidjson::kParseTrailingCommasFlag | rapidjson::kParseNanAndInfFlag;
    TokenTarget target;
    rapidjson::Document doc;
    doc.Parse<kFlags>(body.data(), body.size());
    if (doc.HasParseError() || !doc.IsObject()) return target;

    auto const host = doc.FindMember("host");
    if (host == doc.MemberEnd() || !host->value.IsString()) return target;
    auto const port = doc.FindMember("port");
    if (port == doc.MemberEnd() || !port->value.IsUint()) return target;
    auto const ssl = doc.FindMember("ssl_target");
    if (ssl == doc.MemberEnd() || !ssl->value.IsBool()) return target;

    target.host.assign(host->value.GetString(), host->value.GetStringLength());
    target.port = static_cast<uint16_t>(port->value.GetUint() & 0xffffu);
    target.ssl_target = ssl->value.GetBool();
    auto const proto = doc.FindMember("proto");
    if (proto != doc.MemberEnd() && proto->value.IsString()) {
        std::string_view const text(proto->value.GetString(), proto->value.GetStringLength());
        if (text == "udp") target.proto = "udp";
    }
    target.ok = true;
    return target;
}

}  // namespace Gateway
