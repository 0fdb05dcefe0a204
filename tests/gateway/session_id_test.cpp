/*
 * Checks that SessionId::toText writes a UUID as 32 lowercase hex digits without dashes, and that
 * generate gives random version-4 ids in that form, all 200 distinct.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include <boost/uuid/string_generator.hpp>

#include "src/session_id.h"

using Gateway::SessionId;

TEST(SessionId, TextIsTheUuidWithoutDashes) {
    boost::uuids::string_generator parse;
    EXPECT_EQ(SessionId::toText(parse("0123abcd-4567-4890-a1b2-c3d4e5f60789")), "0123abcd45674890a1b2c3d4e5f60789");
    EXPECT_EQ(SessionId::toText(parse("ffffffff-ffff-4fff-bfff-ffffffffffff")), "ffffffffffff4fffbfffffffffffffff");
}

TEST(SessionId, GeneratedIdsAreVersion4AndDistinct) {
    // Digit 13 is the version, 4, and digit 17 carries the variant bits, so it is one of 8 to b.
    std::regex const form("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string const sid = SessionId::generate();
        ASSERT_TRUE(std::regex_match(sid, form)) << sid;
        seen.insert(sid);
    }
    EXPECT_EQ(seen.size(), 200u);
}
