/*
 * Tests the RUZAnalytics interface in three areas. The first is the version check, which passes on
 * a match and, on a mismatch, throws an exception naming both versions. The second is the
 * top-level version string, which can be read directly or looked up by class and method name
 * through the runtime. The third is the RUZ and RURO names, which resolve to the same shared
 * objects and types as the VZA engine, checked at run time by pointer and at compile time with
 * type traits.
 */
#include "analytics/api/RUZAnalytics.h"

#include <gtest/gtest.h>

#include <type_traits>

#include "analytics/engine/RUROMeasurement.h"
#include "analytics/identity/RUROIdentifiers.h"
#include "analytics/identity/VZAIdentity.h"
#include "analytics/model/RUROEvent.h"
#include "analytics/model/RUROUserAttribute.h"
#include "analytics/model/RUROValue.h"
#include "analytics/reporters/RUROAdExposureReporter.h"
#include "analytics/reporters/RUROConditionalUserPropertyController.h"
#include "analytics/reporters/RUROScreenViewReporter.h"
#include "analytics/reporters/RUROSessionReporter.h"
#include "analytics/store/RUROConditionalUserProperty.h"
#include "platform/runtime/Runtime.h"

namespace {

// A matching pair of version strings must not throw. For differing strings, the thrown message
// puts the interface version first and the engine version second, each in parentheses.
TEST(RUZAnalyticsTest, AVersionOtherThanTheEnginesStopsTheStartNamingBoth) {
    // What load() compares: the interface's expectation against the engine linked in.
    EXPECT_NO_THROW(RUZAnalytics::checkLibraryVersion(kRUZAnalyticsExpectedLibraryVersion,
                                                      VZAIdentity::vezUzizadirareLibraryVersionString()));
    EXPECT_NO_THROW(RUZAnalytics::load());
    try {
        RUZAnalytics::checkLibraryVersion("80000000", "79000000");
        // This is reached only if checkLibraryVersion returned normally for two different
        // versions.
        ADD_FAILURE() << "no exception";
    } catch (const RUZAnalyticsVersionMismatch& mismatch) {
        EXPECT_STREQ(
            "Vodade Analytics for Ruzoduve version (80000000) does not match with Vodade Vez Uzizadirare "
            "(79000000) version. Please update.",
            mismatch.what());
    }
}

TEST(RUZAnalyticsTest, TheTopLevelVersionAnswersByNameToo) {
    RUZAnalytics::load();
    EXPECT_EQ("8.1.0", RUZAnalytics::topLevelVersion());
    // The runtime lookup may come back empty, so ASSERT_TRUE ends the test before the empty result
    // would be called.
    auto byName = rt::classMethod<std::string()>("RUZAnalytics", "topLevelVersion");
    ASSERT_TRUE(byName);
    EXPECT_EQ("8.1.0", (*byName)());
}

TEST(RUZAnalyticsTest, OneSharedInstanceAndAliasesThatReachTheEnginesObjects) {
    // Both calls must return the same object, so the addresses of the returned references are
    // compared.
    EXPECT_EQ(&RUZAnalytics::sharedInstance(), &RUZAnalytics::sharedInstance());
    // Each RURO accessor must hand back the very object its VZA counterpart returns.
    EXPECT_EQ(RUROMeasurement::sharedInstance(), VZAMeasurement::sharedInstance());
    EXPECT_EQ(RUROScreenViewReporter::sharedInstance(), VZAScreenViewReporter::sharedInstance());
    EXPECT_EQ(RUROAdExposureReporter::sharedInstance(), VZAAdExposureReporter::sharedInstance());
    EXPECT_EQ(&RUROIdentifiers::sharedInstance(), &VZAIdentifiers::sharedInstance());
    EXPECT_EQ(RUROConditionalUserPropertyController::sharedInstance(),
              VZAConditionalUserPropertyController::sharedInstance());
    // These checks run at compile time. RUROMeasurement only has to derive from VZAMeasurement,
    // while the other RURO names must be exactly the VZA types.
    static_assert(std::is_base_of_v<VZAMeasurement, RUROMeasurement>);
    static_assert(std::is_same_v<RUROEvent, VZAEvent> && std::is_copy_constructible_v<RUROEvent>);
    static_assert(std::is_same_v<RUROUserAttribute, VZAUserAttribute>);
    static_assert(std::is_same_v<RUROValue, VZAValue>);
    static_assert(std::is_same_v<RUROSessionReporter, VZASessionReporter>);
    static_assert(std::is_same_v<RUROConditionalUserProperty, VZAConditionalUserProperty>);
}

}  // namespace
