/*
 * Table-driven tests of VZADataTypeValidator. Each row pairs a closure that runs one check with
 * the expected result, failure code and logged monitor code, and VZADataTypeValidatorRunRows runs
 * the rows with a capture built for each. Separate tests pin down message text, level and context,
 * the array-parameter rules, and the name tables and predicates from VZANameTables.h.
 */
#include "analytics/model/VZADataTypeValidator.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "analytics/engine/VZAMonitorCapture.h"
#include "analytics/model/VZANameTables.h"

namespace {

using VZADataTypeValidatorCheck = std::function<bool(int*)>;

// One expectation per row. label names the row in failure output and check receives the
// failure-code pointer. A nonzero logCode must be the one and only code the capture holds.
struct VZADataTypeValidatorRow {
    const char* label;
    VZADataTypeValidatorCheck check;
    bool valid;
    int code;
    int64_t logCode;  // 0: nothing logged
};

void VZADataTypeValidatorRunRows(const std::vector<VZADataTypeValidatorRow>& rows) {
    for (const auto& row : rows) {
        VZAMonitorCapture capture;
        // The code starts at -1 rather than 0, so a row expecting 0 proves the check reset it. The
        // capture is built inside the loop, so its codes are compared per row.
        int code = -1;
        EXPECT_EQ(row.check(&code), row.valid) << row.label;
        EXPECT_EQ(code, row.code) << row.label;
        if (row.logCode == 0)
            EXPECT_TRUE(capture.codes().empty()) << row.label;
        else
            EXPECT_EQ(capture.codes(), std::vector<int64_t>{row.logCode}) << row.label;
    }
}

// Wrapping the text in VZAValue makes the VZAObject a string VZAValue. A bare fnd::Value("x") is a
// plain object instead and fails with code 5.
VZAObject VZADataTypeValidatorString(std::string text) {
    return VZAValue(std::move(text));
}

TEST(VZADataTypeValidatorTest, Names) {
    using V = VZADataTypeValidator;
    // Each factory copies its argument into the returned closure, so the string outlives the table
    // row and the string_view handed to the validator stays valid.
    auto publicEvent = [](std::string name) {
        return [name](int* c) { return V::isValidPublicEventName(name, c); };
    };
    auto internalEvent = [](std::string name) {
        return [name](int* c) { return V::isValidInternalEventName(name, c); };
    };
    auto publicProperty = [](std::string name) {
        return [name](int* c) { return V::isValidPublicUserAttributeName(name, c); };
    };
    auto forwarded = [](std::string origin) {
        return [origin](int* c) { return V::isValidForwardedEventOrigin(origin, c); };
    };
    // Boundary pairs sit side by side: 40/41 name characters and 32/33 origin characters before
    // "+ztm". "+ztm alone" strips to an empty name and logs 13001, whereas "no suffix" and "empty
    // origin" fail without any log.
    VZADataTypeValidatorRunRows({
        {"screen_view", publicEvent("screen_view"), true, 0, 0},
        {"first_open reserved", publicEvent("first_open"), false, 4, 13006},
        {"ad_impression alias", publicEvent("ad_impression"), true, 0, 0},
        {"reserved prefix", publicEvent("ruzoduve_thing"), false, 4, 13007},
        {"digit first", publicEvent("1abc"), false, 3, 13003},
        {"underscore first", publicEvent("_abc"), false, 3, 13003},
        {"41 characters", publicEvent(std::string(41, 'a')), false, 2, 13000},
        {"40 characters", publicEvent(std::string(40, 'a')), true, 0, 0},
        {"empty", publicEvent(""), false, 1, 13001},
        {"space", publicEvent("a b"), false, 3, 13002},
        {"Unicode letters and digits", publicEvent("café_日本_٣"), true, 0, 0},
        {"combining mark", publicEvent("cafe\u0301"), false, 3, 13002},
        {"emoji", internalEvent("a\U0001F600"), false, 3, 13002},
        {"internal underscore", internalEvent("_s"), true, 0, 0},
        {"user_id reserved", publicProperty("user_id"), false, 4, 13009},
        {"za_ prefix", publicProperty("za_other"), false, 4, 13010},
        {"25 characters", publicProperty(std::string(25, 'p')), false, 2, 13000},
        {"forwarded", forwarded("app+ztm"), true, 0, 0},
        {"forwarded 32", forwarded(std::string(32, 'o') + "+ztm"), true, 0, 0},
        {"forwarded 33", forwarded(std::string(33, 'o') + "+ztm"), false, 2, 13000},
        {"+ztm alone", forwarded("+ztm"), false, 1, 13001},
        {"no suffix", forwarded("app"), false, 6, 0},
        {"empty origin", forwarded(""), false, 1, 0},
    });
}

TEST(VZADataTypeValidatorTest, Values) {
    using V = VZADataTypeValidator;
    auto publicValue = [](VZAObject o) {
        return [o](int* c) { return V::isValidPublicEventParameterValue(&o, c); };
    };
    auto userValue = [](VZAObject o, std::string name) {
        return [o, name](int* c) { return V::isValidInternalUserAttributeValue(&o, name, c); };
    };
    auto currency = [](VZAObject o) { return [o](int* c) { return V::isValidCurrencyCode(&o, c); }; };
    auto numeric = [](VZAObject o) { return [o](int* c) { return V::isValidNumericValue(&o, c); }; };
    // 100 emoji take 400 UTF-8 bytes yet count as 100, exactly the public value limit.
    const std::string emoji100 = [] {
        std::string s;
        for (int i = 0; i < 100; ++i) s += "\U0001F600";
        return s;
    }();
    // An empty string passes as an event parameter value because that minimum is 0. It fails
    // silently as a user property value, whose minimum is 1.
    VZADataTypeValidatorRunRows({
        {"100 characters", publicValue(VZADataTypeValidatorString(std::string(100, 'v'))), true, 0, 0},
        {"101 characters", publicValue(VZADataTypeValidatorString(std::string(101, 'v'))), false, 2, 13000},
        {"100 emoji count once each", publicValue(VZADataTypeValidatorString(emoji100)), true, 0, 0},
        {"empty value passes", publicValue(VZADataTypeValidatorString("")), true, 0, 0},
        {"number", publicValue(VZAValue(int64_t{5})), true, 0, 0},
        {"plain object", publicValue(fnd::Value("x")), false, 5, 13005},
        {"_id 256", userValue(VZADataTypeValidatorString(std::string(256, 'i')), "_id"), true, 0, 0},
        {"_id 257", userValue(VZADataTypeValidatorString(std::string(257, 'i')), "_id"), false, 2, 13000},
        {"other 37", userValue(VZADataTypeValidatorString(std::string(37, 'i')), "_x"), false, 2, 13000},
        {"empty user value is silent", userValue(VZADataTypeValidatorString(""), "_x"), false, 1, 0},
        {"usd", currency(VZADataTypeValidatorString("usd")), true, 0, 0},
        {"digit", currency(VZADataTypeValidatorString("US1")), false, 9, 13012},
        {"four", currency(VZADataTypeValidatorString("EURO")), false, 9, 13012},
        {"number currency", currency(VZAValue(int64_t{840})), false, 9, 13012},
        {"int numeric", numeric(VZAValue(int64_t{1})), true, 0, 0},
        {"double numeric", numeric(VZAValue(9.99)), true, 0, 0},
        {"string not numeric", numeric(VZADataTypeValidatorString("9.99")), false, 8, 13011},
    });
    // Passing nullptr for both the object and the failure code checks that nil is still logged, as
    // 13004 at level 3, when no code is requested.
    VZAMonitorCapture capture;
    EXPECT_FALSE(V::isValidPublicEventParameterValue(nullptr, nullptr));
    EXPECT_EQ(capture.codes(), std::vector<int64_t>{13004});
    EXPECT_EQ(capture.records()[0].level, 3);
    EXPECT_EQ(capture.records()[0].message, "Event parameter value cannot be nil");
}

// The name failure logs at level 0 and carries the rejected name as its single context. The same
// length failure on a parameter value logs at level 3.
TEST(VZADataTypeValidatorTest, MessagesCarryLabelLevelAndContext) {
    VZAMonitorCapture capture;
    VZADataTypeValidator::isValidPublicEventName(std::string(41, 'a'), nullptr);
    VZAObject longValue = VZAValue(std::string(101, 'v'));
    VZADataTypeValidator::isValidPublicEventParameterValue(&longValue, nullptr);
    auto records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, 0);
    EXPECT_EQ(records[0].message, "Event name is too long. The maximum supported length is 40");
    ASSERT_EQ(records[0].contexts.size(), 1u);
    EXPECT_EQ(records[0].contexts[0].description(), std::string(41, 'a'));
    EXPECT_EQ(records[1].level, 3);
    EXPECT_EQ(records[1].message, "Event parameter value is too long. The maximum supported length is 100");
}

TEST(VZADataTypeValidatorTest, ArrayParameters) {
    using V = VZADataTypeValidator;
    // Each failing row breaks exactly one rule. Because all of them log 13013, only the expected
    // failure code separates them.
    VZADataTypeValidatorRunRows({
        {"items on purchase",
         [](int* c) { return V::isValidArrayParamForEvent("purchase", "items", 200, false, c); }, true, 0, 0},
        {"201 items", [](int* c) { return V::isValidArrayParamForEvent("purchase", "items", 201, false, c); },
         false, 12, 13013},
        {"other name", [](int* c) { return V::isValidArrayParamForEvent("purchase", "things", 1, false, c); },
         false, 11, 13013},
        {"not ecommerce", [](int* c) { return V::isValidArrayParamForEvent("tap", "items", 1, false, c); },
         false, 10, 13013},
        {"nested", [](int* c) { return V::isValidArrayParamForEvent("purchase", "items", 1, true, c); },
         false, 13, 13013},
    });
    // code is shared by the two calls: its -1 must survive the passing call because
    // isValidArrayParamItem never resets it.
    int code = -1;
    EXPECT_TRUE(V::isValidArrayParamItem(fnd::Value(fnd::Dictionary{}), &code));
    EXPECT_EQ(code, -1);  // untouched on a pass
    EXPECT_FALSE(V::isValidArrayParamItem(fnd::Value("x"), &code));
    EXPECT_EQ(code, 14);
}

// Pins the sizes of the three name tables, so adding or removing an entry means updating these
// counts.
TEST(VZADataTypeValidatorTest, NameTablesAndPredicates) {
    EXPECT_EQ(VZAPublicToInternalEventNames().size(), 33u);
    EXPECT_EQ(VZAEventParameterShortNames().size(), 54u);
    EXPECT_EQ(VZAUserPropertyShortNames().size(), 10u);
    EXPECT_TRUE(VZAIsEcommerceEventName("view_search_results"));
    EXPECT_FALSE(VZAIsEcommerceEventName("tap"));
    EXPECT_TRUE(VZAIsItemParameterName("item_location_id"));
    EXPECT_TRUE(VZAIsPurchaseEventName("_iap"));
    // Mixes two screen parameters, a plain one and an items array of two dictionaries. Extraction
    // is expected to return "_sn" before "_si" even though "_si" is listed first, and the array
    // count of 2 matches the two dictionaries.
    VZAParameters parameters{
        {"_si", VZAValue(int64_t{1})},
        {"x", VZAValue("y")},
        {"_sn", VZAValue("home")},
        {"items", VZAValue(fnd::Array{fnd::Value(fnd::Dictionary{}), fnd::Value(fnd::Dictionary{})})}};
    EXPECT_TRUE(VZAHasScreenParameters(parameters));
    EXPECT_EQ(VZAExtractScreenParameters(parameters).names(), (std::vector<std::string>{"_sn", "_si"}));
    EXPECT_EQ(VZACountArrayParameters(parameters), 2u);
    // A subscription flag counts only as an integer: int64 1 passes, while the double 1.0 does
    // not.
    EXPECT_TRUE(VZAIsSubscriptionEvent("_iap", VZAParameters{{"subscription", VZAValue(int64_t{1})}}));
    EXPECT_FALSE(VZAIsSubscriptionEvent("_iap", VZAParameters{{"subscription", VZAValue(1.0)}}));
    // Each empty name makes its predicate return false and log one message: 18003, then 18004, in
    // call order.
    VZAMonitorCapture capture;
    EXPECT_FALSE(VZAIsCustomName(""));
    EXPECT_FALSE(VZAIsErrorEventName(""));
    EXPECT_EQ(capture.codes(), (std::vector<int64_t>{18003, 18004}));
}

}  // namespace
