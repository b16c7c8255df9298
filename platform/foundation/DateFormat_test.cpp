/*
 * Table tests for CivilTime, the ISO 8601 and HTTP-date functions, and DateFormatter. Each parse
 * row gives the text and the expected Unix seconds, or nullopt when parsing must fail. The format
 * tables also parse each expected string back. HTTP dates are parsed against a fixed "now", and
 * the local-zone test sets TZ and then restores it.
 */
#include "platform/foundation/DateFormat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "platform/foundation/CivilTime.h"
#include "platform/foundation/DateFormatter.h"

namespace {

fnd::Date atUnix(double s) {
    return fnd::Date::fromUnix(s);
}

TEST(CivilTime, RoundTripsAcrossEras) {
    // Includes negative instants. -1 falls on 1969-12-31 23:59:59, and -86401 floors to day -2
    // with a remainder of 86399, so the day split must hold before the epoch.
    for (int64_t s : {int64_t(0), int64_t(-1), int64_t(951782400) /* 2000-02-29 */, int64_t(-62135596800),
                      int64_t(253402300799), int64_t(-86401)}) {
        auto t = fnd::CivilTime::fromUnixSeconds(s);
        EXPECT_EQ(t.toUnixSeconds(), s);
        EXPECT_TRUE(t.isValid());
    }
    auto t = fnd::CivilTime::fromUnixSeconds(951782400);
    EXPECT_EQ(t.year, 2000);
    EXPECT_EQ(t.month, 2);
    EXPECT_EQ(t.day, 29);
    // 951782400 / 86400 is day 11016, and (11016 + 4) % 7 is 2. The day of year is 31 + 29 = 60.
    EXPECT_EQ(t.weekday, 2);  // a Tuesday
    EXPECT_EQ(t.dayOfYear, 60);
    auto before = fnd::CivilTime::fromUnixSeconds(-1);
    EXPECT_EQ(before.year, 1969);
    EXPECT_EQ(before.hour, 23);
    EXPECT_EQ(before.second, 59);
    // Day -1 gives (-1 + 4) % 7 = 3, a Wednesday.
    EXPECT_EQ(before.weekday, 3);
}

TEST(ISO8601, ParseTable) {
    struct Case {
        const char* text;
        std::optional<double> unixSeconds;
    };
    const Case cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"2001-01-01T00:00:00Z", 978307200},
        {"2024-03-01T17:45:09Z", 1709315109},
        {"2024-03-01T17:45:09.250Z", 1709315109.25},
        {"2024-03-01T17:45:09,5Z", 1709315109.5},
        {"2024-03-01T17:45:09.123456789Z", 1709315109.123456789},
        {"2024-03-01T23:30:09+05:45", 1709315109},
        {"2024-03-01T23:30:09+0545", 1709315109},
        {"2024-03-01T12:45:09-05", 1709315109},
        {"2024-03-01t17:45:09z", 1709315109},
        {"2024-03-01 17:45:09Z", 1709315109},
        {"1969-12-31T23:59:59.5Z", -0.5},
        {"2016-12-31T23:59:60Z", 1483228800},  // leap second reads as the next minute
        {"2024-02-29T00:00:00Z", 1709164800},
        // malformed or out of range
        {"", std::nullopt},
        {"2024-03-01T17:45:09", std::nullopt},  // no zone
        {"2024-03-01", std::nullopt},
        {"2024-03-01T17:45Z", std::nullopt},
        {"2024-13-01T00:00:00Z", std::nullopt},
        {"2023-02-29T00:00:00Z", std::nullopt},
        {"2024-03-01T24:00:00Z", std::nullopt},
        {"2024-03-01T17:60:00Z", std::nullopt},
        {"2024-03-01T17:45:09.Z", std::nullopt},
        {"2024-03-01T17:45:09+25:00", std::nullopt},
        {"2024-03-01T17:45:09Z trailing", std::nullopt},
        {"24-03-01T17:45:09Z", std::nullopt},
        {"garbage", std::nullopt},
    };
    for (const auto& c : cases) {
        auto d = fnd::parseISO8601(c.text);
        // ASSERT stops the test on a presence mismatch, so the dereference below never sees an
        // empty optional.
        ASSERT_EQ(d.has_value(), c.unixSeconds.has_value()) << c.text;
        if (d) {
            // A tolerance is needed because nine fraction digits cannot all survive in a double
            // near 1.7e9 seconds.
            EXPECT_NEAR(d->unixSeconds(), *c.unixSeconds, 1e-6) << c.text;
        }
    }
}

TEST(ISO8601, FormatTable) {
    struct Case {
        double unixSeconds;
        int digits;
        int offset;
        const char* expected;
    };
    const Case cases[] = {
        {0, 0, 0, "1970-01-01T00:00:00Z"},
        {1709315109.25, 0, 0, "2024-03-01T17:45:09Z"},
        {1709315109.25, 3, 0, "2024-03-01T17:45:09.250Z"},
        {1709315109.123, 3, 0, "2024-03-01T17:45:09.123Z"},   // not .122 from binary rounding
        {1709315109.9999, 3, 0, "2024-03-01T17:45:09.999Z"},  // truncates, never rounds up
        {1709315109, 0, 20700, "2024-03-01T23:30:09+05:45"},
        {1709315109, 0, -18000, "2024-03-01T12:45:09-05:00"},
        {-0.5, 1, 0, "1969-12-31T23:59:59.5Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fnd::formatISO8601(atUnix(c.unixSeconds), c.digits, c.offset), c.expected);
        // Every expected string must also parse; only success is checked here, not the value.
        auto back = fnd::parseISO8601(c.expected);
        ASSERT_TRUE(back) << c.expected;
    }
    // Whole round trip through reference-date seconds.
    fnd::Date d = fnd::Date::fromReference(700000000.123456);
    // Six digits keep the microseconds that split rounds to, so formatting and reparsing lands
    // within 1e-6 of the start.
    EXPECT_NEAR(fnd::parseISO8601(fnd::formatISO8601(d, 6))->sinceReference, d.sinceReference, 1e-6);
    // NaN fails split, so the formatter returns an empty string.
    EXPECT_EQ(fnd::formatISO8601(fnd::Date{NAN}), "");
}

TEST(HTTPDate, ParseTable) {
    // A fixed now in 2024 makes the two-digit-year rows deterministic: 80 reads as 1980 and 60 as
    // 2060.
    const fnd::Date now = atUnix(1709315109);  // 2024
    struct Case {
        const char* text;
        std::optional<double> unixSeconds;
    };
    const Case cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"Sun Nov 06 08:49:37 1994", 784111777},
        {"  Sun, 06 Nov 1994 08:49:37 GMT  ", 784111777},
        {"sun, 06 nov 1994 08:49:37 gmt", 784111777},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Tuesday, 01-Jan-80 00:00:00 GMT", 315532800},    // 2080 is > 50 years ahead: 1980
        {"Thursday, 01-Jan-60 00:00:00 GMT", 2840140800},  // 2060 is not
        {"Monday, 01-Jan-24 00:00:00 GMT", 1704067200},    // 2024
        {"Sun, 06 Nov 1994 08:49:37", std::nullopt},       // zone missing
        {"Sun, 06 Nov 1994 08:49:37 PST", std::nullopt},
        {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 28:49:37 GMT", std::nullopt},
        {"06 Nov 1994 08:49:37 GMT", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto d = fnd::parseHTTPDate(c.text, now);
        ASSERT_EQ(d.has_value(), c.unixSeconds.has_value()) << c.text;
        if (d) {
            // Exact equality holds because every parsed HTTP date is a whole number of seconds.
            EXPECT_DOUBLE_EQ(d->unixSeconds(), *c.unixSeconds) << c.text;
        }
    }
}

TEST(HTTPDate, FormatsTheFixedForm) {
    // The .75 fraction is dropped, not rounded.
    EXPECT_EQ(fnd::formatHTTPDate(atUnix(784111777.75)), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(fnd::formatHTTPDate(atUnix(1709315109)), "Fri, 01 Mar 2024 17:45:09 GMT");
    // The one-argument overload reads the real clock. That does not matter here, since this form
    // carries a four-digit year.
    EXPECT_EQ(fnd::parseHTTPDate(fnd::formatHTTPDate(atUnix(1709315109)))->unixSeconds(), 1709315109);
}

TEST(DateFormatter, FormatsPatternsInAFixedZone) {
    const fnd::Date d = atUnix(1709315109.0625);  // 2024-03-01 17:45:09.0625 UTC, a Friday
    struct Case {
        const char* pattern;
        int offset;
        const char* expected;
    };
    // The first row expects the .0625 fraction to show as .062 under SSS, so the formatter
    // truncates.
    const Case cases[] = {
        {"yyyy-MM-dd HH:mm:ss.SSS", 0, "2024-03-01 17:45:09.062"},
        {"yyyy-MM-dd'T'HH:mm:ssZZZZZ", 0, "2024-03-01T17:45:09Z"},
        {"yyyy-MM-dd'T'HH:mm:ssZZZZZ", 3600, "2024-03-01T18:45:09+01:00"},
        {"EEE, dd MMM yyyy HH:mm:ss Z", -18000, "Fri, 01 Mar 2024 12:45:09 -0500"},
        {"EEEE d MMMM yy h:mm a", 0, "Friday 1 March 24 5:45 PM"},
        {"'quoted ''text''' D", 0, "quoted 'text' 61"},
        {"XXX x z ZZZZ", 20700, "+05:45 +0545 GMT+5:45 GMT+05:45"},
        {"X", 0, "Z"},
    };
    for (const auto& c : cases) {
        fnd::DateFormatter f(c.pattern, fnd::TimeZone::fixed(c.offset));
        EXPECT_EQ(f.string(d), c.expected) << c.pattern;
    }
}

TEST(DateFormatter, ParsesWhatItFormats) {
    struct Case {
        const char* pattern;
        const char* text;
        std::optional<double> unixSeconds;
    };
    // "5:45 PM" without seconds is expected to read as 17:45:00, which is 1709315100, and "12:05
    // AM" as 00:05. Unpadded "3-1" must parse, while trailing text must fail.
    const Case cases[] = {
        {"yyyy-MM-dd'T'HH:mm:ssZZZZZ", "2024-03-01T17:45:09Z", 1709315109},
        {"yyyy-MM-dd'T'HH:mm:ssZZZZZ", "2024-03-01T18:45:09+01:00", 1709315109},
        {"yyyy-MM-dd'T'HH:mm:ssZZZZZ", "2024-03-01T17:45:09", std::nullopt},
        {"yyyy-MM-dd HH:mm:ss.SSS", "2024-03-01 17:45:09.062", 1709315109.062},
        {"yyyyMMddHHmmss", "20240301174509", 1709315109},
        {"EEE, dd MMM yyyy HH:mm:ss Z", "Fri, 01 Mar 2024 12:45:09 -0500", 1709315109},
        {"dd MMMM yyyy h:mm a", "01 March 2024 5:45 PM", 1709315100},
        {"dd MMMM yyyy h:mm a", "01 March 2024 12:05 AM", 1709251500},
        {"yyyy-MM-dd", "2024-02-30", std::nullopt},
        {"yyyy-MM-dd", "2024-03-01 extra", std::nullopt},
        {"yyyy-MM-dd", "2024-3-1", 1709251200},
    };
    for (const auto& c : cases) {
        fnd::DateFormatter f(c.pattern, fnd::TimeZone::utc());
        auto d = f.date(c.text);
        ASSERT_EQ(d.has_value(), c.unixSeconds.has_value()) << c.pattern << " / " << c.text;
        if (d) {
            EXPECT_NEAR(d->unixSeconds(), *c.unixSeconds, 1e-6) << c.text;
        }
    }
}

TEST(DateFormatter, LocalZoneFollowsTZ) {
    const char* old = std::getenv("TZ");
    // TZ is copied before setenv because the string getenv returned may not stay valid after it.
    // tzset follows each change.
    std::string saved = old ? old : "";
    setenv("TZ", "America/New_York", 1);
    tzset();
    fnd::DateFormatter f("yyyy-MM-dd HH:mm", fnd::TimeZone::local());
    // The same formatter must give -5 in March and -4 in July, so the local offset is looked up
    // for each instant.
    EXPECT_EQ(f.string(atUnix(1709315109)), "2024-03-01 12:45");  // EST, -5
    EXPECT_EQ(f.string(atUnix(1719855909)), "2024-07-01 13:45");  // EDT, -4
    EXPECT_EQ(f.date("2024-07-01 13:45")->unixSeconds(), 1719855900);
    EXPECT_EQ(fnd::TimeZone::local().secondsFromGMT(atUnix(1709315109)), -18000);
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

}  // namespace
