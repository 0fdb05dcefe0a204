#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/url/params_view.hpp>

#include "foundation/error.h"
#include "foundation/logger.h"
#include "src/client_data.h"
#include "src/field_bound_parser.h"
#include "src/http_client_interface.h"
#include "src/read_buffer_limit.h"

namespace Gateway {

class StreamInterface;

// Serves one accepted gateway client: reads exactly one HTTP request, answers "/info" from
// the statistics, refuses everything else that is not a WebSocket upgrade with 406, and for
// an upgrade asks the verification service, connects the target, accepts the WebSocket and
// hands both streams to a Tunnel. Every answer is followed by closing the connection.
// Owned only by the shared pointers that its pending handlers hold.
class Connection : public std::enable_shared_from_this<Connection>, public Logger {
public:
    using Request = HttpClientInterface::Request;
    using Response = HttpClientInterface::Response;

    static constexpr std::uint32_t kHeaderLimit = 8192;
    static constexpr std::uint64_t kBodyLimit = 8192;

    Connection(std::string_view name, std::shared_ptr<ClientData> const& clientData,
               std::shared_ptr<HttpClientInterface> const& client);
    ~Connection() override;

    void run();
    void parser();
    void doResponseAndClose();
    void doClose(Error const& error);
    void onConnectedStreamDown(Error const& error, std::shared_ptr<StreamInterface> down);
    void onConnectedStreamUp(Error const& error, std::shared_ptr<StreamInterface> down,
                             std::shared_ptr<StreamInterface> up, std::string const& rowData);

    // The request sent to the verification service for this client's upgrade request; none when
    // the client's target could take it out of the configured path (see staysUnderPath).
    std::optional<Request> makeCheckTokenRequest(Request const& clientRequest) const;
    // Judges the verification service's answer (handler of the token exchange).
    void checkToken(Error const& error, Response const& answer);

private:
    void doInfo(boost::urls::params_view const& params);
    void doCheckToken();

    std::shared_ptr<ClientData> clientData;
    std::shared_ptr<HttpClientInterface> client;
    boost::beast::flat_buffer buffer{readBufferLimit(kHeaderLimit, kBodyLimit)};
    FieldBoundParser<true> requestParser;
    Response response;
    // The response carries the verification service's answer, whose body is the service's text.
    bool relayedAnswer = false;
};

}  // namespace Gateway
