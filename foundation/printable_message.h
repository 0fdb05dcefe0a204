#pragma once

#include <sstream>
#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "foundation/masked_query.h"
#include "foundation/printable_text.h"

namespace Gateway {

// Tells which fields are printed with the value "****".
using HiddenField = bool (*)(std::string_view name);

// Fields that carry credentials (Authorization, Proxy-Authorization, Cookie, Set-Cookie), in
// either direction; names compared without regard to case.
bool isCredentialField(std::string_view name);

// Fields whose names start with "x-pnor-" (in any case): they carry a client's token to the
// verification service.
bool isTokenField(std::string_view name);

// Whether the body is a text of our own, printed as it is, or may come from a peer.
enum class BodyText { Own, Peer };

// An HTTP message as the HTTP library prints it (start line, fields, empty line, body), for a
// log entry. Method, target, reason phrase, field names and values, and a peer's body are
// passed through printableText, so that nothing a peer sent can start a log line of its own;
// the line ends that separate the parts stay.
// The values of the `hidden` fields print as "****". A request never shows a client's token:
// the values of its query parameters (maskedTarget) and of its token fields (isTokenField)
// print as "****" too, whatever `hidden` says.
template <bool isRequest, class Fields>
std::string printableMessage(
    boost::beast::http::message<isRequest, boost::beast::http::string_body, Fields> const& message,
    BodyText body, HiddenField hidden = nullptr) {
    boost::beast::http::message<isRequest, boost::beast::http::string_body, Fields> shown;
    shown.version(message.version());
    if constexpr (isRequest) {
        shown.method_string(printableText(message.method_string()));
        shown.target(printableText(maskedTarget(message.target())));
    } else {
        shown.result(message.result_int());
        shown.reason(printableText(message.reason()));
    }
    for (auto const& field : message) {
        std::string_view const name = field.name_string();
        bool const masked = (hidden && hidden(name)) || (isRequest && isTokenField(name));
        shown.insert(printableText(name), masked ? std::string("****") : printableText(field.value()));
    }
    shown.body() = body == BodyText::Peer ? printableText(message.body()) : message.body();
    std::ostringstream out;
    out << shown;
    return out.str();
}

}  // namespace Gateway
