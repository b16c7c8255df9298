// Lifetime value through the controller's write path: events whose currency or value
// cannot be counted are still stored; amounts or sums past the 64-bit range roll the
// event back.

#include "analytics/engine/MeasurementTestSupport.h"
#include "analytics/engine/VZAMonitorCapture.h"

namespace {

class VZALifetimeValueStorageTest : public VZAMeasurementTestBase {};

TEST_F(VZALifetimeValueStorageTest, UncountedEventsAreStoredAndOutOfRangeOnesRolledBack) {
    start();
    struct Step {
        const char* name;
        VZAValue value;
        const char* currency;
        int64_t code;  // 0 for none
        bool stored;
        int64_t sum;  // "_ltv_EUR" afterwards, -1 for absent
    };
    const Step steps[] = {
        {"purchase", VZAValue(1.0), "EURO", 22000, true, -1},
        {"purchase", VZAValue("ten"), "EUR", 22001, true, -1},
        {"purchase", VZAValue(1e20), "EUR", 22002, false, -1},
        {"_iap", VZAValue(INT64_MAX - 1), "EUR", 0, true, INT64_MAX - 1},
        {"_iap", VZAValue(int64_t(990'000)), "EUR", 22002, false, INT64_MAX - 1},  // the sum would overflow
        {"refund", VZAValue(int64_t(1)), "eur", 0, true, INT64_MAX - 1'000'001},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(step.name) + " " + step.value.description() + " " + step.currency);
        const size_t before = rawEvents().size();
        VZAMonitorCapture capture;
        VZAParameters parameters{{"value", step.value}, {"currency", VZAValue(std::string(step.currency))}};
        if (step.name[0] == '_')
            logInternal(step.name, parameters);
        else
            logPublic(step.name, parameters);
        settle();
        if (step.code) {
            EXPECT_TRUE(capture.containsCode(step.code));
        }
        EXPECT_EQ(before + (step.stored ? 1 : 0), rawEvents().size());
        auto ltv = userProperty("_ltv_EUR");
        EXPECT_EQ(step.sum, ltv ? ltv->value().int64Value() : -1);
    }
}

}  // namespace
