/*
 * Checks UUID's text form and version bits. 200 random identifiers must match the upper-case
 * version-4 pattern and all be distinct in an unordered_set, which exercises the std::hash
 * specialization. Lower-case input must parse and come back upper case, and malformed text must be
 * rejected. A name-based identifier must equal a fixed version-5 value and repeat for the same
 * inputs.
 */
#include "platform/foundation/UUID.h"

#include <gtest/gtest.h>

#include <regex>
#include <unordered_set>

namespace {

TEST(UUID, RandomIsVersion4InThePlatformTextForm) {
    // The 13th digit must be 4, and the 17th must be one of 8, 9, A or B, matching the bits
    // random() sets.
    const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    std::unordered_set<fnd::UUID> seen;
    for (int i = 0; i < 200; ++i) {
        fnd::UUID u = fnd::UUID::random();
        EXPECT_TRUE(std::regex_match(u.string(), form)) << u.string();
        EXPECT_EQ(u.version(), 4);
        // insert reports false when an equal identifier is already present, which also exercises
        // hash() and operator==.
        EXPECT_TRUE(seen.insert(u).second) << "duplicate " << u.string();
    }
}

TEST(UUID, ParseAndFormat) {
    auto u = fnd::UUID::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->string(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(u->compactString(), "E621E1F8C36C495A93FC0C247A3E6E5F");
    EXPECT_EQ(u->bytes()[0], 0xE6);
    EXPECT_EQ(u->bytes()[15], 0x5F);
    // Formatting and then parsing gives back the same bytes.
    EXPECT_EQ(fnd::UUID::parse(u->string()), u);
    EXPECT_EQ(fnd::UUID(u->bytes()), *u);

    const char* bad[] = {
        "",
        "E621E1F8C36C495A93FC0C247A3E6E5F",       // no hyphens
        "E621E1F8-C36C-495A-93FC-0C247A3E6E5",    // short
        "E621E1F8-C36C-495A-93FC-0C247A3E6E5F0",  // long
        "E621E1F8-C36C-495A-93FC+0C247A3E6E5F",   // wrong separator
        "G621E1F8-C36C-495A-93FC-0C247A3E6E5F",   // not hex
        "{E621E1F8-C36C-495A-93FC-0C247A3E6E5F}",
    };
    for (const char* text : bad) EXPECT_FALSE(fnd::UUID::parse(text)) << text;
    EXPECT_TRUE(fnd::UUID().isNil());
    // The nil identifier formats as 32 zeros in the same hyphenated layout.
    EXPECT_EQ(fnd::UUID().string(), "00000000-0000-0000-0000-000000000000");
}

TEST(UUID, NameBasedIsStableVersion5) {
    // The DNS namespace and "www.example.com" give this well-known version-5 identifier.
    auto dns = *fnd::UUID::parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
    fnd::UUID u = fnd::UUID::nameBased(dns, "www.example.com");
    EXPECT_EQ(u.string(), "2ED6657D-E927-568B-95E1-2665A8AEA6A2");
    EXPECT_EQ(u.version(), 5);
    EXPECT_EQ(fnd::UUID::nameBased(dns, "www.example.com"), u);
    // Changing only the name changes the result.
    EXPECT_NE(fnd::UUID::nameBased(dns, "www.example.org"), u);
}

}  // namespace
