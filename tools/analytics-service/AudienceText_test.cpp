/*
 * Tests the text form of audiences from both ends: single matches become Filter messages compared
 * through a short summary string, malformed configuration lines must fail with a message naming
 * the cause, and a full configuration is served, decoded back and passed through the library's own
 * audience validation. Every configuration goes through configFromText and is then decoded from
 * the served body, so parsing and encoding are checked together.
 */
#include "tools/analytics-service/AudienceText.h"

#include <gtest/gtest.h>

#include <span>

#include "analytics/audiences/VZAAudienceDefinitions.h"
#include "analytics/config/VZARemoteConfig.h"
#include "analytics/messages/VZAPBAudience.h"
#include "analytics/messages/VZAPBEventFilter.h"
#include "analytics/messages/VZAPBMeasurementConfig.h"
#include "analytics/messages/VZAPBNumberFilter.h"
#include "analytics/messages/VZAPBPropertyFilter.h"
#include "analytics/messages/VZAPBSetting.h"
#include "analytics/messages/VZAPBStringFilter.h"
#include "tools/analytics-service/AnalyticsService.h"

namespace {

// Serves the lines as a configuration and decodes the served body back into a message; returns
// null when parsing fails, with `problem` filled in by configFromText.
std::unique_ptr<VZAPBMeasurementConfig> AudienceTextTestServe(const std::string& lines,
                                                              std::string* problem) {
    auto served = analytics_service::configFromText("app_id 1:1:ios:a\n" + lines, problem);
    if (!served) return nullptr;
    return VZAPBMeasurementConfig::withBuffer(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(served->body.data()), served->body.size()));
}

// A short account of a filter: "string:5:expr", "number:4:1..5", with "!" for a complement,
// "C" for case-sensitive and "F" for floating point.
std::string AudienceTextTestDescribe(const VZAPBFilter& filter) {
    namespace FL = VZAPBSlot::Filter;
    // The string part and the number part are read independently, so a filter holding both would
    // show both after the complement mark.
    std::string out = NanoGetBool(&filter, FL::kComplement) ? "!" : "";
    if (auto string = NanoGetMessage<VZAPBStringFilter>(&filter, FL::kStringFilter)) {
        namespace SF = VZAPBSlot::StringFilter;
        out += "string:" + std::to_string(NanoGetInt32(string.get(), SF::kMatchType)) + ":";
        out += NanoGetString(string.get(), SF::kExpression).value_or("");
        // Each list entry is followed by ";", so "in:files,music," summarizes as "files;music;;"
        // because the trailing comma yields an empty third entry.
        if (auto list = NanoGetArray(string.get(), SF::kExpressionList))
            for (auto& entry : *list) out += std::get<fnd::Value>(entry).string() + ";";
        if (NanoGetBool(string.get(), SF::kCaseSensitive)) out += "C";
    }
    if (auto number = NanoGetMessage<VZAPBNumberFilter>(&filter, FL::kNumberFilter)) {
        namespace NF = VZAPBSlot::NumberFilter;
        out += "number:" + std::to_string(NanoGetInt32(number.get(), NF::kComparisonType)) + ":";
        out += NanoGetString(number.get(), NF::kComparisonValue).value_or("");
        // A between match leaves the comparison value empty and carries min and max instead, so
        // "between:1,5" summarizes as "number:4:1..5".
        if (NanoHasField(number.get(), NF::kMinComparisonValue))
            out += NanoGetString(number.get(), NF::kMinComparisonValue).value_or("") + ".." +
                   NanoGetString(number.get(), NF::kMaxComparisonValue).value_or("");
        if (NanoGetBool(number.get(), NF::kMatchAsFloat)) out += "F";
    }
    return out;
}

// The digit in each expected summary is the encoded match or comparison type: regexp 1, begins 2,
// ends 3, partial 4, exact 5, in 6 for strings, and lt 1, gt 2, eq 3, between 4 for numbers.
TEST(AudienceTextTest, MatchesBecomeTheirFilters) {
    const struct {
        const char* match;
        const char* filter;
    } cases[] = {
        {"exact:Larkspan", "string:5:Larkspan"},
        {"case:begins:Lark", "string:2:LarkC"},
        {"not:ends:.wav", "!string:3:.wav"},
        {"partial:a:b", "string:4:a:b"},  // the value keeps its colons
        {"regexp:^da.*k$", "string:1:^da.*k$"},
        {"in:files,music,", "string:6:files;music;;"},
        {"lt:3", "number:1:3"},
        {"float:gt:30.5", "number:2:30.5F"},
        {"eq:-1", "number:3:-1"},
        {"between:1,5", "number:4:1..5"},
    };
    for (const auto& c : cases) {
        std::string problem;
        auto filter = analytics_service::filterFromText(c.match, &problem);
        // ASSERT inside the loop stops the test at the first match that does not parse, and it
        // prints the parser's reason.
        ASSERT_TRUE(filter) << c.match << ": " << problem;
        EXPECT_EQ(AudienceTextTestDescribe(*filter), c.filter) << c.match;
    }
}

// Each case only requires the expected text to appear somewhere in `problem`, so the line prefix
// and any wording around it may change.
TEST(AudienceTextTest, LinesThatAreNotUnderstoodSayWhy) {
    const struct {
        const char* lines;
        const char* problem;
    } cases[] = {
        {"event_filter 1 first_open\n", "line 2: event_filter before any audience"},
        {"audience seven\n", "audience ID is not a number"},
        {"audience 1\nevent_filter x first_open\n", "filter ID is not a number"},
        {"audience 1\nevent_filter 1 first_open count=exact:3\n", "count needs a number match"},
        {"audience 1\nevent_filter 1 first_open often=1\n", "unknown filter option often"},
        {"audience 1\nparam 1 source exact:auto\n", "param names no event filter of this audience"},
        {"audience 1\nproperty_filter 1 theme\n", "property_filter needs an ID, a property and a match"},
        {"audience 1\nproperty_filter 1 theme like:dark\n", "unknown match kind like"},
        {"audience 1\nproperty_filter 1 level between:1\n", "between needs MIN,MAX"},
        {"session_timeout -1\n", "session_timeout needs seconds"},
        {"session_timeout 1e30\n", "session_timeout needs seconds"},  // past any integer of milliseconds
    };
    for (const auto& c : cases) {
        std::string problem;
        EXPECT_FALSE(AudienceTextTestServe(c.lines, &problem)) << c.lines;
        EXPECT_NE(problem.find(c.problem), std::string::npos) << c.lines << " -> " << problem;
    }
}

// What a tester writes is what the library accepts: the served audiences pass its own
// validation, filters and options in place, and the timeout arrives in milliseconds.
TEST(AudienceTextTest, ServedAudiencesPassTheLibrarysValidation) {
    std::string problem;
    // Two audiences are served: audience 7 has two event filters, the second with a count, session
    // scope and one parameter; audience 8 has one dynamic property filter.
    auto config = AudienceTextTestServe(
        "session_timeout 1.5\n"
        "audience 7\n"
        "event_filter 1 first_open\n"
        "event_filter 2 session_start count=gt:0 session_scoped=1\n"
        "param 2 source not:in:files,music\n"
        "audience 8\n"
        "property_filter 3 _fot gt:0 dynamic=1\n",
        &problem);
    ASSERT_TRUE(config) << problem;
    namespace MC = VZAPBSlot::MeasurementConfig;
    auto settings = NanoGetMessageArray<VZAPBSetting>(config.get(), MC::kSettings);
    // The timeout is the only setting these lines produce, and 1.5 seconds must arrive as "1500"
    // milliseconds.
    ASSERT_EQ(settings.size(), 1u);
    EXPECT_EQ(NanoGetString(settings[0].get(), VZAPBSlot::Setting::kName),
              "measurement.session.default_timeout_interval");
    EXPECT_EQ(NanoGetString(settings[0].get(), VZAPBSlot::Setting::kValue), "1500");

    auto audiences = NanoGetMessageArray<VZAPBAudience>(config.get(), MC::kAudiences);
    ASSERT_EQ(audiences.size(), 2u);
    namespace EF = VZAPBSlot::EventFilter;
    auto events =
        NanoGetMessageArray<VZAPBEventFilter>(audiences[0].get(), VZAPBSlot::Audience::kEventFilters);
    ASSERT_EQ(events.size(), 2u);
    // events[1] is event filter 2, the one written with count=gt:0 and session_scoped=1.
    EXPECT_TRUE(NanoGetBool(events[1].get(), EF::kSessionScoped));
    EXPECT_TRUE(NanoHasField(events[1].get(), EF::kEventCountFilter));
    auto parameters = NanoGetMessageArray<VZAPBFilter>(events[1].get(), EF::kFilters);
    ASSERT_EQ(parameters.size(), 1u);
    EXPECT_EQ(NanoGetString(parameters[0].get(), VZAPBSlot::Filter::kParamName), "source");
    // Without a trailing comma the in-list has exactly two entries, unlike the "files,music," case
    // above.
    EXPECT_EQ(AudienceTextTestDescribe(*parameters[0]), "!string:6:files;music;");
    auto properties =
        NanoGetMessageArray<VZAPBPropertyFilter>(audiences[1].get(), VZAPBSlot::Audience::kPropertyFilters);
    ASSERT_EQ(properties.size(), 1u);
    EXPECT_TRUE(NanoGetBool(properties[0].get(), VZAPBSlot::PropertyFilter::kDynamic));

    auto remote = VZARemoteConfig::create("1:1:ios:a", config.get());
    // Each audience is validated against the IDs of those accepted before it, so the order of the
    // loop matters; an ID is added only after its own audience has been checked.
    std::set<int32_t> accepted;
    for (auto& audience : audiences) {
        fnd::Error error;
        EXPECT_TRUE(VZAValidateAudience(audience.get(), accepted, *remote, &error))
            << error.localizedDescription();
        accepted.insert(NanoGetInt32(audience.get(), VZAPBSlot::Audience::kAudienceId));
    }
}

}  // namespace
