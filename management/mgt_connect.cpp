/*
 * Serves one management request per connection. run starts a timed read into the parser.
 * handleRequest checks the method, path and token and fills the response. doResponseAndClose
 * writes the response, then closes whatever the write's outcome. Each async handler captures
 * shared_from_this, which keeps the object alive until the last handler has run. The metrics route
 * answers whatever metricsGetter returns at that moment.
 */
#include "management/mgt_connect.h"

#include <chrono>
#include <sstream>
#include <utility>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <openssl/crypto.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "foundation/printable_message.h"
#include "foundation/version.h"

namespace Gateway {

namespace http = boost::beast::http;

namespace {

constexpr std::chrono::seconds kReadTimeout{20};
constexpr std::chrono::seconds kWriteTimeout{20};
constexpr char const* kApplicationName = "Palinor Gateway";

std::string dump(HttpClientInterface::Response const& response) {
    std::ostringstream out;
    out << response;
    return out.str();
}

// The Authorization value must be exactly "Token " + token. The comparison takes the same
// time whatever bytes differ, so an answer's timing tells nothing about the token.
bool tokenAccepted(std::string const& token, boost::beast::string_view authorization) {
    // An empty configured token leaves the route open: any Authorization value, or none at all, is
    // accepted.
    if (token.empty()) {
        return true;
    }
    std::string const expected = "Token " + token;
    // Both lengths must be equal before CRYPTO_memcmp reads expected.size() bytes from each, so
    // neither read runs past its buffer.
    return authorization.size() == expected.size() &&
           CRYPTO_memcmp(authorization.data(), expected.data(), expected.size()) == 0;
}

}  // namespace

MgtConnect::MgtConnect(std::string_view name, Cfg::MGTServer const& cfg, std::string const& sid,
                       std::function<std::string()> const& metricsGetter,
                       std::shared_ptr<HttpClientInterface> const& client)
    : Logger(std::string(name)), cfg(&cfg), sid(sid), metricsGetter(metricsGetter), client(client) {
    // An oversized request then fails the read itself and ends in doClose without any answer.
    parser.body_limit(kBodyLimit);
    parser.header_limit(kHeaderLimit);
    LOGS_WRITE(LOGS_INFO, "%s SID %s Connection Open\n", this->name.c_str(), this->sid.c_str());
}

void MgtConnect::run() {
    client->asyncHttpRead(kReadTimeout, buffer, parser, [self = shared_from_this()](Error const& error) {
        // A failed or timed-out read closes the connection without sending anything.
        if (error.code != ERR_OK) {
            self->doClose(error);
        } else {
            self->handleRequest();
        }
    });
}

void MgtConnect::handleRequest() {
    auto const& request = parser.get();
    LOGS_WRITE(LOGS_INFO, "%s SID %s Request:\n%s\n", name.c_str(), sid.c_str(),
               printableMessage(request, BodyText::Peer, isCredentialField).c_str());

    if (request.method() != http::verb::get) {
        doRefuse(http::status::not_acceptable);
        return;
    }
    // Anything that is not an origin-form target, such as an absolute URL, is refused with 406,
    // the same as an unknown path.
    auto const target = boost::urls::parse_origin_form(request.target());
    if (!target) {
        doRefuse(http::status::not_acceptable);
        return;
    }
    std::string const path = target->path();  // percent-decoded; the query plays no part

    bool health = false;
    std::string const* token = nullptr;
    // The health path is compared first. If both routes are configured with the same path, the
    // health route and its token win.
    if (path == cfg->path.value) {
        health = true;
        token = &cfg->token.value;
    } else if (path == cfg->metrics.path.value) {
        token = &cfg->metrics.token.value;
    } else {
        doRefuse(http::status::not_acceptable);
        return;
    }

    auto const authorization = request.find(http::field::authorization);
    // A missing header is passed as an empty view, which only an empty token accepts.
    if (!tokenAccepted(*token, authorization == request.end() ? boost::beast::string_view() : authorization->value())) {
        doRefuse(http::status::unauthorized);
        return;
    }

    response.result(http::status::ok);
    if (health) {
        response.set(http::field::content_type, kHealthContentType);
        response.body() = buildHealthBody();
    } else {
        response.set(http::field::content_type, kMetricsContentType);
        response.body() = metricsGetter();
    }
    // The length is set here because the body was assigned directly. Refused answers never reach
    // this line and carry no body.
    response.content_length(response.body().size());
    doResponseAndClose();
}

void MgtConnect::doRefuse(http::status status) {
    response.result(status);
    doResponseAndClose();
}

void MgtConnect::doResponseAndClose() {
    LOGS_WRITE(LOGS_INFO, "%s SID %s Response:\n%s\n", name.c_str(), sid.c_str(), dump(response).c_str());
    client->asyncHttpWrite(kWriteTimeout, response,
                           [self = shared_from_this()](Error const& error) { self->doClose(error); });
}

void MgtConnect::doClose(Error const& error) {
    // Closing follows every outcome, including a failed write, and the log line reports the error
    // that ended the exchange.
    client->close();
    LOGS_WRITE(LOGS_INFO, "%s SID %s Connected Close %s\n", name.c_str(), sid.c_str(), error.toString().c_str());
}

std::string MgtConnect::buildHealthBody() {
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> writer(text);
    writer.StartObject();
    writer.Key("status");
    writer.String("pass");
    writer.Key("version");
    writer.String(kVersion);
    writer.Key("output");
    writer.String("");
    writer.Key("description");
    writer.String(kApplicationName);
    writer.EndObject();
    return std::string(text.GetString(), text.GetSize());
}

}  // namespace Gateway
