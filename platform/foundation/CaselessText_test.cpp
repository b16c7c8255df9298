/*
 * Table tests for the caseless helpers: find with its anchors, equal, prefix and suffix checks,
 * UTF-16 length, compare, and localizedCompare under several LC_ALL values. The comparison tables
 * run each row in both argument orders.
 */
#include "platform/foundation/CaselessText.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

using fnd::caseless::Anchor;
using fnd::caseless::Range;

struct CaselessTextFindCase {
    const char* text;
    const char* needle;
    Anchor anchor;
    std::optional<Range> expected;
};

// Ranges count UTF-16 units. In "😀Ab" the emoji fills units 0 and 1, so "ab" sits at {2, 2}, and
// the Deseret needle is two units long. The rows also require that an empty needle or an empty
// text finds nothing, and that "ß" does not match "SS".
TEST(CaselessTextTest, FindCountsUtf16Units) {
    const CaselessTextFindCase cases[] = {
        {"abc", "B", Anchor::None, Range{1, 1}},
        {"ABc", "ab", Anchor::Start, Range{0, 2}},
        {"xabc", "ab", Anchor::Start, std::nullopt},
        {"abc", "BC", Anchor::End, Range{1, 2}},
        {"abcx", "bc", Anchor::End, std::nullopt},
        {"Émile", "éMI", Anchor::None, Range{0, 3}},
        // A character outside the basic plane counts two units.
        {"😀Ab", "ab", Anchor::None, Range{2, 2}},
        {"😀Ab", "AB", Anchor::End, Range{2, 2}},
        {"x𐐀y", "𐐨", Anchor::None, Range{1, 2}},  // Deseret capital and small letter
        {"ΣΟΦΟΣ", "σοφος", Anchor::None, Range{0, 5}},
        {"ς", "Σ", Anchor::None, Range{0, 1}},
        {"straße", "STRASSE", Anchor::None, std::nullopt},
        {"abc", "", Anchor::None, std::nullopt},
        {"", "a", Anchor::None, std::nullopt},
        {"ab", "abc", Anchor::Start, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fnd::caseless::find(c.text, c.needle, c.anchor), c.expected) << c.text << " / " << c.needle;
}

TEST(CaselessTextTest, EqualityPrefixSuffixAndLength) {
    EXPECT_TRUE(fnd::caseless::equal("ABC", "abc"));
    EXPECT_FALSE(fnd::caseless::equal("abc", "abcd"));
    EXPECT_TRUE(fnd::caseless::equal("ÅNGSTRÖM", "ångström"));
    EXPECT_TRUE(fnd::caseless::equal("", ""));
    EXPECT_TRUE(fnd::caseless::equal("\xff", "\xfe"));  // both are one replacement character
    EXPECT_TRUE(fnd::caseless::hasPrefix("ABc", "ab"));
    EXPECT_TRUE(fnd::caseless::hasSuffix("abc", "BC"));
    EXPECT_FALSE(fnd::caseless::hasSuffix("abc", "AB"));
    // 'a' is one unit, the emoji a surrogate pair of two, and 'é' one, which makes 4.
    EXPECT_EQ(fnd::caseless::utf16Length("a😀é"), 4u);
}

// Case is folded before ordering. "Zeta" sorts after "alpha" even though 'Z' comes before 'a' in
// ASCII, and a string that is a prefix of the other sorts first.
TEST(CaselessTextTest, CompareOrdersFoldedCharacters) {
    struct Case {
        const char* a;
        const char* b;
        int expected;
    };
    const Case cases[] = {
        {"abc", "ABC", 0},     {"ÅNGSTRÖM", "ångström", 0}, {"Zeta", "alpha", 1},
        {"ab", "ABC", -1},     {"ΩMEGA", "ωa", 1},          // Ω folds to ω, then M after A
        {"Ωa", "ωb", -1},      {"", "", 0},                 {"", "a", -1},
        {"Straße", "STRASSE", 1},  // ß stays one character, after s
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        EXPECT_EQ(fnd::caseless::compare(c.a, c.b), c.expected);
        EXPECT_EQ(fnd::caseless::compare(c.b, c.a), -c.expected);
    }
}

// Words in the order the current locale sorts them, case set aside, accents not.
TEST(CaselessTextTest, LocalizedCompareFollowsTheCurrentLocale) {
    // LC_ALL is copied into an owned string because the loop overwrites it. The copy is put back
    // at the end, or the variable is removed if it was unset.
    const char* saved = std::getenv("LC_ALL");
    const std::optional<std::string> savedAll = saved ? std::optional<std::string>(saved) : std::nullopt;
    struct Case {
        const char* locale;  // LC_ALL
        const char* a;
        const char* b;
        int sign;
    };
    const Case cases[] = {
        {"C", "alpha", "Zeta", -1},
        {"C", "éa", "swift", -1},
        {"C", "éa", "Éclair", -1},
        {"C", "ωa", "ΩMEGA", -1},
        {"C", "ABC", "abc", 0},
        {"C", "ea", "éa", -1},
        {"C", "café", "café", 0},  // NFC and NFD spell one word
        {"de_DE.UTF-8", "öl", "zebra", -1},
        {"sv_SE.UTF-8", "öl", "zebra", 1},
        {"C", "", "a", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.locale) + ": " + c.a + " / " + c.b);
        ::setenv("LC_ALL", c.locale, 1);
        const int order = fnd::caseless::localizedCompare(c.a, c.b);
        // Only the sign is checked: (order > 0) - (order < 0) maps any negative result to -1 and
        // any positive one to 1.
        EXPECT_EQ((order > 0) - (order < 0), c.sign);
        const int reverse = fnd::caseless::localizedCompare(c.b, c.a);
        EXPECT_EQ((reverse > 0) - (reverse < 0), -c.sign);
    }
    // EXPECT failures do not leave the loop, so this restore always runs and later tests see the
    // original locale.
    if (savedAll)
        ::setenv("LC_ALL", savedAll->c_str(), 1);
    else
        ::unsetenv("LC_ALL");
}

}  // namespace
