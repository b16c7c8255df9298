/*
 * Pins what VDUFormat writes: printf-style conversions with flags, widths and length modifiers,
 * and %@, which writes a described object, string, number, value or error, or (null) for an empty
 * pointer or optional. It also checks that a format with no arguments comes back untouched, and
 * how a VDURuntimeFormat leaves conversions that find no fitting argument.
 */
#include "ruzoduve/utilities/VDUFormat.h"

#include <gtest/gtest.h>

namespace {

struct Described {
    std::string description() const { return "<Described 7>"; }
};

TEST(VDUFormatTest, PrintfConversions) {
    EXPECT_EQ(VDUFormat("Invalid logger level, %ld", 8L), "Invalid logger level, 8");
    EXPECT_EQ(VDUFormat("I-VDU%06ld", 3L), "I-VDU000003");
    // %05.1f rounds 3.14159 to one decimal and pads it with zeros to five characters, giving
    // 003.1.
    EXPECT_EQ(VDUFormat("[%5d|%-5d|%05.1f]", 42, 7, 3.14159), "[   42|7    |003.1]");
    EXPECT_EQ(VDUFormat("%x %X %o %u", 255u, 255, 8, uint64_t(1) << 40), "ff FF 10 1099511627776");
    EXPECT_EQ(VDUFormat("%s and %s", "plain", std::string("string")), "plain and string");
    EXPECT_EQ(VDUFormat("%.3s|%6s|%-6s|", "abcdef", "ab", "ab"), "abc|    ab|ab    |");
    // Each star takes the next int: width 4 for 1, left-justified width 3 for 2, then precision 2
    // for 1.005, which a double holds just below 1.005 and so rounds to 1.00.
    EXPECT_EQ(VDUFormat("%*d|%-*d|%.*f", 4, 1, 3, 2, 2, 1.005), "   1|2  |1.00");
    EXPECT_EQ(VDUFormat("%c%c", 'o', 'k'), "ok");
    EXPECT_EQ(VDUFormat("100%% of %d", 3), "100% of 3");
    // The length modifiers truncate: hhd keeps 300 mod 256 = 44 and hu keeps 70000 - 65536 = 4464.
    EXPECT_EQ(VDUFormat("%lld %zu %hhd %hu", int64_t(-9'000'000'000), size_t(12), 300, 70000),
              "-9000000000 12 44 4464");
    const char* nothing = nullptr;
    EXPECT_EQ(VDUFormat("%s", nothing), "(null)");
}

TEST(VDUFormatTest, ObjectsPrintTheirDescription) {
    EXPECT_EQ(VDUFormat("%@ - %@[%@] %@", "8.1.0", "[Ruzoduve/Core]", std::string("I-COR000001"),
                        std::string_view("Configuring the default app.")),
              "8.1.0 - [Ruzoduve/Core][I-COR000001] Configuring the default app.");
    EXPECT_EQ(VDUFormat("%@", Described{}), "<Described 7>");
    EXPECT_EQ(VDUFormat("%@ %@ %@", 12, uint64_t(7), true), "12 7 1");
    EXPECT_EQ(VDUFormat("%@ %@", fnd::Value("text"), fnd::Value(int64_t(5))), "text 5");
    std::shared_ptr<Described> none;
    EXPECT_EQ(VDUFormat("%@|%@", none, std::make_shared<Described>()), "(null)|<Described 7>");
    EXPECT_EQ(VDUFormat("%@", std::optional<std::string>()), "(null)");
    EXPECT_EQ(VDUFormat("%@", fnd::Error("Dom", 4, "broken")), fnd::Error("Dom", 4, "broken").description());
}

TEST(VDUFormatTest, WithoutArgumentsTheTextIsUnchanged) {
    EXPECT_EQ(VDUFormat("%d and %@ and 100%%"), "%d and %@ and 100%%");
    EXPECT_EQ(VDUFormat(""), "");
}

TEST(VDUFormatTest, RuntimeFormatsWriteUnfittingConversionsAsTheyStand) {
    struct Case {
        const char* format;
        std::string expected;
    } cases[] = {
        {"%d|%d", "5|%d"},     // missing argument
        {"%f|%d", "%f|%d"},    // wrong kind consumes the argument
        {"%s", "%s"},          // integer for a string
        {"%n %d", "%n 5"},     // unsupported conversion consumes nothing
        {"tail %", "tail %"},  // unterminated
        {"%5", "%5"},         {"%99999999999d", std::string(100000 - 1, ' ') + "5"},  // width capped
    };
    // Every case gets the single argument 5; the huge width is capped so the output is 100000
    // characters, 99999 spaces and then 5.
    for (const auto& c : cases) EXPECT_EQ(VDUFormat(VDURuntimeFormat{c.format}, 5), c.expected) << c.format;
}

}  // namespace
