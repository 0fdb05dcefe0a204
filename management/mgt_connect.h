#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>

#include "foundation/cfg/mgt_server.h"
#include "foundation/error.h"
#include "foundation/logger.h"
#include "src/field_bound_parser.h"
#include "src/http_client_interface.h"
#include "src/read_buffer_limit.h"

namespace Gateway {

// One exchange on the management port: reads one request (20 s), answers the health or the
// metrics route, or 401/406, writes the answer (20 s) and closes the connection.
//
// Always created with std::make_shared; its pending read or write handler is its only owner.
class MgtConnect : public std::enable_shared_from_this<MgtConnect>, public Logger {
public:
    static constexpr char const* kHealthContentType = "application/json";
    static constexpr char const* kMetricsContentType = "application/openmetrics-text; version=1.0.0; charset=utf-8";

    // metricsGetter returns the current metrics text when called.
    MgtConnect(std::string_view name, Cfg::MGTServer const& cfg, std::string const& sid,
               std::function<std::string()> const& metricsGetter,
               std::shared_ptr<HttpClientInterface> const& client);
    ~MgtConnect() override = default;
    MgtConnect(MgtConnect const&) = delete;
    MgtConnect& operator=(MgtConnect const&) = delete;

    static constexpr std::uint32_t kHeaderLimit = 8192;
    static constexpr std::uint64_t kBodyLimit = 8192;

    void run();

    // The health document: compact JSON {"status","version","output","description"}.
    static std::string buildHealthBody();

private:
    void handleRequest();
    void doResponseAndClose();
    void doClose(Error const& error);
    // Sends a bare status line (no fields, no body).
    void doRefuse(boost::beast::http::status status);

    Cfg::MGTServer const* cfg;
    std::string sid;
    std::function<std::string()> metricsGetter;
    std::shared_ptr<HttpClientInterface> client;
    boost::beast::flat_buffer buffer{readBufferLimit(kHeaderLimit, kBodyLimit)};
    FieldBoundParser<true> parser;
    HttpClientInterface::Response response{boost::beast::http::status::ok, 11};
};

}  // namespace Gateway
