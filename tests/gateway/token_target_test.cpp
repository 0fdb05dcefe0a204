/*
 * Tests parseTokenTarget, which reads a verification service's JSON answer into host, port,
 * ssl_target and proto, with an ok flag. The table shows what the parser tolerates: comments,
 * trailing commas, a duplicate host (the first one wins) and extra members. It also shows what
 * fails: a missing or mistyped member, a non-integer, negative or 33-bit port, non-finite values,
 * trailing text and an empty body. Separate tests check that the body is read only up to the
 * view's length, and that zero bytes make the answer malformed.
 */
#include <gtest/gtest.h>

#include "src/token_target.h"

using Gateway::parseTokenTarget;

namespace {

// One expected outcome; when ok is false, only ok is compared and the other fields are ignored.
struct Case {
    char const* body;
    bool ok;
    char const* host;
    // Integers up to 32 bits are kept to their low 16 bits: 65616 gives 80, and 4294967295 gives
    // 65535.
    uint16_t port;
    bool ssl;
    // The result is "udp" only when proto is exactly that string; "UDP", a number or no proto all
    // give "tcp".
    char const* proto;
};

// Answers of the verification service and what the gateway makes of them.
Case const kCases[] = {
    {R"({"host":"10.0.0.5","port":5900,"ssl_target":false})", true, "10.0.0.5", 5900, false, "tcp"},
    {R"({"host":"db","port":443,"ssl_target":true,"proto":"udp"})", true, "db", 443, true, "udp"},
    {R"({"host":"db","port":1,"ssl_target":true,"proto":"UDP"})", true, "db", 1, true, "tcp"},
    {R"({"host":"db","port":1,"ssl_target":true,"proto":7})", true, "db", 1, true, "tcp"},
    {R"({"host":"db","port":65616,"ssl_target":false})", true, "db", 80, false, "tcp"},
    {R"({"host":"db","port":4294967295,"ssl_target":false})", true, "db", 65535, false, "tcp"},
    {"// comment\n{\"host\":\"a\",/* x */\"port\":2,\"ssl_target\":false,}", true, "a", 2, false, "tcp"},
    {R"({"host":"first","host":"second","port":3,"ssl_target":false})", true, "first", 3, false, "tcp"},
    {R"({"host":"a","port":2,"ssl_target":false,"extra":[1,2,]})", true, "a", 2, false, "tcp"},
    {R"({"host":"a","port":80.0,"ssl_target":false})", false, "", 0, false, ""},
    {R"({"host":"a","port":8e1,"ssl_target":false})", false, "", 0, false, ""},
    {R"({"host":"a","port":-80,"ssl_target":false})", false, "", 0, false, ""},
    {R"({"host":"a","port":4294967296,"ssl_target":false})", false, "", 0, false, ""},
    {R"({"host":"a","port":"80","ssl_target":false})", false, "", 0, false, ""},
    {R"({"host":"a","port":80,"ssl_target":"true"})", false, "", 0, false, ""},
    {R"({"port":80,"ssl_target":false})", false, "", 0, false, ""},
    {R"({"host":7,"port":80,"ssl_target":false})", false, "", 0, false, ""},
    {R"({"host":"a","port":80})", false, "", 0, false, ""},
    {R"([{"host":"a","port":80,"ssl_target":false}])", false, "", 0, false, ""},
    {R"({"host":"a","port":80,"ssl_target":false} x)", false, "", 0, false, ""},
    {R"({"host":"a","port":Infinity,"ssl_target":false})", false, "", 0, false, ""},
    {"", false, "", 0, false, ""},
    {"   ", false, "", 0, false, ""},
};

}  // namespace

TEST(TokenTarget, AnswersAreJudgedAsDocumented) {
    for (auto const& c : kCases) {
        SCOPED_TRACE(c.body);
        auto const t = parseTokenTarget(c.body);
        // ASSERT stops the whole test at the first wrong ok, so the cases after it go unchecked.
        ASSERT_EQ(t.ok, c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(t.host, c.host);
        EXPECT_EQ(t.port, c.port);
        EXPECT_EQ(t.ssl_target, c.ssl);
        EXPECT_EQ(t.proto, c.proto);
    }
}

TEST(TokenTarget, BodyWithoutTerminatorIsReadToItsLengthOnly) {
    std::string const text = R"({"host":"a","port":9,"ssl_target":true}garbage)";
    // The view ends at the closing brace while the buffer goes on; ok with port 9 shows nothing
    // past the view's size was read.
    auto const t = parseTokenTarget(std::string_view(text).substr(0, text.find("garbage")));
    EXPECT_TRUE(t.ok);
    EXPECT_EQ(t.port, 9);
}

// A zero byte would cut the name short where it meets C interfaces (the resolver, SNI): an
// answer that holds one, in the host or after the JSON value, is malformed.
TEST(TokenTarget, ZeroBytesMakeTheAnswerMalformed) {
    using namespace std::string_literals;
    // The bodies are std::string so that embedded zero bytes from the "s literals survive; a char
    // pointer would stop at the first zero.
    struct Case {
        std::string body;
        bool ok;
    } const cases[] = {
        {R"({"host":"127.0.0.1\u0000.evil","port":9,"ssl_target":false})"s, false},
        {R"({"host":"\u0000","port":9,"ssl_target":false})"s, false},
        {"{\"host\":\"a\",\"port\":9,\"ssl_target\":false}\0"s, false},
        {"{\"host\":\"a\",\"port\":9,\"ssl_target\":false}\0{\"x\":1}"s, false},
        {"{\"host\":\"a\0b\",\"port\":9,\"ssl_target\":false}"s, false},
        // Only the host is a name: a zero byte inside another member's string is data.
        {R"({"host":"a","port":9,"ssl_target":false,"note":"x\u0000y"})"s, true},
    };
    for (auto const& c : cases) {
        // PrintToString escapes the zero bytes so the trace shows where they are.
        SCOPED_TRACE(::testing::PrintToString(c.body));
        EXPECT_EQ(parseTokenTarget(c.body).ok, c.ok);
    }
}
