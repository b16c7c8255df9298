/*
 * Checks the RFC 4648 test vectors in both alphabets, encoding and decoding. It also checks that
 * malformed text decodes to nullopt: bad lengths, misplaced "=", whitespace, and the other
 * alphabet's characters.
 */
#include "platform/foundation/Base64.h"

#include <gtest/gtest.h>

#include <string>

namespace {

fnd::Data Base64TestBytes(const std::string& text) {
    return fnd::Data(text.begin(), text.end());
}

// "\xfb\xff\xbf" is 0xFBFFBF, whose 6-bit groups are 62, 63, 62, 63, the only indices where the
// two alphabets differ.
TEST(Base64, BothAlphabetsRoundTripAndRefuseMalformedText) {
    struct Case {
        std::string bytes, standard, url;
    } cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg=="},
        {"fo", "Zm8=", "Zm8="},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg=="},
        {"fooba", "Zm9vYmE=", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
        {"\xfb\xff\xbf", "+/+/", "-_-_"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.standard);
        EXPECT_EQ(fnd::Base64::encode(Base64TestBytes(c.bytes)), c.standard);
        EXPECT_EQ(fnd::Base64::encode(Base64TestBytes(c.bytes), fnd::Base64::Alphabet::URL), c.url);
        EXPECT_EQ(fnd::Base64::decode(c.standard), Base64TestBytes(c.bytes));
        EXPECT_EQ(fnd::Base64::decode(c.url, fnd::Base64::Alphabet::URL), Base64TestBytes(c.bytes));
    }
    // "Zm-_" fails because "-" and "_" are not in the standard alphabet. "Zg==Zg==" fails because
    // padding may end only the last group.
    for (const char* bad : {"Zg=", "Zg", "Z===", "=Zg=", "Zg==Zg==", "Zm 9v", "Zm9v\n", "Zm-_", "Zg=a"})
        EXPECT_FALSE(fnd::Base64::decode(bad)) << bad;
    // "+" and "/" belong only to the standard alphabet.
    EXPECT_FALSE(fnd::Base64::decode("+/+/", fnd::Base64::Alphabet::URL));
}

}  // namespace
