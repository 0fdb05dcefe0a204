// Environment references in the configuration text.
#include "tests/config/config_fixture.h"

#include "foundation/expand_environment.h"

#include <gtest/gtest.h>

namespace {

using Gateway::expandEnvironment;
using Gateway::Test::ScopedEnv;

class ExpandEnvironment : public ::testing::Test {
protected:
    ScopedEnv set{"PGW_T_SET", std::string("val")};
    ScopedEnv empty{"PGW_T_EMPTY", std::string()};
    ScopedEnv unset{"PGW_T_UNSET", std::nullopt};
    ScopedEnv ref{"PGW_T_REF", std::string("${PGW_T_SET}")};
    ScopedEnv underscore{"_PGW_T_U9", std::string("u")};
};

TEST_F(ExpandEnvironment, References)
{
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"plain text $ { }", "plain text $ { }"},
        {"${PGW_T_SET}", "val"},
        {"a${PGW_T_SET}b${PGW_T_SET}", "avalbval"},
        {"${PGW_T_UNSET}", ""},
        {"${PGW_T_UNSET:abc}", "abc"},
        {"${PGW_T_UNSET:}", ""},
        {"${PGW_T_EMPTY:abc}", ""},
        {"${PGW_T_SET:abc}", "val"},
        {"${PGW_T_UNSET:a b:c$d{e}", "a b:c$d{e"},
        {"${PGW_T_UNSET:a}b}", "ab}"},
        {"$${PGW_T_SET}", "$val"},
        {"${PGW_T_REF}", "${PGW_T_SET}"},  // the replacement is not scanned again
        {"${_PGW_T_U9}", "u"},
        // No reference: copied as written, scanning goes on after the copied part.
        {"${1X}", "${1X}"},
        {"${X Y}", "${X Y}"},
        {"${}", "${}"},
        {"${", "${"},
        {"$", "$"},
        {"${PGW_T_SET", "${PGW_T_SET"},
        {"${PGW_T_SET-x}", "${PGW_T_SET-x}"},
        {"${PGW_T_UNSET:ab\nc}", "${PGW_T_UNSET:ab\nc}"},
        {"${PGW_T_UNSET:a\tb}", "${PGW_T_UNSET:a\tb}"},
        {"${PGW_T_UNSET:\xc3\xa9}", "${PGW_T_UNSET:\xc3\xa9}"},
        {"${PGW_T_UNSET:abc", "${PGW_T_UNSET:abc"},
        {"${X${PGW_T_SET}}", "${Xval}"},
        {"${PGW_T_UNSET:a\n${PGW_T_SET}", "${PGW_T_UNSET:a\nval"},
        {"${{PGW_T_SET}", "${{PGW_T_SET}"},
        {std::string("a\0${PGW_T_SET}", 14), "a"},  // nothing after a zero byte
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(expandEnvironment(text), expected) << text;
}

TEST_F(ExpandEnvironment, ReplacementMayChangeTheYamlStructure)
{
    ScopedEnv inject("PGW_T_INJECT", std::string("/a\n  token: abc"));
    const Gateway::Config c = Gateway::Test::parsed("mgtserver:\n  path: ${PGW_T_INJECT}\n  # ${PGW_T_UNSET:x}\n");
    ASSERT_EQ(c.error, "");
    EXPECT_EQ(c.mgtserver.path.value, "/a");
    EXPECT_EQ(c.mgtserver.token.value, "abc");

    // Comments are expanded too, so a reference there can break the file.
    ScopedEnv broken("PGW_T_BROKEN", std::string("\nbad: 1"));
    EXPECT_EQ(Gateway::Test::parsed("# ${PGW_T_BROKEN}\n").error,
              "Error parsing config file line 2, column 1, mes: Unknown key: bad");
}

} // namespace
