/*
 * Drives one gateway client through a chain of asynchronous steps, each handler capturing
 * shared_from_this so the Connection lives until the last step finishes. run reads one request,
 * and parser sends it to doInfo, to doCheckToken for a WebSocket upgrade, or to a 406. The token
 * check posts a rewritten request through HttpRequest. checkToken then relays a refusal, answers
 * an error, or connects the target. onConnectedStreamDown accepts the WebSocket, and
 * onConnectedStreamUp hands both streams to a Tunnel. Every HTTP answer goes through
 * doResponseAndClose, whose write completes into doClose.
 */
#include "src/connection.h"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/url/parse.hpp>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "foundation/printable_message.h"
#include "foundation/text_writer.h"
#include "src/http_request.h"
#include "src/request_target.h"
#include "src/stream_down_tcp.h"
#include "src/stream_interface.h"
#include "src/token_target.h"
#include "src/tunnel.h"

namespace Gateway {

namespace http = boost::beast::http;

namespace {

// Each deadline is set once per step, so the read and write limits cover the whole request or
// response rather than each packet.
constexpr auto kReadTimeout = std::chrono::seconds(20);
constexpr auto kWriteTimeout = std::chrono::seconds(20);
constexpr auto kTargetConnectTimeout = std::chrono::seconds(20);
constexpr auto kWebSocketHandshakeTimeout = std::chrono::seconds(20);

}  // namespace

// The parser's byte limits are set before run reads anything. The response starts as HTTP/1.1 200,
// so each path changes only what differs.
Connection::Connection(std::string_view name, std::shared_ptr<ClientData> const& data,
                       std::shared_ptr<HttpClientInterface> const& httpClient)
    : Logger(std::string(name)), clientData(data), client(httpClient) {
    requestParser.header_limit(kHeaderLimit);
    requestParser.body_limit(kBodyLimit);
    response.version(11);
    response.result(http::status::ok);
    LOGS_WRITE(LOGS_INFO, "%s SID %s Connection Open\n", this->name.c_str(), clientData->sid.c_str());
}

Connection::~Connection() = default;

void Connection::run() {
    // A failed or timed-out read closes the socket without sending any answer.
    client->asyncHttpRead(kReadTimeout, buffer, requestParser, [self = shared_from_this()](Error const& error) {
        if (error.code != ERR_OK) {
            self->doClose(error);
            return;
        }
        // Nothing more is read from the client as HTTP: without this the buffer's storage (up
        // to 16 KiB) would stay held for as long as the verification exchange lasts.
        self->buffer.clear();
        self->buffer.shrink_to_fit();
        self->parser();
    });
}

void Connection::parser() {
    // The request stays in the parser for the Connection's whole life: the token check and the
    // WebSocket accept both read it again later.
    Request& request = requestParser.get();
    LOGS_WRITE(LOGS_INFO, "%s SID %s Request:\n%s\n", name.c_str(), clientData->sid.c_str(),
               printableMessage(request, BodyText::Peer, isCredentialField).c_str());

    // An upgrade is recognised before the method and path are looked at, so every upgrade request
    // goes to the token check, whatever its target.
    if (boost::beast::websocket::is_upgrade(request)) {
        doCheckToken();
        return;
    }
    if (request.method() == http::verb::get) {
        // Only an origin-form target parses here. An absolute-form or malformed target falls
        // through to 406, as does any path other than exactly "/info" (so "/info/" is refused).
        auto const target = boost::urls::parse_origin_form(request.target());
        if (target && target->path() == "/info") {
            doInfo(target->params());
            return;
        }
    }
    response.result(http::status::not_acceptable);
    doResponseAndClose();
}

void Connection::doInfo(boost::urls::params_view const& params) {
    Request const& request = requestParser.get();
    // JSON needs Accept to be exactly "application/json" (a list such as "application/json,
    // text/plain" does not match) or a json parameter. Parameters count by name alone, so
    // "?json=0" still selects JSON.
    bool const json = request[http::field::accept] == "application/json" || params.contains("json");
    bool const pretty = params.contains("pretty");
    bool const full = params.contains("full");

    StatisticAll& statistic = *clientData->statistic;
    if (json) {
        response.set(http::field::content_type, "application/json");
        rapidjson::StringBuffer text;
        {
            // The statistics lock is held only while the text is built, never while it is sent.
            std::lock_guard<StatisticAll::Lock> guard(statistic.lock);
            if (pretty) {
                rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(text);
                writer.SetIndent(' ', 4);
                statistic.toJson(writer, full);
            } else {
                rapidjson::Writer<rapidjson::StringBuffer> writer(text);
                statistic.toJson(writer, full);
            }
        }
        response.body().assign(text.GetString(), text.GetSize());
    } else {
        response.set(http::field::content_type, "text/plain");
        TextWriter writer;
        {
            std::lock_guard<StatisticAll::Lock> guard(statistic.lock);
            statistic.toText(writer, full);
        }
        response.body() = writer.str();
    }
    response.result(http::status::ok);
    response.set(http::field::content_length, std::to_string(response.body().size()));
    doResponseAndClose();
}

void Connection::doCheckToken() {
    auto checkRequest = makeCheckTokenRequest(requestParser.get());
    // A target that could leave the service path gets 400, and the verification service is never
    // contacted.
    if (!checkRequest) {
        LOGS_WRITE(LOGS_ERROR, "%s [CheckToken] SID %s, request target refused\n", name.c_str(),
                   clientData->sid.c_str());
        response.result(http::status::bad_request);
        doResponseAndClose();
        return;
    }
    // Its own completion handler captures the exchange, which keeps it alive until checkToken
    // runs. It runs on the client's executor.
    auto exchange = std::make_shared<HttpRequest>(name + "[HttpRequest]", client->getExecutor(), *checkRequest,
                                                  clientData->sid);
    exchange->send(clientData->cfg->checktoken.url.value,
                   [self = shared_from_this(), exchange](Error const& error, Response const& answer) {
                       self->checkToken(error, answer);
                   });
}

std::optional<Connection::Request> Connection::makeCheckTokenRequest(Request const& clientRequest) const {
    // The client's target may not leave the service path: a service that normalises its path
    // would route "/verify/../admin" elsewhere, and an absolute-form target names its own host.
    std::string_view clientTarget = clientRequest.target();
    if (!staysUnderPath(clientTarget)) return std::nullopt;
    // A leading run of slashes is reduced to one so the client cannot alter the service path.
    while (clientTarget.size() > 1 && clientTarget[1] == '/') clientTarget.remove_prefix(1);

    // The verification request is always a bodiless HTTP/1.1 POST. Of the client's request it
    // carries only the extended X-Forwarded-For and the token fields; send adds Host.
    Request request;
    request.method(http::verb::post);
    request.version(11);
    // The service path is percent-decoded, and the client's target may hold bytes above 127:
    // whatever a request line cannot carry raw (a line end above all) goes out encoded, and
    // the path keeps the meaning of the configured URL.
    request.target(pathTarget(clientData->cfg->checktoken.url.value.path()) + requestTarget(clientTarget));

    request.set(http::field::accept, "application/json");
    std::string forwarded;
    auto const earlier = clientRequest.find("X-Forwarded-For");
    if (earlier != clientRequest.end()) forwarded = std::string(earlier->value());
    if (!forwarded.empty()) forwarded += ", ";
    forwarded += clientData->ipUp;
    request.set("X-Forwarded-For", forwarded);

    for (auto const& field : clientRequest) {
        std::string_view const fieldName = field.name_string();
        // The fields that carry the token are the ones the log never shows.
        if (!isTokenField(fieldName)) continue;
        // Set by name: a repeated name keeps only its last value, placed after the others.
        request.erase(fieldName);
        request.insert(fieldName, field.value());
    }
    return request;
}

void Connection::checkToken(Error const& error, Response const& answer) {
    if (error.code != ERR_OK) {
        LOGS_WRITE(LOGS_ERROR, "%s [CheckToken] SID %s, socket was close %s\n", name.c_str(),
                   clientData->sid.c_str(), error.toString().c_str());
        // Any other failure answers 400. This includes a redirect without Location, an unparsable
        // one, or one leaving TLS, which HttpRequest reports as ERR_PARSER.
        if (error.code == ERR_TIMEOUT) {
            response.result(http::status::request_timeout);
        } else if (error.code == ERR_MAX_REDIRECT) {
            response.result(http::status::internal_server_error);
            response.reason("Reached the maximum number of redirects");
        } else {
            response.result(http::status::bad_request);
        }
        doResponseAndClose();
        return;
    }

    // Only exactly 200 accepts the token. Any other final status goes back to the client whole,
    // including a 3xx that HttpRequest does not follow, such as 307.
    if (answer.result_int() != 200) {
        LOGS_WRITE(LOGS_ERROR, "%s [CheckToken] SID %s, statusCode %d\n", name.c_str(), clientData->sid.c_str(),
                   static_cast<int>(answer.result_int()));
        // Cleared first, so the client sees only the service's fields, status, reason, version and
        // body, with no default left from the constructor.
        response.clear();
        for (auto const& field : answer) response.insert(field.name_string(), field.value());
        response.reason(answer.reason());
        response.version(answer.version());
        response.result(answer.result_int());
        response.body() = answer.body();
        relayedAnswer = true;
        doResponseAndClose();
        return;
    }

    TokenTarget const target = parseTokenTarget(answer.body());
    if (!target.ok) {
        LOGS_WRITE(LOGS_ERROR, "%s [CheckToken] SID %s, JSON parsing error\n", name.c_str(), clientData->sid.c_str());
        response.result(http::status::not_acceptable);
        doResponseAndClose();
        return;
    }
    LOGS_WRITE(LOGS_INFO, "%s [CheckToken] SID %s, Good Token\n", name.c_str(), clientData->sid.c_str());
    if (target.proto != "tcp") return;  // nothing is served for "udp"; the client is closed on release

    clientData->kindUp = StatisticAll::WEB_UP;
    clientData->kindDown = StatisticAll::TCP_DOWN;
    std::shared_ptr<StreamInterface> down =
        std::make_shared<StreamDownTcp>(client->getExecutor(), target.host, target.port, target.ssl_target);
    // The target is connected before the WebSocket is accepted, so a client whose target fails
    // still gets a plain HTTP answer. The captured down pointer keeps the target stream alive
    // through the connect.
    down->asyncConnect(kTargetConnectTimeout, [self = shared_from_this(), down](Error const& result) {
        self->onConnectedStreamDown(result, down);
    });
}

void Connection::onConnectedStreamDown(Error const& error, std::shared_ptr<StreamInterface> down) {
    if (error.code != ERR_OK) {
        LOGS_WRITE(LOGS_ERROR, "%s SID %s Connected StreamDown Error %s\n", name.c_str(), clientData->sid.c_str(),
                   error.toString().c_str());
        down->close();
        // A refused, unreachable or timed-out target connection all answer 504.
        response.result(http::status::gateway_timeout);
        doResponseAndClose();
        return;
    }
    LOGS_WRITE(LOGS_INFO, "%s SID %s Connected StreamDown OK\n", name.c_str(), clientData->sid.c_str());
    // The idle timeout is the configured websocket.pingtimeout in seconds, where 0 means none. The
    // request accepted is the one read at the start.
    client->asyncStartStreamUp(
        kWebSocketHandshakeTimeout, std::chrono::seconds(clientData->cfg->websocket.pingtimeout.value),
        requestParser.get(),
        [self = shared_from_this(), down](Error const& result, std::shared_ptr<StreamInterface> up,
                                          std::string const& rowData) {
            self->onConnectedStreamUp(result, down, std::move(up), rowData);
        });
}

void Connection::onConnectedStreamUp(Error const& error, std::shared_ptr<StreamInterface> down,
                                     std::shared_ptr<StreamInterface> up, std::string const& rowData) {
    // No HTTP answer follows a failed accept: the connection already belongs to the WebSocket
    // stream. HttpClient passes a null stream on failure, hence the check on up.
    if (error.code != ERR_OK) {
        LOGS_WRITE(LOGS_ERROR, "%s SID %s Connected StreamUp Error %s\n", name.c_str(), clientData->sid.c_str(),
                   error.toString().c_str());
        down->close();
        if (up) up->close();
        return;
    }
    LOGS_WRITE(LOGS_INFO, "%s SID %s Connected StreamUp OK, rowData:\n%s\n", name.c_str(), clientData->sid.c_str(),
               rowData.c_str());
    // The Tunnel gets the name, the shared ClientData and both streams, but no pointer to this
    // Connection, which is released once this handler returns.
    auto tunnel = std::make_shared<Tunnel>(name, clientData, up, down);
    tunnel->start();
}

void Connection::doResponseAndClose() {
    // relayedAnswer tells the log whether the body is the service's text or this gateway's own.
    LOGS_WRITE(LOGS_INFO, "%s SID %s Response:\n%s\n", name.c_str(), clientData->sid.c_str(),
               printableMessage(response, relayedAnswer ? BodyText::Peer : BodyText::Own, isCredentialField)
                   .c_str());
    // The write handler closes the socket whatever the write result, so every HTTP answer ends the
    // connection.
    client->asyncHttpWrite(kWriteTimeout, response,
                           [self = shared_from_this()](Error const& error) { self->doClose(error); });
}

// Reached after a failed read or after an answer is written. close leaves the socket alone once it
// belongs to a WebSocket.
void Connection::doClose(Error const& error) {
    client->close();
    LOGS_WRITE(LOGS_INFO, "%s SID %s Connected Close %s\n", name.c_str(), clientData->sid.c_str(),
               error.toString().c_str());
}

}  // namespace Gateway
