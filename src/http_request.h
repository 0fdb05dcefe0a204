#pragma once

#include "foundation/error.h"
#include "foundation/logger.h"
#include "src/field_bound_parser.h"
#include "src/read_buffer_limit.h"
#include "src/tcp/tcp_client.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/url/url.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace Gateway {

// One HTTP/1.1 exchange with the token verification service: connects to the URL's host and
// port (TLS for "https" in any case; a URL without a host is ERR_RESOLVE and connects
// nowhere), writes the prepared request with its Host field set, reads one answer (header and
// body at most 8192 bytes each, at most 100 fields, trailer fields dropped: FieldBoundParser)
// and follows up to 8 redirects (301, 302, 303, 308); once an attempt has used TLS, a redirect
// to a plain address ends the exchange with ERR_PARSER. Interim answers (1xx but 101) are
// skipped; they count against the final answer's header limit and read deadline. The callback
// runs exactly once on the executor.
//
// The steps refer to the object by plain pointer: the callback given to send must hold a
// shared owner of this object, which then lives exactly as long as its exchange.
class HttpRequest : public Logger {
public:
    using Request = boost::beast::http::request<boost::beast::http::string_body>;
    using Response = boost::beast::http::response<boost::beast::http::string_body>;
    // The answer is valid only during the call. Every error result carries a default answer
    // (200, no fields, empty body).
    using Callback = std::function<void(Gateway::Error const&, Response const&)>;

    static constexpr std::chrono::seconds CONNECT_TIMEOUT{40};
    // Bounds the write of the request and the read of the answer, each.
    static constexpr std::chrono::seconds IO_TIMEOUT{20};
    static constexpr std::uint32_t HEADER_LIMIT = 8192;
    static constexpr std::uint64_t BODY_LIMIT = 8192;
    static constexpr std::uint64_t MAX_REDIRECTS = 8;

    HttpRequest(std::string_view name, boost::asio::any_io_executor const& executor,
                Request const& request, std::string const& sid,
                std::chrono::nanoseconds ioTimeout = IO_TIMEOUT);
    ~HttpRequest() override;

    void send(boost::urls::url const& url, Callback&& callback);

    void doWriteRequest(Callback&& callback);
    void doReadResponse(Callback&& callback);
    void onResponse(Response const& answer, Callback&& callback);
    void finish(Gateway::Error const& error, Response const& answer, Callback& callback);

private:
    // Runs op(stream) on the stream of the current attempt.
    template <class Op>
    void withStream(Op&& op);
    void makeParser(std::uint32_t headerLimit);
    // Reads one answer under the deadline that doReadResponse armed.
    void readAnswer(Callback&& callback);

    boost::asio::any_io_executor executor;
    Request request;
    std::string sid;
    std::uint64_t redirects = 0;
    bool usedTls = false;  // an attempt of this exchange went over TLS
    boost::beast::flat_buffer buffer{readBufferLimit(HEADER_LIMIT, BODY_LIMIT)};
    std::size_t interimBytes = 0;  // header bytes of the interim answers of this attempt
    std::optional<FieldBoundParser<false>> responseParser;
    std::optional<TcpClient<false>> tcpClient;
    std::optional<TcpClient<true>> sslClient;
    std::chrono::nanoseconds ioTimeout;
};

} // namespace Gateway
