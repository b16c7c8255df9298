/*
 * Tests for the model utilities: decimal strings and exact decimal numbers, MD5 and its 64-bit
 * fingerprint, UTF-32 counting and truncation, query-string encoding and parsing, measurement
 * errors, and random draws. Where parsing can fail, a VZAMonitorCapture checks the exact monitor
 * codes and message logged.
 */
#include <gtest/gtest.h>

#include <string>

#include "analytics/engine/VZAMonitorCapture.h"
#include "analytics/model/VZADecimalNumber.h"
#include "analytics/model/VZAMeasurementError.h"
#include "analytics/model/VZANumericUtil.h"
#include "analytics/model/VZAQueryString.h"
#include "analytics/model/VZAStringAdditions.h"

namespace {

// A view over the string's bytes, without a copy; it is valid only while the text lives.
std::span<const uint8_t> VZAModelUtilitiesBytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

TEST(VZAModelUtilitiesTest, DecimalStringsMatchTheGrammar) {
    struct Row {
        const char* text;
        bool decimal;
    };
    // Accepted: an optional sign, digits and an optional point with fraction, with at least one
    // digit. Refused: exponents, separators, spaces, hex, doubled signs and non-ASCII digits.
    const Row rows[] = {{"0", true},    {"12", true},   {"+12", true}, {"-12", true},  {"12.", true},
                        {"12.5", true}, {".5", true},   {"-.5", true}, {"+.5", true},  {"007.50", true},
                        {"", false},    {".", false},   {"-", false},  {"1e5", false}, {"1,5", false},
                        {"--1", false}, {"+-1", false}, {" 1", false}, {"1 ", false},  {"1.2.3", false},
                        {"0x1", false}, {"٣", false}};
    for (const auto& row : rows) EXPECT_EQ(VZAIsDecimalString(row.text), row.decimal) << row.text;
}

TEST(VZAModelUtilitiesTest, DecimalNumbersAreExact) {
    VZAMonitorCapture capture;
    struct Row {
        const char* text;
        const char* description;
    };
    // Descriptions drop the plus sign, leading and trailing zeros, a bare point and the sign of
    // zero.
    const Row rows[] = {
        {"-.5", "-0.5"},
        {"+.25", "0.25"},
        {"12.", "12"},
        {"007.500", "7.5"},
        {"1000", "1000"},
        {"0.000", "0"},
        {"-0", "0"},
        // 38 significant digits are kept exactly; trailing zeros do not count.
        {"12345678901234567890123456789012345678", "12345678901234567890123456789012345678"},
        {"1234567890123456789012345678901234567800", "1234567890123456789012345678901234567800"},
        {"0.00000000000000000000000000000000000001", "0.00000000000000000000000000000000000001"},
    };
    for (const auto& row : rows) {
        auto number = VZADecimalNumberFromString(row.text);
        ASSERT_TRUE(number) << row.text;
        EXPECT_EQ(number->description(), row.description) << row.text;
    }
    // Every accepted string logs nothing.
    EXPECT_TRUE(capture.records().empty());

    // 40 significant digits, and a 42-digit fraction, cannot be kept exactly: refused.
    for (const char* text :
         {"1234567890123456789012345678901234567891", "0.123456789012345678901234567890123456789012"}) {
        capture.clear();
        EXPECT_FALSE(VZADecimalNumberFromString(text)) << text;
        // Each over-long input logs only 26003.
        EXPECT_EQ(capture.codes(), std::vector<int64_t>{26003}) << text;
    }
    capture.clear();
    EXPECT_FALSE(VZADecimalNumberFromString("1e3"));
    // An exponent form is refused with 26001 at level 2.
    EXPECT_EQ(capture.codes(), std::vector<int64_t>{26001});
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0].level, 2);
    EXPECT_EQ(capture.records()[0].message, "String value does not represent a numeric value. Value");
    // Beyond the exponent range of the type.
    capture.clear();
    // The value is 10^-201, which logs 26002.
    EXPECT_FALSE(VZADecimalNumberFromString("0." + std::string(200, '0') + "1"));
    EXPECT_EQ(capture.codes(), std::vector<int64_t>{26002});
}

TEST(VZAModelUtilitiesTest, DecimalNumbersCompareExactly) {
    auto d = [](const char* text) { return *VZADecimalNumberFromString(text); };
    // Comparison is by value, so trailing zeros do not matter.
    EXPECT_EQ(d("1.50"), d("1.5"));
    // A difference in the 38th significant digit still orders correctly.
    EXPECT_LT(d("0.1"), d("0.10000000000000000000000000000000000001"));
    EXPECT_LT(d("-2"), d("-1.99999999999999999999999999999999999"));
    EXPECT_GT(d("100"), d("99.99"));
    EXPECT_LT(d("-100"), d("0"));
    // Negative zero equals zero.
    EXPECT_EQ(d("0"), d("-0.0"));
    EXPECT_LT(d("99999999999999999999999999999999999999"), d("100000000000000000000000000000000000000"));
    EXPECT_EQ(VZADecimalNumber::fromInt64(-42), d("-42.000"));
    EXPECT_DOUBLE_EQ(d("-0.25").doubleValue(), -0.25);
}

TEST(VZAModelUtilitiesTest, Md5AndFingerprint) {
    // RFC 1321 test suite.
    EXPECT_EQ(*VZAMD5String(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(*VZAMD5String("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(*VZAMD5String("message digest"), "f96b697d7cb7938d525a2f31aaf161d0");
    // Bytes that are not valid UTF-8 give no digest.
    EXPECT_FALSE(VZAMD5String(std::string("\xff\xfe", 2)));

    const uint8_t two[] = {0x01, 0x02};
    // Bytes are read big-endian: {01, 02} gives 0x0102.
    EXPECT_EQ(VZA64LeastSignificantBits(two), 0x0102);
    const uint8_t nine[] = {0xAA, 0x80, 0, 0, 0, 0, 0, 0, 0x01};
    // Only the last eight bytes count, so 0xAA is dropped. The result 0x8000000000000001 is
    // negative as int64.
    EXPECT_EQ(VZA64LeastSignificantBits(nine), static_cast<int64_t>(0x8000000000000001ull));
    // An empty span gives 0.
    EXPECT_EQ(VZA64LeastSignificantBits({}), 0);
    // The low eight bytes of MD5("abc") = ...d6963f7d28e17f72.
    EXPECT_EQ(VZA64LSBMD5(VZAModelUtilitiesBytes("abc")), static_cast<int64_t>(0xd6963f7d28e17f72ull));
}

TEST(VZAModelUtilitiesTest, Utf32CountsScalarValues) {
    // The string has five scalar values, although é plus the combining accent shows as one
    // character.
    const std::string text = "a\u00e9\U0001F600e\u0301";  // a, é, 😀, e + combining acute
    EXPECT_EQ(VZAUTF32Length(text), 5u);
    EXPECT_EQ(VZAUTF32Prefix(text, 3), "a\u00e9\U0001F600");
    // A count beyond the length returns the whole string.
    EXPECT_EQ(VZAUTF32Prefix(text, 10), text);
    auto bytes = VZAUTF32Bytes(text, 11);  // two whole characters fit
    ASSERT_EQ(bytes.size(), 8u);
    // Each scalar takes four little-endian bytes, so é (U+00E9) starts at offset 4 with 0xE9.
    EXPECT_EQ(bytes[4], 0xE9);
    EXPECT_EQ(VZAUTF32Bytes("\U0001F600", 4), (std::vector<uint8_t>{0x00, 0xF6, 0x01, 0x00}));
}

TEST(VZAModelUtilitiesTest, QueryStringsRoundTripReservedCharacters) {
    fnd::Dictionary parameters{{"a&b", "1=2"}, {"plus", "x+y z"}, {"n", 7}, {"pct", "100%"}};
    std::string query = VZAQueryString(parameters);
    // Keys stay in insertion order. Reserved characters are percent-encoded: "&" is %26, "=" is
    // %3D, "+" is %2B, a space is %20 and "%" is %25. Numbers are written as text.
    EXPECT_EQ(query, "a%26b=1%3D2&plus=x%2By%20z&n=7&pct=100%25");
    fnd::Dictionary back = VZADictionaryWithHttpArgumentsString(query);
    ASSERT_EQ(back.size(), 4u);
    EXPECT_EQ(back["a&b"].string(), "1=2");
    EXPECT_EQ(back["plus"].string(), "x+y z");
    // Numbers come back as strings.
    EXPECT_EQ(back["n"].string(), "7");
    EXPECT_EQ(back["pct"].string(), "100%");
}

TEST(VZAModelUtilitiesTest, HttpArgumentsStrings) {
    // Parsing skips empty segments and keeps the first value of a repeated key. A key without "="
    // maps to "". "+" becomes a space, and a bad escape yields an empty value. Keys keep their
    // first-seen order.
    fnd::Dictionary d = VZADictionaryWithHttpArgumentsString("k=first&&flag&k=second&s=a+b&bad=%zz&e=");
    EXPECT_EQ(d.keys(), (std::vector<std::string>{"k", "flag", "s", "bad", "e"}));
    EXPECT_EQ(d["k"].string(), "first");
    EXPECT_EQ(d["flag"].string(), "");
    EXPECT_EQ(d["s"].string(), "a b");
    EXPECT_EQ(d["bad"].string(), "");
    EXPECT_EQ(d["e"].string(), "");
    // "+" decodes to a space, while an encoded %2B gives a literal "+".
    EXPECT_EQ(*VZAStringByUnescapingFromURLArgument("a+b%2B"), "a b+");
    // A truncated escape yields nullopt.
    EXPECT_FALSE(VZAStringByUnescapingFromURLArgument("%4"));
}

TEST(VZAModelUtilitiesTest, MeasurementErrors) {
    fnd::Error error;
    EXPECT_TRUE(VZAEnsureTrue(true, &error, 5, "unused"));
    // A default error has code 0 and stays untouched when the condition holds.
    EXPECT_EQ(error.code(), 0);
    EXPECT_FALSE(VZAEnsureTrue(false, &error, 5, "step failed"));
    EXPECT_EQ(error.domain(), kVZAErrorDomain);
    EXPECT_EQ(error.code(), 5);
    EXPECT_EQ(error.localizedDescription(), "step failed");
    // No context was given, so the key is absent.
    EXPECT_FALSE(error.userInfo().contains(kVZAMonitorContextKey));
    int* none = nullptr;
    // A null out-pointer is allowed; only the result is reported.
    EXPECT_FALSE(VZAEnsureNotNil(none, nullptr, 6, "no object"));

    std::vector<fnd::Error> errors = {VZAErrorWithCode(1, "a", "ctx1"),
                                      fnd::Error("other", 2, fnd::Dictionary{{kVZAMonitorContextKey, "x"}}),
                                      VZAErrorWithCode(3, "b"), VZAErrorWithCode(4, "", "ctx2")};
    // The foreign domain and the context-less error are skipped, while an empty description still
    // keeps "ctx2".
    EXPECT_EQ(VZAJoinMonitorContexts(errors), "ctx1,ctx2");
    EXPECT_EQ(VZAJoinMonitorContexts({}), "");
}

TEST(VZAModelUtilitiesTest, RandomInt64VariesBetweenDraws) {
    int64_t a = VZANumericUtil::randomInt64(), b = VZANumericUtil::randomInt64(),
            c = VZANumericUtil::randomInt64();
    // The test fails only when all three draws are equal.
    EXPECT_FALSE(a == b && b == c);
}

}  // namespace
