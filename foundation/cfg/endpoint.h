#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <string>

namespace Gateway::Cfg {

// A listen address. Port 0 means "not configured"; no reader ever produces it.
struct Endpoint {
    boost::asio::ip::address address{boost::asio::ip::address_v4::any()};
    std::uint16_t port = 0;

    // "IPv4:port", "[IPv6%scope]:port", or the empty text when the port is 0.
    std::string toString() const;
};

} // namespace Gateway::Cfg
