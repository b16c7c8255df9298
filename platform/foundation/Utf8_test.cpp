/*
 * Checks validation against well-formed and ill-formed byte strings, round-trips code points
 * through append and decode, and confirms that prefix stops at code-point boundaries.
 */
#include "platform/foundation/Utf8.h"

#include <gtest/gtest.h>

namespace {

TEST(Utf8, Validation) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain ascii", true},
        {"caf\xc3\xa9", true},
        {"\xe2\x82\xac", true},          // euro sign
        {"\xf0\x9f\x8e\xb5", true},      // musical note, four bytes
        {std::string("a\0b", 3), true},  // NUL is a valid scalar
        {"\xc3", false},                 // truncated
        {"\xc0\xaf", false},             // overlong '/'
        {"\xe0\x80\xaf", false},         // overlong, three bytes
        {"\xed\xa0\x80", false},         // encoded surrogate
        {"\xf4\x90\x80\x80", false},     // above U+10FFFF
        {"\xff", false},
        {"\x80", false},  // lone continuation byte
        {"ok\xe2\x82", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fnd::utf8::isValid(c.bytes), c.valid) << testing::PrintToString(c.bytes);
    // The 0xFF byte is the first ill-formed one, and it sits at offset 2 after "ab".
    EXPECT_EQ(fnd::utf8::firstInvalidOffset("ab\xffz"), 2u);
}

TEST(Utf8, DecodeAndAppendRoundTrip) {
    std::string text;
    for (char32_t cp : {U'A', U'\u00e9', U'\u20ac', U'\U0001F3B5'}) fnd::utf8::append(text, cp);
    size_t pos = 0;
    std::u32string back;
    while (pos < text.size()) back += *fnd::utf8::decode(text, pos);
    EXPECT_EQ(back, U"A\u00e9\u20ac\U0001F3B5");
    std::string replaced;
    // 0xD800 is a surrogate, so append writes U+FFFD, whose bytes are EF BF BD.
    fnd::utf8::append(replaced, 0xd800);
    EXPECT_EQ(replaced, "\xef\xbf\xbd");
}

}  // namespace

TEST(Utf8, PrefixNeverSplitsACodePoint) {
    const std::string text = "a\xC3\xA9\xE2\x82\xAC";  // "a", e-acute (2 bytes), euro sign (3 bytes)
    const struct {
        size_t max;
        std::string_view expected;
    } cases[] = {{0, ""}, {1, "a"}, {2, "a"}, {3, "a\xC3\xA9"}, {5, "a\xC3\xA9"}, {6, text}, {100, text}};
    for (const auto& c : cases) EXPECT_EQ(fnd::utf8::prefix(text, c.max), c.expected) << c.max;
}
