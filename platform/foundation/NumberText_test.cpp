/*
 * Checks fnd::parsePlainDouble against a table of accepted and refused texts. It then checks that
 * the process's LC_NUMERIC locale makes no difference, and puts the previous locale back before
 * the last check.
 */
#include "platform/foundation/NumberText.h"

#include <gtest/gtest.h>

#include <clocale>

namespace {

TEST(NumberTextTest, PlainDecimalTextsOnly) {
    // Each pair holds an input and its expected result. nullopt marks a refused text: exponents,
    // empty or sign-only text, a lone dot, spaces, a comma separator, words for infinity or NaN
    // and a doubled sign.
    const std::pair<const char*, std::optional<double>> cases[] = {
        {"3", 3.0},
        {"+3", 3.0},
        {"-3.5", -3.5},
        {"3.", 3.0},
        {".5", 0.5},
        {"-0", -0.0},
        {"0.1", 0.1},
        {"1e3", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {".", std::nullopt},
        {"1.2.3", std::nullopt},
        {" 1", std::nullopt},
        {"1,5", std::nullopt},
        {"inf", std::nullopt},
        {"nan", std::nullopt},
        {"++1", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(fnd::parsePlainDouble(text), expected) << text;
    // A 1 followed by 400 zeros is larger than the largest finite double, so the parser must
    // refuse it.
    EXPECT_FALSE(fnd::parsePlainDouble(std::string("1") + std::string(400, '0')));  // beyond the range
}

TEST(NumberTextTest, TheLocaleDoesNotMatter) {
    // Passing null only queries the locale. The name is copied into saved because a later
    // setlocale call may overwrite the returned string.
    const char* previous = std::setlocale(LC_NUMERIC, nullptr);
    std::string saved = previous ? previous : "C";
    // A locale with a decimal comma, where one is installed.
    if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") || std::setlocale(LC_NUMERIC, "fr_FR.UTF-8")) {
        EXPECT_EQ(fnd::parsePlainDouble("2.5"), 2.5);
        EXPECT_FALSE(fnd::parsePlainDouble("2,5"));
    }
    std::setlocale(LC_NUMERIC, saved.c_str());
    EXPECT_EQ(fnd::parsePlainDouble("2.5"), 2.5);
}

}  // namespace
