#include "platform/foundation/StringCompare.h"

#include <gtest/gtest.h>

TEST(StringCompare, CaseAndDiacriticsAreSetAside) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    } cases[] = {
        {"ABC", "abc", true},
        {"Caf\xC3\xA9", "CAFE", true},          // precomposed é
        {"Cafe\xCC\x81", "caf\xC3\xA9", true},  // e + combining acute
        {"\xC3\x85ngstr\xC3\xB6m", "angstrom", true},
        {"\xC5\x81\xC3\xB3\x64\xC5\xBA", "lodz", true},  // Łódź
        {"abc", "abd", false},
        {"abc", "ab", false},
        {"\xC3\x86", "\xC3\xA6", true},  // Æ / æ: case only
        {"\xC3\x86", "ae", false},
        {"\xFF", "\xFF", true},  // invalid bytes compare as themselves
        {"\xFF", "y", false},
        {"", "", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fnd::equalIgnoringCaseAndDiacritics(c.a, c.b), c.equal) << c.a << " / " << c.b;
}
