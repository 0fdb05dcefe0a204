#include "src/token_target.h"

#include <rapidjson/document.h>

namespace Gateway {

TokenTarget parseTokenTarget(std::string_view body) {
    constexpr unsigned kFlags =
        rapidjson::kParseCommentsFlag | rapidjson::kParseTrailingCommasFlag | rapidjson::kParseNanAndInfFlag;
    TokenTarget target;
    // The JSON reader takes a zero byte for the end of the text, so whatever follows one would
    // go unchecked: such a body is malformed.
    if (body.find('\0') != std::string_view::npos) return target;
    rapidjson::Document doc;
    doc.Parse<kFlags>(body.data(), body.size());
    if (doc.HasParseError() || !doc.IsObject()) return target;

    auto const host = doc.FindMember("host");
    if (host == doc.MemberEnd() || !host->value.IsString()) return target;
    std::string_view const hostText(host->value.GetString(), host->value.GetStringLength());
    // A name with a zero byte ("\u0000") would be cut short by the resolver and by SNI.
    if (hostText.find('\0') != std::string_view::npos) return target;
    auto const port = doc.FindMember("port");
    if (port == doc.MemberEnd() || !port->value.IsUint()) return target;
    auto const ssl = doc.FindMember("ssl_target");
    if (ssl == doc.MemberEnd() || !ssl->value.IsBool()) return target;

    target.host.assign(hostText);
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
