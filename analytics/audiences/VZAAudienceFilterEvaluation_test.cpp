/*
 * Tests the filter predicates and validators table by table. Each case builds a filter with the
 * test-support builders, evaluates it against an int64, double, string, event or user property,
 * and compares the three-way answer. A VZAMonitorCapture opened before a call collects the monitor
 * codes logged while it lives. Tables open one per case and check only that the expected code is
 * among them. Tests that compare whole code lists open it after the calls whose logs they leave
 * out. The last test runs the regular-expression predicate from four threads at once.
 */
#include "analytics/audiences/VZAAudienceFilterEvaluation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "analytics/audiences/VZAAudienceTestSupport.h"
#include "analytics/engine/VZAMonitorCapture.h"

namespace {

using namespace vza_audience_test;
using Answer = VZAFilterAnswer;
// The not-evaluable answer, so that table rows can spell it beside true and false.
constexpr Answer kNil = std::nullopt;

// Picks which input field of a number case is used; the other two input fields are ignored.
enum class FilterEvalKind { Int64, Double, Text };

struct FilterEvalNumberCase {
    VZAPBNumberFilter filter;
    FilterEvalKind kind;
    int64_t integer;
    double real;
    const char* text;
    Answer expected;
    int64_t code;  // a monitor code the case must log, 0 for none
};

// Wraps the number filter in a VZAPBFilter with no string filter, so every case goes through
// VZAEvaluateFilter's dispatch on the value's type. The Text kind therefore tests numeric strings
// compared as exact decimals, not parsed as doubles.
Answer filterEvalNumber(const FilterEvalNumberCase& c) {
    VZAPBFilter f = filter(&c.filter, nullptr);
    switch (c.kind) {
        case FilterEvalKind::Int64:
            return VZAEvaluateFilter(&f, VZAValue(c.integer));
        case FilterEvalKind::Double:
            return VZAEvaluateFilter(&f, VZAValue(c.real));
        default:
            return VZAEvaluateFilter(&f, VZAValue(std::string(c.text)));
    }
}

// The builder's first argument follows the comparison-type enum: 1 less than, 2 greater than, 3
// equal, 4 between with the third and fourth arguments as inclusive bounds. For example 9 < 10 is
// true but 10 < 10 is false, and both 1 and 5 lie inside 1..5.
TEST(VZAAudienceFilterEvaluationTest, NumberFilters) {
    using K = FilterEvalKind;
    // The nearest double above 3.0 is within the two-neighbour equality tolerance.
    // 3.000000000000002 is about four to five doubles above 3.0, so it is expected not to match.
    const double next3 = 3.0000000000000004;  // the double after 3.0
    const FilterEvalNumberCase cases[] = {
        // Exact decimals for integers and numeric strings.
        {numberFilter(3, "3.0"), K::Int64, 3, 0, "", true, 0},
        {numberFilter(3, "3.9999999999"), K::Int64, 4, 0, "", false, 0},
        {numberFilter(1, "10"), K::Int64, 9, 0, "", true, 0},
        {numberFilter(1, "10"), K::Int64, 10, 0, "", false, 0},
        {numberFilter(2, "-1"), K::Int64, 0, 0, "", true, 0},
        {numberFilter(3, "9223372036854775807"), K::Int64, INT64_MAX, 0, "", true, 0},
        {numberFilter(3, "-9223372036854775808"), K::Int64, INT64_MIN, 0, "", true, 0},
        {numberFilter(4, {}, "1", "5"), K::Int64, 1, 0, "", true, 0},
        {numberFilter(4, {}, "1", "5"), K::Int64, 5, 0, "", true, 0},
        {numberFilter(4, {}, "1", "5"), K::Int64, 6, 0, "", false, 0},
        {numberFilter(3, "5"), K::Text, 0, 0, "5.000", true, 0},
        {numberFilter(3, "0.1"), K::Text, 0, 0, ".1", true, 0},
        {numberFilter(3, "1000"), K::Text, 0, 0, "1e3", kNil, 7001},
        {numberFilter(3, "5"), K::Text, 0, 0, "five", kNil, 7001},
        // Floating point, with the two-neighbour tolerance on equality.
        {numberFilter(3, "3.0"), K::Double, 0, 3.0, "", true, 0},
        {numberFilter(3, "3.0"), K::Double, 0, next3, "", true, 0},
        {numberFilter(3, "3.0"), K::Double, 0, 3.000000000000002, "", false, 0},
        {numberFilter(3, "+3"), K::Double, 0, 3.0, "", true, 0},
        {numberFilter(1, "0.5"), K::Double, 0, 0.25, "", true, 0},
        {numberFilter(2, "0.5"), K::Double, 0, 0.5, "", false, 0},
        {numberFilter(4, {}, "-1.5", "1.5"), K::Double, 0, -1.5, "", true, 0},
        {numberFilter(4, {}, "-1.5", "1.5"), K::Double, 0, 1.5, "", true, 0},
        {numberFilter(4, {}, "-1.5", "1.5"), K::Double, 0, 1.6, "", false, 0},
        {numberFilter(3, "1"), K::Double, 0, std::numeric_limits<double>::quiet_NaN(), "", kNil, 7002},
        {numberFilter(3, "1"), K::Double, 0, std::numeric_limits<double>::infinity(), "", kNil, 7002},
        // A comparison text beyond the double range does not parse.
        {numberFilter(2, "1" + std::string(400, '0')), K::Double, 0, 1.0, "", kNil, 8012},
        // Invalid filters.
        {numberFilter({}, "1"), K::Int64, 1, 0, "", kNil, 8006},
        {numberFilter(0, "1"), K::Int64, 1, 0, "", kNil, 8007},
        {numberFilter(9, "1"), K::Int64, 1, 0, "", kNil, 8011},
        {numberFilter(2, {}), K::Int64, 1, 0, "", kNil, 8008},
        {numberFilter(2, "1e2"), K::Double, 0, 1.0, "", kNil, 8008},
        {numberFilter(4, {}, "1", {}), K::Int64, 1, 0, "", kNil, 8010},
        // More than 38 digits: valid text, but no exact decimal.
        {numberFilter(3, std::string(40, '9')), K::Int64, 1, 0, "", kNil, 8015},
    };
    // A fresh capture per case keeps one case's logged code from satisfying another. containsCode
    // only checks presence, so other codes may be logged too.
    for (const auto& c : cases) {
        VZAMonitorCapture capture;
        EXPECT_EQ(filterEvalNumber(c), c.expected) << VZAAudienceFilterLogDescription(&c.filter);
        if (c.code) {
            EXPECT_TRUE(capture.containsCode(c.code)) << c.code;
        }
    }
}

// The minimum "x" does not parse and the maximum is absent. Expecting exactly 8009 then 8010 shows
// that both bounds are checked and reported in that order, rather than stopping at the first bad
// one.
TEST(VZAAudienceFilterEvaluationTest, BetweenWithBadBoundsLogsBoth) {
    auto both = numberFilter(4, {}, "x", {});
    VZAMonitorCapture capture;
    EXPECT_EQ(VZAEvaluateNumberFilterWithInt64(&both, 1), kNil);
    EXPECT_EQ(capture.codes(), (std::vector<int64_t>{8009, 8010}));
}

struct FilterEvalStringCase {
    VZAPBStringFilter filter;
    const char* text;
    Answer expected;
};

// The match type follows the string enum: 1 regexp, 2 begins with, 3 ends with, 4 partial, 5
// exact, 6 in list, with the third argument making the match case-sensitive. Type 7 lies outside
// the enum yet answers false, not nothing. "größe" does not match "GRÖSSE" because ß is not
// expanded to SS, while the capital sharp s folds to ß.
TEST(VZAAudienceFilterEvaluationTest, StringFilters) {
    const FilterEvalStringCase cases[] = {
        {stringFilter(2, "ab"), "ABc", true},
        {stringFilter(2, "ab", true), "ABc", false},
        {stringFilter(2, "ab", true), "abc", true},
        {stringFilter(3, "BC"), "abc", true},
        {stringFilter(3, "BC", true), "abc", false},
        {stringFilter(4, "B"), "abc", true},
        {stringFilter(4, "x"), "abc", false},
        {stringFilter(5, "abc"), "abcd", false},
        {stringFilter(5, "ABC"), "abc", true},
        {stringFilter(5, "ABC", true), "abc", false},
        {stringFilter(6, {}, {}, {"x", "ABC"}), "abc", true},
        {stringFilter(6, {}, {}, {"x", "ab"}), "abc", false},
        {stringFilter(1, "b+"), "abbb", true},
        {stringFilter(1, "b+"), "ABBB", true},
        {stringFilter(1, "b+", true), "ABBB", false},
        {stringFilter(7, "abc"), "abc", false},
        // Non-ASCII letters fold.
        {stringFilter(5, "ÉCOLE"), "école", true},
        {stringFilter(2, "ΣΟΦ"), "σοφία", true},
        {stringFilter(1, "größe"), "GRÖSSE", false},
        {stringFilter(1, "GRÖẞE"), "größe", true},
        // Positions after a character outside the basic plane are counted in UTF-16 units.
        {stringFilter(3, "AB"), "😀ab", true},
        {stringFilter(2, "😀A"), "😀ab", true},
        {stringFilter(5, "𐐀X"), "𐐨x", true},
        {stringFilter(4, "Ab"), "x😀ab", true},
        // Invalid filters are not evaluable.
        {stringFilter({}, "a"), "a", kNil},
        {stringFilter(0, "a"), "a", kNil},
        {stringFilter(2, {}), "a", kNil},
        {stringFilter(6, {}), "a", kNil},
        {stringFilter(1, "a(b"), "ab", kNil},
    };
    // The predicate takes the subject by pointer, so each text is copied into a std::string first.
    for (const auto& c : cases) {
        std::string text = c.text;
        EXPECT_EQ(VZAEvaluateStringFilter(&c.filter, &text), c.expected)
            << VZAAudienceFilterLogDescription(&c.filter) << " / " << c.text;
    }
    // A null subject is not evaluable even for a valid partial-match filter, and logs 9005.
    auto any = stringFilter(4, "a");
    VZAMonitorCapture capture;
    EXPECT_EQ(VZAEvaluateStringFilter(&any, nullptr), kNil);
    EXPECT_TRUE(capture.containsCode(9005));
}

// Each invalid filter logs exactly one code. Type 7 logs none and passes validation, which agrees
// with its false rather than nothing answer above.
TEST(VZAAudienceFilterEvaluationTest, StringValidationLogs) {
    const std::pair<VZAPBStringFilter, std::vector<int64_t>> cases[] = {
        {stringFilter({}, "a"), {9000}}, {stringFilter(0, "a"), {9001}},     {stringFilter(3, {}), {9002}},
        {stringFilter(6, "a"), {9003}},  {stringFilter(1, "[z-a]"), {9004}}, {stringFilter(7, "a"), {}},
    };
    for (const auto& [f, codes] : cases) {
        VZAMonitorCapture capture;
        EXPECT_EQ(VZAValidateStringFilter(&f), codes.empty());
        EXPECT_EQ(capture.codes(), codes);
    }
    // A regular-expression filter hands out its compiled expression. The filter is not
    // case-sensitive, so the expression comes back with caseInsensitive set.
    std::shared_ptr<const fnd::RegularExpression> regex;
    auto f = stringFilter(1, "^a");
    EXPECT_TRUE(VZAValidateStringFilterParsingRegex(&f, &regex));
    ASSERT_TRUE(regex);
    EXPECT_TRUE(regex->options().caseInsensitive);
}

// The subject of 5000 'a's followed by '!' can never satisfy the trailing $. Each way of splitting
// the 'a's between the nested quantifiers must then be tried, so only the match limit ends the
// search and makes it log 9007.
TEST(VZAAudienceFilterEvaluationTest, PathologicalPatternAnswersFastAndNotEvaluable) {
    auto f = stringFilter(1, "(a|aa)+(a+)+$");
    std::string subject(5000, 'a');
    subject += "!";
    VZAMonitorCapture capture;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(VZAEvaluateStringFilter(&f, &subject), kNil);
    // Not a timing test: a runaway match would take years, a bounded one well under a minute.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_TRUE(capture.containsCode(9007));
}

// The complement flips true and false for 5 and 6. A string value against a number-only filter and
// an array value are not evaluable either way.
TEST(VZAAudienceFilterEvaluationTest, FilterComplementAndTypes) {
    auto five = numberFilter(3, "5");
    auto startsA = stringFilter(2, "a");
    auto plain = filter(&five, nullptr);
    auto complemented = filter(&five, nullptr, {}, true);
    auto stringOnly = filter(nullptr, &startsA);
    auto none = filter(nullptr, nullptr);
    EXPECT_EQ(VZAEvaluateFilter(&plain, VZAValue(int64_t(5))), true);
    EXPECT_EQ(VZAEvaluateFilter(&complemented, VZAValue(int64_t(5))), false);
    EXPECT_EQ(VZAEvaluateFilter(&complemented, VZAValue(int64_t(6))), true);
    EXPECT_EQ(VZAEvaluateFilter(&complemented, VZAValue(std::string("x"))), kNil);  // nil stays nil
    EXPECT_EQ(VZAEvaluateFilter(&plain, VZAValue(fnd::Array{})), kNil);
    // Opened here so that only the last two calls' codes are compared, in call order: 7003 for NaN
    // against a string-only filter, then 7000 for a filter with neither condition.
    VZAMonitorCapture capture;
    EXPECT_EQ(VZAEvaluateFilter(&stringOnly, VZAValue(std::numeric_limits<double>::quiet_NaN())), kNil);
    EXPECT_EQ(VZAEvaluateFilter(&none, VZAValue(int64_t(1))), kNil);
    EXPECT_EQ(capture.codes(), (std::vector<int64_t>{7003, 7000}));
}

// The cases cover a matching name, an empty name, a different name and a missing filter name. They
// then cover an event-count filter read from the session count when the fifth builder argument is
// true (3 > 2 true, 3 = 5 false) or from the lifetime count when it is false (10 = 5 false). Last
// come parameter filters looked up by name. The parameter "text" holds the string "5", and a
// number filter against it is not evaluable (7010). A parameter filter without a name logs 7008,
// and one naming an absent parameter logs 7009.
TEST(VZAAudienceFilterEvaluationTest, EventFilters) {
    auto greaterThan2 = numberFilter(2, "2");
    auto five = numberFilter(3, "5");
    auto startsA = stringFilter(2, "a");
    auto aggregates = VZAEventAggregates::make("level_up", 10, 1, 3, 0);
    ASSERT_TRUE(aggregates);
    auto other = VZAEventAggregates::make("other", 10, 1, 3, 0);
    VZAParameters params{{"count", VZAValue(int64_t(5))},
                         {"text", VZAValue(std::string("5"))},
                         {"word", VZAValue(std::string("abc"))}};
    struct Case {
        VZAPBEventFilter filter;
        const char* name;
        const VZAEventAggregates* aggregates;
        Answer expected;
        int64_t code;
    };
    const Case cases[] = {
        {eventFilter(1, "level_up"), "level_up", nullptr, true, 0},
        {eventFilter(1, "level_up"), "", nullptr, kNil, 7005},
        {eventFilter(1, "level_up"), "other", nullptr, kNil, 7006},
        {eventFilter(1, {}), "level_up", nullptr, kNil, 7006},
        // The session count is 3, the lifetime count 10.
        {eventFilter(1, "level_up", {}, &greaterThan2, true), "level_up", &*aggregates, true, 0},
        {eventFilter(1, "level_up", {}, &five, true), "level_up", &*aggregates, false, 0},
        {eventFilter(1, "level_up", {}, &five, false), "level_up", &*aggregates, false, 0},
        {eventFilter(1, "level_up", {}, &greaterThan2), "level_up", &*other, kNil, 7007},
        {eventFilter(1, "level_up", {filter(&five, nullptr, "count")}), "level_up", nullptr, true, 0},
        {eventFilter(1, "level_up", {filter(&five, nullptr, "count", true)}), "level_up", nullptr, false, 0},
        {eventFilter(1, "level_up", {filter(&five, nullptr, "text")}), "level_up", nullptr, kNil, 7010},
        {eventFilter(1, "level_up", {filter(nullptr, &startsA, "word"), filter(&five, nullptr, "count")}),
         "level_up", nullptr, true, 0},
        {eventFilter(1, "level_up", {filter(&five, nullptr, "missing")}), "level_up", nullptr, kNil, 7009},
        {eventFilter(1, "level_up", {filter(&five, nullptr)}), "level_up", nullptr, kNil, 7008},
    };
    for (const auto& c : cases) {
        VZAMonitorCapture capture;
        EXPECT_EQ(VZAEvaluateEventFilter(&c.filter, c.name, params, c.aggregates), c.expected)
            << VZAAudienceFilterLogDescription(&c.filter);
        if (c.code) {
            EXPECT_TRUE(capture.containsCode(c.code)) << c.code;
        }
    }
    // A null event filter is not evaluable and logs 7004.
    VZAMonitorCapture capture;
    EXPECT_EQ(VZAEvaluateEventFilter(nullptr, "x", params, nullptr), kNil);
    EXPECT_TRUE(capture.containsCode(7004));
}

// A user property filter matches the property's name, here "level", and then applies its inner
// filter to the property's value.
TEST(VZAAudienceFilterEvaluationTest, PropertyFilters) {
    auto five = numberFilter(3, "5");
    auto byNumber = filter(&five, nullptr);
    auto numeric = propertyFilter(1, "level", &byNumber);
    auto noCondition = propertyFilter(1, "level", nullptr);
    auto stringFive = VZAUserAttribute::make("app", "level", VZAValue(std::string("5")), 0);
    auto intFive = VZAUserAttribute::make("app", "level", VZAValue(int64_t(5)), 0);
    auto otherName = VZAUserAttribute::make("app", "score", VZAValue(int64_t(5)), 0);
    ASSERT_TRUE(stringFive && intFive && otherName);
    // A numeric string property is compared as the decimal 5, unlike an event parameter.
    EXPECT_EQ(VZAEvaluatePropertyFilter(&numeric, &*stringFive), true);
    EXPECT_EQ(VZAEvaluatePropertyFilter(&numeric, &*intFive), true);
    // Opened after the two matching calls. The four rejections each log one code in call order:
    // null filter, null property, a property named "score" instead of "level", and a filter with
    // no condition.
    VZAMonitorCapture capture;
    EXPECT_EQ(VZAEvaluatePropertyFilter(nullptr, &*intFive), kNil);
    EXPECT_EQ(VZAEvaluatePropertyFilter(&numeric, nullptr), kNil);
    EXPECT_EQ(VZAEvaluatePropertyFilter(&numeric, &*otherName), kNil);
    EXPECT_EQ(VZAEvaluatePropertyFilter(&noCondition, &*intFive), kNil);
    EXPECT_EQ(capture.codes(), (std::vector<int64_t>{7011, 7012, 7013, 7014}));
}

// The predicates are called from the worker queue and from tests' threads alike; the
// compiled-expression cache they share must hand every caller the right expression.
TEST(VZAAudienceFilterEvaluationTest, ConcurrentCallersShareCompiledExpressions) {
    // Four threads each run 200 iterations with patterns ^x0$ to ^x6$ chosen by (t + i) % 7, so
    // threads evaluate the same patterns at overlapping times. The hit uses an uppercase X to also
    // require the case-insensitive default. The miss uses the next digit, so an answer computed
    // with another caller's pattern is counted as wrong.
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < 200; ++i) {
                auto f = stringFilter(1, "^x" + std::to_string((t + i) % 7) + "$");
                std::string hit = "X" + std::to_string((t + i) % 7);
                std::string miss = "x" + std::to_string((t + i + 1) % 7);
                if (VZAEvaluateStringFilter(&f, &hit) != true || VZAEvaluateStringFilter(&f, &miss) != false)
                    ++wrong;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
