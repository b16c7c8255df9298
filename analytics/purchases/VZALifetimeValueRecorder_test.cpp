/*
 * Drives the recorder directly against a fresh database in a temporary sandbox. A table of steps
 * runs in order over one database, so sums carry from step to step; each step checks the answer,
 * the logged failure code and the resulting property value. Two further tests cover sums at the
 * edges of the 64-bit range and eviction once the tracked-currency limit is reached.
 */
#include "analytics/purchases/VZALifetimeValueRecorder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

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
        std::string templ = (std::filesystem::temp_directory_path() / "vza-ltv-XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX in place, so afterwards the buffer holds the
        // created directory's path.
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        root_ = templ;
        // Points the file manager at the temporary root for this test; TearDown resets it to an
        // empty root and removes the directory.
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
        // Names starting with an underscore get origin "auto", the rest "app"; value and currency
        // are the only parameters.
        auto event = VZAEvent::make(name[0] == '_' ? "auto" : "app", false, name, 1'700'000'000.0, 0,
                                    {{"value", value}, {"currency", VZAValue(currency)}});
        EXPECT_TRUE(event);
        return VZALifetimeValueRecorder::recordLifetimeValueToDatabase(*database_, *event);
    }
    int64_t ltv(const std::string& currency) {
        auto attribute = database_->userProperties().userAttributeWithName("_ltv_" + currency, nullptr);
        // -1 stands for an absent property in the expectations.
        return attribute ? attribute->value().int64Value() : -1;
    }

    dispatch::VirtualClock clock_;
    std::string root_;
    std::unique_ptr<VZADatabase> database_;
};

struct VZALifetimeValueRecorderTestStep {
    const char* name;
    VZAValue value;
    const char* currency;
    bool recorded;    // what the recorder answers (false rolls the event back)
    int64_t code;     // the monitor code logged at level 1, 0 for none
    const char* key;  // the property looked at afterwards
    int64_t sum;      // its value afterwards, -1 for absent
};

TEST_F(VZALifetimeValueRecorderTest, PurchaseEdgeListInOneDatabase) {
    // The steps share one database in order: the USD purchase and refund of 9.99 net to 0, and EUR
    // gathers 990'000 + 2'000'000 + 1'500'000 = 4'490'000, which the out-of-range steps then leave
    // unchanged.
    const VZALifetimeValueRecorderTestStep steps[] = {
        {"purchase", VZAValue(9.99), "usd", true, 0, "USD", 9'990'000},
        {"refund", VZAValue(9.99), "usd", true, 0, "USD", 0},
        {"_iap", VZAValue(int64_t(990'000)), "EUR", true, 0, "EUR", 990'000},
        {"ecommerce_purchase", VZAValue(int64_t(2)), "EUR", true, 0, "EUR", 2'990'000},
        {"_iap", VZAValue(1'500'000.9), "EUR", true, 0, "EUR", 4'490'000},  // cut toward zero
        // Unusable currency or value: nothing recorded, the event is still stored.
        {"purchase", VZAValue(1.0), "EU", true, 22000, "EU", -1},
        {"purchase", VZAValue(1.0), "EURO", true, 22000, "EURO", -1},
        {"purchase", VZAValue("ten"), "GBP", true, 22001, "GBP", -1},
        // Out of range: refused and rolled back, the sum unchanged.
        {"purchase", VZAValue(1e20), "EUR", false, 22002, "EUR", 4'490'000},
        {"purchase", VZAValue(-1e13), "EUR", false, 22002, "EUR", 4'490'000},
        {"_iap", VZAValue(1e19), "EUR", false, 22002, "EUR", 4'490'000},
        // Not a purchase event: nothing looked at.
        {"add_to_cart", VZAValue(1.0), "CHF", true, 0, "CHF", -1},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(step.name) + " " + step.currency + " " + step.value.description());
        VZAMonitorCapture capture;
        EXPECT_EQ(step.recorded, record(step.name, step.value, step.currency));
        // Without an expected code, a step must log none of the three validation and range codes;
        // other codes are not checked.
        if (step.code != 0)
            EXPECT_TRUE(capture.containsCode(step.code));
        else
            EXPECT_FALSE(capture.containsCode(22000) || capture.containsCode(22001) ||
                         capture.containsCode(22002));
        EXPECT_EQ(step.sum, ltv(step.key));
    }
}

TEST_F(VZALifetimeValueRecorderTest, SumPastTheRangeIsRefusedAndKeepsTheOldSum) {
    // INT64_MAX - 5 plus 6 would pass INT64_MAX by one, so that purchase is refused; plus 5 lands
    // exactly on INT64_MAX and is accepted.
    EXPECT_TRUE(record("_iap", VZAValue(INT64_MAX - 5), "USD"));
    VZAMonitorCapture capture;
    EXPECT_FALSE(record("_iap", VZAValue(int64_t(6)), "USD"));
    EXPECT_TRUE(capture.containsCode(22002));
    EXPECT_EQ(ltv("USD"), INT64_MAX - 5);
    EXPECT_TRUE(record("_iap", VZAValue(int64_t(5)), "USD"));
    EXPECT_EQ(ltv("USD"), INT64_MAX);

    // An integer "_iap" value has no range check of its own, so INT64_MIN is stored as is, and
    // only the later sum with -1 overflows.
    EXPECT_TRUE(record("_iap", VZAValue(INT64_MIN), "JPY"));
    // Only the refused step's log is checked after the earlier messages are dropped.
    capture.clear();
    EXPECT_FALSE(record("_iap", VZAValue(int64_t(-1)), "JPY"));
    EXPECT_TRUE(capture.containsCode(22002));
    EXPECT_EQ(ltv("JPY"), INT64_MIN);
}

TEST_F(VZALifetimeValueRecorderTest, AFifthCurrencyPushesOutTheOldest) {
    const char* currencies[] = {"EUR", "USD", "GBP", "JPY", "CHF"};
    for (const char* currency : currencies) {
        // Each purchase of 1.0 is 1'000'000 micros; with the limit at four, the fifth currency
        // removes EUR, the first one set.
        EXPECT_TRUE(record("purchase", VZAValue(1.0), currency));
        clock_.advance(1);  // each set later than the one before
    }
    EXPECT_EQ(ltv("EUR"), -1);
    EXPECT_EQ(ltv("CHF"), 1'000'000);
    EXPECT_EQ(ltv("USD"), 1'000'000);
    // One of the four only grows; nothing else goes.
    EXPECT_TRUE(record("purchase", VZAValue(1.0), "USD"));
    // Adding to a currency already tracked takes the found branch, so no eviction happens and all
    // four stay.
    EXPECT_EQ(ltv("USD"), 2'000'000);
    EXPECT_EQ(ltv("GBP"), 1'000'000);
    EXPECT_EQ(ltv("JPY"), 1'000'000);
    EXPECT_EQ(ltv("CHF"), 1'000'000);
}

}  // namespace
