#pragma once
// Loopback stand-ins for the outside services a gateway client reaches: the token
// verification service (answers every request with a fixed HTTP answer and keeps the
// requests it got) and a TCP echo target. Both run on their own thread until destroyed.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace Gateway::Test {

class FakeServices {
public:
    using Request = boost::beast::http::request<boost::beast::http::string_body>;

    FakeServices();
    ~FakeServices();

    // The verification service answers with these bytes (a whole HTTP response).
    void setAnswer(std::string raw);
    // Requests received so far.
    std::vector<Request> requests();

    uint16_t verifyPort() const { return verifyPortNo; }
    uint16_t echoPort() const { return echoPortNo; }

private:
    void acceptVerify();
    void acceptEcho();

    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor verify;
    boost::asio::ip::tcp::acceptor echo;
    uint16_t verifyPortNo = 0;
    uint16_t echoPortNo = 0;
    std::mutex mutex;
    std::string answer;
    std::vector<Request> received;
    std::thread thread;
};

}  // namespace Gateway::Test
