/*
 * Checks how Gateway::Error turns into text: the name of a known code, ERR_UNKNOWN for any other
 * number, and the error_code's message in brackets whenever that error_code has failed, whatever
 * the code. It also checks that such a message stays on one line and that a default Error means
 * success.
 */
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include "foundation/error.h"

namespace {

TEST(Error, ToStringNamesTheCodeAndAppendsAFailedSystemCode) {
    auto const refused = boost::system::error_code(boost::asio::error::connection_refused);
    // Built from message() so the expected texts do not depend on the platform's wording.
    std::string const refusedText = " [" + refused.message() + "]";
    struct Case {
        Gateway::Error error;
        std::string text;
    } const cases[] = {
        {Gateway::Error(Gateway::ERR_OK), "ERR_OK"},
        {Gateway::Error(Gateway::ERR_TIMEOUT), "ERR_TIMEOUT"},
        {Gateway::Error(Gateway::ERR_RESOLVE), "ERR_RESOLVE"},
        {Gateway::Error(Gateway::ERR_CONNECT), "ERR_CONNECT"},
        {Gateway::Error(Gateway::ERR_WRITE), "ERR_WRITE"},
        {Gateway::Error(Gateway::ERR_READ), "ERR_READ"},
        {Gateway::Error(Gateway::ERR_MAX_REDIRECT), "ERR_MAX_REDIRECT"},
        {Gateway::Error(Gateway::ERR_PARSER), "ERR_PARSER"},
        {Gateway::Error(Gateway::ERR_ACCEPT), "ERR_ACCEPT"},
        {Gateway::Error(Gateway::Error::ERR_HANDSHAKE), "ERR_HANDSHAKE"},
        {Gateway::Error(10), "ERR_UNKNOWN"},
        {Gateway::Error(-1), "ERR_UNKNOWN"},
        {Gateway::Error(Gateway::ERR_CONNECT, refused), "ERR_CONNECT" + refusedText},
        {Gateway::Error(Gateway::ERR_OK, refused), "ERR_OK" + refusedText},
        {Gateway::Error(42, refused), "ERR_UNKNOWN" + refusedText},
        {Gateway::Error(Gateway::ERR_READ, boost::system::error_code()), "ERR_READ"},
    };
    // ERR_OK with a failed error_code still gets the bracket, while a default error_code adds
    // nothing.
    for (auto const& c : cases) {
        EXPECT_EQ(c.error.toString(), c.text) << "code " << c.error.code;
    }
}

// A library message may quote what a peer sent, line ends included.
class QuotingCategory : public boost::system::error_category {
public:
    char const* name() const noexcept override { return "quoting"; }
    std::string message(int) const override { return "peer said \"bye\r\n[1999-12-31] [CRITICAL] x\x1b\x7f\\\""; }
};

TEST(Error, ToStringKeepsTheMessageOnOneLine) {
    static QuotingCategory const category;
    // A nonzero value makes the error_code count as failed, so the category's message is appended.
    Gateway::Error const error(Gateway::ERR_READ, boost::system::error_code(1, category));
    // Carriage return and line feed become \r and \n, other control bytes become \x with two hex
    // digits, and quotes and backslashes pass unchanged, so no line end survives inside the
    // brackets.
    EXPECT_EQ(error.toString(), "ERR_READ [peer said \"bye\\r\\n[1999-12-31] [CRITICAL] x\\x1b\\x7f\\\"]");
}

TEST(Error, DefaultIsSuccess) {
    Gateway::Error const error;
    EXPECT_EQ(error.code, Gateway::Error::ERR_OK);
    EXPECT_FALSE(error.ec.failed());
}

}  // namespace
