#pragma once

#include <cstdint>
#include <string>

#include <boost/system/error_code.hpp>

namespace Gateway {

// Which step of an asynchronous operation failed.
enum ErrorCode : int32_t {
    ERR_OK = 0,
    ERR_TIMEOUT = 1,
    ERR_RESOLVE = 2,
    ERR_CONNECT = 3,
    ERR_WRITE = 4,
    ERR_READ = 5,
    ERR_MAX_REDIRECT = 6,
    ERR_PARSER = 7,
    ERR_ACCEPT = 8,
    ERR_HANDSHAKE = 9,
};

// Result handed to every completion handler: a step code plus the underlying error.
class Error {
public:
    static constexpr int32_t ERR_OK = ::Gateway::ERR_OK;
    static constexpr int32_t ERR_TIMEOUT = ::Gateway::ERR_TIMEOUT;
    static constexpr int32_t ERR_RESOLVE = ::Gateway::ERR_RESOLVE;
    static constexpr int32_t ERR_CONNECT = ::Gateway::ERR_CONNECT;
    static constexpr int32_t ERR_WRITE = ::Gateway::ERR_WRITE;
    static constexpr int32_t ERR_READ = ::Gateway::ERR_READ;
    static constexpr int32_t ERR_MAX_REDIRECT = ::Gateway::ERR_MAX_REDIRECT;
    static constexpr int32_t ERR_PARSER = ::Gateway::ERR_PARSER;
    static constexpr int32_t ERR_ACCEPT = ::Gateway::ERR_ACCEPT;
    static constexpr int32_t ERR_HANDSHAKE = ::Gateway::ERR_HANDSHAKE;

    Error() = default;
    Error(int32_t code) : code(code) {}  // NOLINT: implicit by design, codes are results
    Error(int32_t code, boost::system::error_code const& ec) : code(code), ec(ec) {}

    // Name of the code ("ERR_UNKNOWN" for values outside the table), followed by
    // " [message]" when ec reports a failure. The message, a library's text that may quote a
    // peer, is passed through printableText: the result is made for log lines.
    std::string toString() const;

    int32_t code = ERR_OK;
    boost::system::error_code ec;
};

}  // namespace Gateway
