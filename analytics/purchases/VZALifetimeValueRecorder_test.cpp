#include "analytics/purchases/VZALifetimeValueRecorder.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "analytics/engine/VZAMonitorCapture.h"
#include "analytics/model/VZAEvent.h"
#include "analytics/model/VZAPersistedConfig.h"
#include "analytics/store/VZADatabase.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/FileManager.h"

namespace {

class VZALifetimeValueRecorderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char templ[] = "/tmp/vza-ltv-XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        root_ = templ;
        fnd::FileManager::setSandboxRoot(root_);
        database_ =
            VZADatabase::createAtPath(root_ + "/m.sql", VZAPersistedConfig::create("ltv-test"), nullptr);
        ASSERT_TRUE(database_);
    }
    void TearDown() override {
        database_.reset();
        fnd::FileManager::setSandboxRoot("");
        (void)fnd::FileManager::defaultManager().removeItem(root_);
    }
    bool record(const std::string& name, VZAValue value, const std::string& currency) {
        auto event = VZAEvent::make(name[0] == '_' ? "auto" : "app", false, name, 1'700'000'000.0, 0,
                                    {{"value", value}, {"currency", VZAValue(currency)}});
        EXPECT_TRUE(event);
        return VZALifetimeValueRecorder::recordLifetimeValueToDatabase(*database_, *event);
    }
    int64_t ltv(const std::string& currency) {
        auto attribute = database_->userProperties().userAttributeWithName("_ltv_" + currency, nullptr);
        return attribute ? attribute->value().int64Value() : -1;
    }

    dispatch::VirtualClock clock_;
    std::string root_;
    std::unique_ptr<VZADatabase> database_;
};

TEST_F(VZALifetimeValueRecorderTest, SumsPerCurrencyInMicros) {
    EXPECT_TRUE(record("purchase", VZAValue(9.99), "eur"));
    EXPECT_TRUE(record("refund", VZAValue(int64_t(2)), "EUR"));
    EXPECT_TRUE(record("_iap", VZAValue(int64_t(1'500'000)), "EUR"));
    EXPECT_EQ(ltv("EUR"), 9'990'000 - 2'000'000 + 1'500'000);
}

TEST_F(VZALifetimeValueRecorderTest, UnusableValuesRecordNothingAndOutOfRangeRollsBack) {
    VZAMonitorCapture capture;
    EXPECT_TRUE(record("purchase", VZAValue(1.0), "EURO"));
    EXPECT_TRUE(record("purchase", VZAValue("ten"), "EUR"));
    EXPECT_FALSE(record("purchase", VZAValue(1e13), "EUR"));  // 10^19 micros
    EXPECT_TRUE(capture.containsCode(22000));
    EXPECT_TRUE(capture.containsCode(22001));
    EXPECT_TRUE(capture.containsCode(22002));
    EXPECT_EQ(ltv("EUR"), -1);
}

TEST_F(VZALifetimeValueRecorderTest, SumsSaturateInsteadOfWrapping) {
    EXPECT_TRUE(record("_iap", VZAValue(INT64_MAX), "USD"));
    EXPECT_TRUE(record("_iap", VZAValue(int64_t(5)), "USD"));
    EXPECT_EQ(ltv("USD"), INT64_MAX);
}

TEST_F(VZALifetimeValueRecorderTest, AFifthCurrencyPushesOutTheOldest) {
    const char* currencies[] = {"EUR", "USD", "GBP", "JPY", "CHF"};
    for (const char* currency : currencies) {
        EXPECT_TRUE(record("purchase", VZAValue(1.0), currency));
        clock_.advance(1);  // each set later than the one before
    }
    EXPECT_EQ(ltv("EUR"), -1);
    EXPECT_EQ(ltv("CHF"), 1'000'000);
    EXPECT_EQ(ltv("USD"), 1'000'000);
}

}  // namespace
