#include "src/http_request.h"

#include "foundation/whole_url.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/scheme.hpp>

#include "foundation/printable_message.h"

namespace Gateway {

namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

HttpRequest::Response const& defaultAnswer() {
    static HttpRequest::Response const answer{http::status::ok, 11};
    return answer;
}

// 1xx answers but 101 (which is final) precede the final answer to the same request.
bool isInterim(unsigned status) {
    return status >= 100 && status < 200 && status != 101;
}

bool isFollowedRedirect(unsigned status) {
    return status == 301 || status == 302 || status == 303 || status == 308;
}

// The scheme is read in any case (RFC 3986): "HTTPS" asks for TLS as "https" does.
bool isTls(boost::urls::url_view const& url) {
    return url.scheme_id() == boost::urls::scheme::https;
}

} // namespace

HttpRequest::HttpRequest(std::string_view name, boost::asio::any_io_executor const& executor,
                         Request const& request, std::string const& sid,
                         std::chrono::nanoseconds ioTimeout)
    : Logger(std::string(name)), executor(executor), request(request), sid(sid), ioTimeout(ioTimeout) {}

HttpRequest::~HttpRequest() {
    sslClient.reset();
    tcpClient.reset();
}

template <class Op>
void HttpRequest::withStream(Op&& op) {
    if (tcpClient) {
        op(tcpClient->getStream());
    } else {
        op(sslClient->getStream());
    }
}

void HttpRequest::send(boost::urls::url const& url, Callback&& callback) {
    // A new attempt always starts on a new connection.
    tcpClient.reset();
    sslClient.reset();
    buffer.clear();
    interimBytes = 0;
    makeParser(HEADER_LIMIT);

    // Host as the URL writes it (percent-encoding and IPv6 brackets kept), always last. An
    // empty port names no port: the scheme's default one.
    std::string hostField(url.encoded_host());
    bool const hasPort = !url.port().empty();
    if (hasPort) {
        hostField += ':';
        hostField += url.port();
    }
    request.erase(http::field::host);
    request.insert(http::field::host, hostField);

    bool const tls = isTls(url);
    usedTls = usedTls || tls;
    uint16_t const port = hasPort ? url.port_number() : (tls ? 443 : 80);
    // Decoded, and without the brackets of an IP literal, so that it resolves.
    std::string const host = url.host_address();

    auto onConnected = [this, callback = std::move(callback)](Error const& error) mutable {
        LOGS_WRITE(LOGS_INFO, "%s SID %s onConnect, %s\n", name.c_str(), sid.c_str(),
                   error.toString().c_str());
        if (error.code != ERR_OK) {
            finish(error, defaultAnswer(), callback);
            return;
        }
        doWriteRequest(std::move(callback));
    };
    // An attempt that cannot even start ends the same way, from the executor.
    auto failAtOnce = [this, &onConnected](Error const& error) {
        boost::asio::post(executor, [onConnected = std::move(onConnected), error]() mutable { onConnected(error); });
    };
    if (host.empty()) {
        // No host named ("http:///v", "http:/h/v", "h:80"): the resolver would take the empty
        // name for this machine and so reach a service on loopback. Nothing is connected.
        failAtOnce(Error(ERR_RESOLVE, boost::asio::error::host_not_found));
        return;
    }
    if (!tls) {
        tcpClient.emplace(executor);
        tcpClient->asyncConnect(host, port, CONNECT_TIMEOUT, std::move(onConnected));
        return;
    }
    try {
        sslClient.emplace(executor);
    } catch (boost::system::system_error const& e) {
        // The TLS context could not be made: report it like a failed handshake.
        sslClient.reset();
        failAtOnce(Error(ERR_HANDSHAKE, e.code()));
        return;
    }
    // Never throws: a connection that cannot even start still ends in the callback.
    sslClient->asyncConnect(host, port, CONNECT_TIMEOUT, std::move(onConnected));
}

void HttpRequest::makeParser(std::uint32_t headerLimit) {
    responseParser.emplace();
    responseParser->header_limit(headerLimit);
    responseParser->body_limit(BODY_LIMIT);
}

void HttpRequest::doWriteRequest(Callback&& callback) {
    LOGS_WRITE(LOGS_INFO, "%s SID %s Request:\n%s\n", name.c_str(), sid.c_str(),
               printableMessage(request, BodyText::Own, isCredentialField).c_str());
    withStream([&](auto& stream) {
        beast::get_lowest_layer(stream).expires_after(ioTimeout);
        http::async_write(stream, request, [this, callback = std::move(callback)](
                                               beast::error_code const& ec, std::size_t n) mutable {
            LOGS_WRITE(LOGS_INFO, "%s SID %s onWrite[%d], %s\n", name.c_str(), sid.c_str(),
                       static_cast<int>(n), printableText(ec.message()).c_str());
            if (ec == beast::error::timeout) {
                finish(Error(ERR_TIMEOUT, ec), defaultAnswer(), callback);
            } else if (ec || n == 0) {
                finish(Error(ERR_WRITE, ec), defaultAnswer(), callback);
            } else {
                doReadResponse(std::move(callback));
            }
        });
    });
}

void HttpRequest::doReadResponse(Callback&& callback) {
    withStream([this](auto& stream) { beast::get_lowest_layer(stream).expires_after(ioTimeout); });
    readAnswer(std::move(callback));
}

void HttpRequest::readAnswer(Callback&& callback) {
    withStream([&](auto& stream) {
        http::async_read(stream, buffer, *responseParser, [this, callback = std::move(callback)](
                                                              beast::error_code const& ec,
                                                              std::size_t n) mutable {
            LOGS_WRITE(LOGS_INFO, "%s SID %s onRead[%d], %s\n", name.c_str(), sid.c_str(),
                       static_cast<int>(n), printableText(ec.message()).c_str());
            if (ec == beast::error::timeout) {
                finish(Error(ERR_TIMEOUT, ec), defaultAnswer(), callback);
            } else if (ec || n == 0) {
                finish(Error(ERR_READ, ec), defaultAnswer(), callback);
            } else if (isInterim(responseParser->get().result_int())) {
                // An interim answer only announces the final one on the same connection. Both
                // share the read deadline and the header limit, so a stream of interim answers
                // cannot hold the exchange longer or make it read more.
                interimBytes += n;
                if (interimBytes >= HEADER_LIMIT) {
                    finish(Error(ERR_READ, http::error::header_limit), defaultAnswer(), callback);
                    return;
                }
                makeParser(static_cast<std::uint32_t>(HEADER_LIMIT - interimBytes));
                readAnswer(std::move(callback));
            } else {
                withStream([](auto& s) { beast::get_lowest_layer(s).expires_never(); });
                onResponse(responseParser->get(), std::move(callback));
            }
        });
    });
}

void HttpRequest::onResponse(Response const& answer, Callback&& callback) {
    LOGS_WRITE(LOGS_INFO, "%s SID %s Response:\n%s\n", name.c_str(), sid.c_str(),
               printableMessage(answer, BodyText::Peer, isCredentialField).c_str());
    if (!isFollowedRedirect(answer.result_int())) {
        finish(Error(ERR_OK), answer, callback);
        return;
    }
    auto location = answer.find(http::field::location);
    if (location == answer.end()) {
        finish(Error(ERR_PARSER), defaultAnswer(), callback);
        return;
    }
    if (redirects >= MAX_REDIRECTS) {
        finish(Error(ERR_MAX_REDIRECT), defaultAnswer(), callback);
        return;
    }
    ++redirects;
    // Read whole like the configured URL; the result owns its text, which must outlive the
    // parser that holds the answer, since send replaces it.
    auto next = parseAbsoluteUrl(location->value());
    if (!next) {
        finish(Error(ERR_PARSER), defaultAnswer(), callback);
        return;
    }
    // The request carries the client's token: once the exchange has used TLS, it never goes on
    // in clear.
    if (usedTls && !isTls(*next)) {
        LOGS_WRITE(LOGS_ERROR, "%s SID %s Redirect from TLS to a plain address not followed\n", name.c_str(),
                   sid.c_str());
        finish(Error(ERR_PARSER), defaultAnswer(), callback);
        return;
    }
    send(*next, std::move(callback));
}

void HttpRequest::finish(Error const& error, Response const& answer, Callback& callback) {
    LOGS_WRITE(LOGS_INFO, "%s SID %s Response fin %s\n", name.c_str(), sid.c_str(), error.toString().c_str());
    callback(error, answer);
    tcpClient.reset();
    sslClient.reset();
}

} // namespace Gateway
