#pragma once

// The peer of a connected socket as both stream directions report it: "0.0.0.0" / 0 once the
// socket is no longer connected, so log lines and statistics always have something to show.

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>

#include <cstdint>
#include <string>

namespace Gateway {

inline std::string peerAddress(boost::asio::ip::tcp::socket& socket) {
    boost::system::error_code ec;
    auto endpoint = socket.remote_endpoint(ec);
    if (ec) {
        return boost::asio::ip::address_v4::any().to_string();
    }
    try {
        return endpoint.address().to_string();
    } catch (boost::system::system_error const&) {
        return std::string();
    }
}

inline uint16_t peerPort(boost::asio::ip::tcp::socket& socket) {
    boost::system::error_code ec;
    auto endpoint = socket.remote_endpoint(ec);
    return ec ? 0 : endpoint.port();
}

} // namespace Gateway
