#include "analytics/model/VZAEventParameterRules.h"

#include <gtest/gtest.h>

#include <string>

#include "analytics/api/VZAAnalytics.h"
#include "analytics/config/VZARemoteConfig.h"
#include "analytics/engine/VZAMeasurement.h"
#include "analytics/engine/VZAMonitorCapture.h"
#include "analytics/messages/NanoAccessors.h"
#include "analytics/messages/VZAPBSetting.h"
#include "analytics/model/VZAStringAdditions.h"

namespace {

// Answers -1 when the name is missing or not an int64, matching the table's -1 for an absent
// parameter.
int64_t VZAEventParameterRulesInt(const VZAParameters& p, std::string_view name) {
    const VZAValue* v = p.value(name);
    return v && v->isInt64() ? v->int64Value() : -1;
}

std::string VZAEventParameterRulesString(const VZAParameters& p, std::string_view name) {
    const VZAValue* v = p.value(name);
    return v && v->isString() ? v->stringValue() : "<none>";
}

// Builds count copies of one item dictionary holding only "item_name", which the item tests accept
// without trimming anything.
fnd::Value VZAEventParameterRulesItems(size_t count) {
    fnd::Dictionary item;
    item.set("item_name", fnd::Value("n"));
    const fnd::Value one(item);
    return fnd::Value(fnd::Array(count, one));
}

TEST(VZAEventParameterRulesTest, NormalisationTable) {
    // One case: the input, the event name and kind, the expected result names in order, and the
    // expected error parameters.
    struct Row {
        const char* label;
        const char* event;
        bool isPublic;
        VZAParameters input;
        std::vector<std::string> names;  // of the result, in order
        int64_t err;                     // -1: no "_err"
        std::string ev;
        int64_t el;
    };
    // 45 letters exceed the name limit, so the row expects 40 letters plus "..." and "_el" 45.
    std::string name45(45, 'n');
    // 100 characters pass while 101 are refused with code 4. "first error wins" refuses all three
    // names, so only the error for "a" remains. An unconvertible Data value is dropped without any
    // error, and "reserved prefix" has no "_el" because "za_x" is short.
    const std::vector<Row> rows = {
        {"100 characters", "tap", true, {{"p", fnd::Value(std::string(100, 'v'))}}, {"p"}, -1, "<none>", -1},
        {"101 characters",
         "tap",
         true,
         {{"p", fnd::Value(std::string(101, 'v'))}, {"q", fnd::Value(1)}},
         {"q", "_err", "_ev", "_el"},
         4,
         "p",
         101},
        {"45-letter name",
         "tap",
         true,
         {{name45, fnd::Value(1)}},
         {"_err", "_ev", "_el"},
         3,
         std::string(40, 'n') + "...",
         45},
        {"reserved prefix",
         "tap",
         true,
         {{"za_x", fnd::Value(1)}, {"ok", fnd::Value(2)}},
         {"ok", "_err", "_ev"},
         14,
         "za_x",
         -1},
        {"201 items keeps 200",
         "purchase",
         true,
         {{"items", VZAEventParameterRulesItems(201)}},
         {"items", "_err", "_ev"},
         17,
         "items",
         -1},
        {"array off ecommerce",
         "tap",
         true,
         {{"items", VZAEventParameterRulesItems(1)}},
         {"_err", "_ev"},
         21,
         "tap",
         -1},
        {"misnamed array",
         "purchase",
         true,
         {{"things", VZAEventParameterRulesItems(1)}},
         {"_err", "_ev"},
         20,
         "things",
         -1},
        {"item not a dictionary",
         "purchase",
         true,
         {{"items", fnd::Value(fnd::Array{fnd::Value("x"), fnd::Value(fnd::Dictionary{{"price", 1}})})}},
         {"items", "_err", "_ev"},
         4,
         "items[0]",
         -1},
        {"first error wins",
         "tap",
         true,
         {{"a", fnd::Value(std::string(101, 'v'))},
          {"_bad name", fnd::Value(1)},
          {"b", fnd::Value(std::string(150, 'w'))}},
         {"_err", "_ev", "_el"},
         4,
         "a",
         101},
        {"unsupported object",
         "tap",
         false,
         {{"d", fnd::Value(fnd::Data{1})}, {"k", fnd::Value(1)}},
         {"k"},
         -1,
         "<none>",
         -1},
        {"long _ev is shortened",
         "tap",
         false,
         {{"_ev", fnd::Value(std::string(300, 'e'))}},
         {"_ev", "_el"},
         -1,
         std::string(256, 'e') + "...",
         300},
    };
    // Each row is normalised as a top-level parameter set, and the label identifies a failing row.
    for (const auto& row : rows) {
        auto result = VZANormalizeEventParameters(row.input, row.event, row.isPublic, false);
        ASSERT_TRUE(result) << row.label;
        EXPECT_EQ(result->names(), row.names) << row.label;
        EXPECT_EQ(VZAEventParameterRulesInt(*result, "_err"), row.err) << row.label;
        EXPECT_EQ(VZAEventParameterRulesString(*result, "_ev"), row.ev) << row.label;
        EXPECT_EQ(VZAEventParameterRulesInt(*result, "_el"), row.el) << row.label;
    }
    // Empty input gives nullopt, not an empty result.
    EXPECT_FALSE(VZANormalizeEventParameters({}, "tap", true, false));
}

// A custom name inside an item is trimmed: "colour" goes and "item_name" stays.
TEST(VZAEventParameterRulesTest, ItemsKeepItemParametersOnly) {
    VZAMonitorCapture capture;
    VZAParameters input{
        {"items",
         fnd::Value(fnd::Array{fnd::Value(fnd::Dictionary{{"item_name", "shoe"}, {"colour", "red"}})})}};
    auto result = VZANormalizeEventParameters(input, "purchase", true, false);
    ASSERT_TRUE(result);
    const VZAValue* items = result->value("items");
    ASSERT_TRUE(items && items->isArray());
    ASSERT_EQ(items->arrayValue().size(), 1u);
    const fnd::Dictionary& item = items->arrayValue()[0].dictionary();
    // The item gets its own "_err" 23 while the event keeps none, and log code 18016 is expected.
    EXPECT_EQ(item.keys(), (std::vector<std::string>{"item_name", "_err"}));
    EXPECT_EQ(item["_err"].integerValue(), 23);
    EXPECT_FALSE(result->contains("_err"));
    EXPECT_TRUE(capture.containsCode(18016));
    // 201 items: the array check reports, the first 200 stay.
    auto many = VZANormalizeEventParameters(VZAParameters{{"items", VZAEventParameterRulesItems(201)}},
                                            "purchase", true, false);
    EXPECT_EQ(many->value("items")->arrayValue().size(), 200u);
}

// 27 custom names against the default limit of 25, plus one internal name that must survive.
TEST(VZAEventParameterRulesTest, CustomParameterLimitTrimsTheNamesThatSortLast) {
    VZAMonitorCapture capture;
    VZAParameters input;
    // Zero padding makes sorted order equal numeric order, so p25 and p26 are the names that sort
    // last and are removed.
    for (int i = 0; i < 27; ++i)
        input.set("p" + std::string(i < 10 ? "0" : "") + std::to_string(i), fnd::Value(i));
    input.set("_internal", fnd::Value(1));
    auto result = VZANormalizeEventParameters(input, "tap", false, false);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->size(), 25u + 1 + 1);  // 25 custom, "_internal", "_err"
    EXPECT_TRUE(result->contains("p24"));
    EXPECT_FALSE(result->contains("p25"));
    EXPECT_FALSE(result->contains("p26"));
    EXPECT_TRUE(result->contains("_internal"));
    // Trimming adds code 5 because no earlier error was recorded.
    EXPECT_EQ(VZAEventParameterRulesInt(*result, "_err"), 5);
    ASSERT_TRUE(capture.containsCode(18017));
    for (const auto& record : capture.records()) {
        if (record.code == 18017) {
            EXPECT_EQ(record.message, "Event cannot contain more than 25 parameters");
        }
    }
}

// Installs a remote configuration whose max_public_event_params setting is 30.
TEST(VZAEventParameterRulesTest, TheLimitComesFromTheConfigurationInForce) {
    VZAPBMeasurementConfig config;
    NanoSetString(&config, VZAPBSlot::MeasurementConfig::kAppId, fnd::Value("1:app"));
    auto setting = std::make_shared<VZAPBSetting>();
    NanoSetString(setting.get(), VZAPBSlot::Setting::kName,
                  fnd::Value("measurement.upload.max_public_event_params"));
    NanoSetString(setting.get(), VZAPBSlot::Setting::kValue, fnd::Value("30"));
    NanoSetArray(&config, VZAPBSlot::MeasurementConfig::kSettings, NanoObjectArray{setting});
    VZAMeasurement::setRunningRemoteConfig(VZARemoteConfig::create("1:app", &config));
    EXPECT_EQ(VZAMaxPublicEventParams(), 30);
    // Clearing the running configuration restores the default of 25 and leaves later tests on the
    // default.
    VZAMeasurement::setRunningRemoteConfig(nullptr);
    EXPECT_EQ(VZAMaxPublicEventParams(), 25);
}

TEST(VZAEventParameterRulesTest, ValueAndCurrency) {
    VZAMonitorCapture capture;
    // Without "currency" the value is removed, and code 19 records the name "currency", not the
    // amount.
    VZAParameters noCurrency{{"value", VZAValue(9.99)}, {"_c", VZAValue(int64_t{1})}};
    EXPECT_FALSE(VZACheckValueAndCurrency(noCurrency));
    EXPECT_FALSE(noCurrency.contains("value"));
    EXPECT_EQ(VZAEventParameterRulesInt(noCurrency, "_err"), 19);
    EXPECT_EQ(VZAEventParameterRulesString(noCurrency, "_ev"), "currency");
    // The monitor records two codes in this order, 18014 being the discard warning.
    EXPECT_EQ(capture.codes(), (std::vector<int64_t>{13004, 18014}));

    // A non-numeric value reports code 18 even though the currency is valid.
    VZAParameters notNumeric{{"value", VZAValue("cheap")}, {"currency", VZAValue("EUR")}};
    EXPECT_FALSE(VZACheckValueAndCurrency(notNumeric));
    EXPECT_EQ(VZAEventParameterRulesInt(notNumeric, "_err"), 18);
    EXPECT_EQ(VZAEventParameterRulesString(notNumeric, "_ev"), "value");

    // Lowercase "eur" is accepted and the value kept.
    VZAParameters good{{"value", VZAValue(int64_t{3})}, {"currency", VZAValue("eur")}};
    EXPECT_TRUE(VZACheckValueAndCurrency(good));
    EXPECT_TRUE(good.contains("value"));
}

TEST(VZAEventParameterRulesTest, ErrorValuesShortenInCharacters) {
    std::string emoji;
    // 45 characters that take several bytes each, so byte and character lengths differ.
    for (int i = 0; i < 45; ++i) emoji += "\U0001F600";
    VZAParameters p;
    fnd::Value source(emoji);
    // Shortening counts characters: 40 kept plus "..." gives 43, and "_el" holds all 45.
    VZARecordParameterError(p, 3, source, 40, &source);
    EXPECT_EQ(VZAEventParameterRulesString(p, "_ev"), VZAShortenedErrorText(emoji, 40));
    EXPECT_EQ(VZAUTF32Length(VZAEventParameterRulesString(p, "_ev")), 43u);
    EXPECT_EQ(VZAEventParameterRulesInt(p, "_el"), 45);
    // A later error on the same dictionary is ignored, so "_err" stays 3.
    VZARecordParameterError(p, 4, fnd::Value("later"), 40, nullptr);
    EXPECT_EQ(VZAEventParameterRulesInt(p, "_err"), 3);

    VZAParameters q;
    // A null value is shown as "(nil)", and a number by its class name.
    VZASetErrorValue(q, fnd::Value(), 40, nullptr);
    EXPECT_EQ(VZAEventParameterRulesString(q, "_ev"), "(nil)");
    VZAParameters r;
    VZASetErrorValue(r, fnd::Value(12), 40, nullptr);
    EXPECT_EQ(VZAEventParameterRulesString(r, "_ev"), "NSNumber");
}

// Routes queued events to a local observer so the "_err" event built by the facade can be
// inspected.
TEST(VZAEventParameterRulesTest, ErrorEventsQueueOnTheFacade) {
    std::vector<VZAAnalyticsQueuedEvent> queued;
    VZAAnalytics::setQueuedEventObserver(
        [&](const VZAAnalyticsQueuedEvent& event) { queued.push_back(event); });
    // Code 0 queues no event.
    VZAAnalytics::logErrorEvent(0);
    EXPECT_TRUE(queued.empty());
    fnd::Value value(std::string(50, 'x'));
    // Code 4 keeps the length of the 50-character source, so "_el" is 50 while "_ev" is "param".
    VZAAnalytics::logErrorEventWithValue(4, fnd::Value("param"), 40, &value);
    VZAAnalytics::setQueuedEventObserver(nullptr);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].origin, "auto");
    EXPECT_FALSE(queued[0].isPublicEvent);
    EXPECT_EQ(queued[0].name, "_err");
    EXPECT_EQ(queued[0].parameters.names(), (std::vector<std::string>{"_err", "_ev", "_el"}));
    EXPECT_EQ(VZAEventParameterRulesInt(queued[0].parameters, "_err"), 4);
    EXPECT_EQ(VZAEventParameterRulesString(queued[0].parameters, "_ev"), "param");
    EXPECT_EQ(VZAEventParameterRulesInt(queued[0].parameters, "_el"), 50);
    // The facade's operation queue is still suspended after the event is queued.
    EXPECT_TRUE(VZAAnalytics::operationQueue().isSuspended());
    // What this test held never reaches a later test's controller.
    VZAAnalytics::operationQueue().cancelAllOperations();
}

}  // namespace
