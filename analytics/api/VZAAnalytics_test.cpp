#include "analytics/api/VZAAnalytics.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "analytics/engine/VZAMeasurement.h"
#include "analytics/engine/VZAMonitorCapture.h"
#include "analytics/model/VZADebugNames.h"
#include "platform/foundation/FileManager.h"
#include "platform/runtime/Runtime.h"

namespace {

class VZAAnalyticsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char templ[] = "/tmp/vza-analytics-XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        root_ = templ;
        fnd::FileManager::setSandboxRoot(root_);
    }
    void TearDown() override {
        fnd::FileManager::setSandboxRoot("");
        (void)fnd::FileManager::defaultManager().removeItem(root_);
    }
    std::string root_;
};

TEST_F(VZAAnalyticsTest, SuiteAccessors) {
    EXPECT_EQ(VZAAnalytics::resetRetryCount(), 0);
    VZAAnalytics::setResetRetryCount(3);
    EXPECT_EQ(VZAAnalytics::resetRetryCount(), 3);
    VZAAnalytics::setResetRetryCount(0);
    EXPECT_TRUE(VZAAnalytics::suite().objectForKey("reset_retry_count").isNull());
    VZAAnalytics::setNeedFirstOpenAfterReset(true);
    EXPECT_TRUE(VZAAnalytics::needFirstOpenAfterReset());
    VZAAnalytics::removeNeedFirstOpenAfterReset();
    EXPECT_FALSE(VZAAnalytics::needFirstOpenAfterReset());
    VZAAnalytics::setAppInstanceIDAfterReset(std::string("abc"));
    EXPECT_EQ(VZAAnalytics::appInstanceIDAfterReset().string(), "abc");
    VZAAnalytics::setAppInstanceIDAfterReset(std::nullopt);
    EXPECT_TRUE(VZAAnalytics::appInstanceIDAfterReset().isNull());

    double loaded = VZAAnalytics::loadTimestamp();
    EXPECT_GT(loaded, 1.6e9);
    VZAAnalytics::setLoadTimestamp(42);
    EXPECT_EQ(VZAAnalytics::loadTimestamp(), 42);
    VZAAnalytics::setLoadTimestamp(loaded);
}

TEST_F(VZAAnalyticsTest, SafelistedEvents) {
    VZAMonitorCapture capture;
    EXPECT_TRUE(VZAAnalytics::isValidSafelistedEvents(fnd::Value(fnd::Array{})));
    EXPECT_TRUE(VZAAnalytics::isValidSafelistedEvents(fnd::Value::array({"tap", "_s"})));
    EXPECT_FALSE(VZAAnalytics::isValidSafelistedEvents(fnd::Value("tap")));
    EXPECT_FALSE(VZAAnalytics::isValidSafelistedEvents(fnd::Value::array({"tap", "bad name"})));
    auto codes = capture.codes();
    EXPECT_EQ(codes.front(), 25034);
    EXPECT_EQ(codes.back(), 25035);
}

TEST_F(VZAAnalyticsTest, DebugNamesNeedDebugModeAndThePublicInterface) {
    const auto& monitor = VZAMeasurement::monitor();
    EXPECT_EQ(VZADebugEventName("_s"), "_s");
    EXPECT_EQ(VZADebugUserPropertyName("_exp_12"), "experiment_id (_exp_12)");
    if (!rt::classExists("RUZAnalytics")) {
        ASSERT_TRUE(rt::registerClass(rt::ClassInfo{"RUZAnalytics", "", {}, 0}));
    }
    monitor->setDebugModeEnabled(true);
    if (!monitor->isDebugModeEnabled()) {
        GTEST_SKIP() << "debug mode is refused in this install";
    }
    EXPECT_EQ(VZADebugEventName("_s"), "session_start (_s)");
    EXPECT_EQ(VZADebugEventName("_cmp"), "za_campaign (_cmp)");
    EXPECT_EQ(VZADebugParameterName("_o"), "za_event_origin (_o)");
    EXPECT_EQ(VZADebugParameterName("custom"), "custom");
    EXPECT_EQ(VZADebugUserPropertyName("_id"), "user_id (_id)");
    std::string text =
        VZADebugParameters(VZAParameters{{"_err", VZAValue(int64_t{4})}, {"b", VZAValue("x")}});
    EXPECT_EQ(text, "{\n    b = x;\n    za_error (_err) = InvalidParameterValue (4);\n}");
    monitor->setDebugModeEnabled(false);
}

}  // namespace
