/*
 * Checks three kinds of stored record: event aggregates and app metadata whose counters wrap to 0
 * after INT32_MAX and record a monitor code when they do, construction that refuses bad arguments,
 * daily counts that restart on a new day and saturate at INT32_MAX, and conditional user property
 * copies that share no state. The capture collects the codes reported while a step runs. It is
 * cleared between steps so that each expectation sees only the codes of its own step.
 */
#include <gtest/gtest.h>

#include <climits>

#include "analytics/engine/VZAMonitorCapture.h"
#include "analytics/model/VZAValue.h"
#include "analytics/store/VZAAppMetadata.h"
#include "analytics/store/VZAConditionalUserProperty.h"
#include "analytics/store/VZADailyCounts.h"
#include "analytics/store/VZAEventAggregates.h"

namespace {

TEST(VZAStoreRecordsTest, AggregatesAndBundleIndexRestartAtTheInt32Maximum) {
    VZAMonitorCapture capture;
    auto aggregates = VZAEventAggregates::make("tap", INT32_MAX, 3, 4, 10.0);
    ASSERT_TRUE(aggregates);
    EXPECT_EQ(aggregates->lastSamplingRate(), 1);
    // Judging by the expectations, the INT32_MAX argument is the lifetime count, so this increment
    // wraps it to 0 and records code 17001. The bundle count goes from 3 to 4, and the session
    // count stays at 4.
    aggregates->incrementLifetimeCount();
    aggregates->incrementCurrentBundleCount();
    EXPECT_EQ(aggregates->lifetimeCount(), 0);
    EXPECT_EQ(aggregates->currentBundleCount(), 4);
    EXPECT_EQ(aggregates->currentSessionCount(), 4);
    EXPECT_EQ(capture.codes(), std::vector<int64_t>{17001});

    capture.clear();
    // A name that contains a space is refused, and so is a negative count on the next call. Each
    // refusal records exactly one code.
    EXPECT_FALSE(VZAEventAggregates::make("a b", 0, 0, 0, 0));
    EXPECT_EQ(capture.codes(), std::vector<int64_t>{13002});
    capture.clear();
    EXPECT_FALSE(VZAEventAggregates::make("tap", 0, 0, -1, 0));
    EXPECT_EQ(capture.codes(), std::vector<int64_t>{17000});

    capture.clear();
    // The capture is not cleared between the wrap and the refused -1 index, so both codes are
    // expected, in that order.
    auto metadata = VZAAppMetadata::make(INT32_MAX, 1, 2);
    metadata->incrementLastBundleIndex();
    EXPECT_EQ(metadata->lastBundleIndex(), 0);
    EXPECT_FALSE(VZAAppMetadata::make(-1, 0, 0));
    EXPECT_EQ(capture.codes(), (std::vector<int64_t>{4001, 4000}));
}

TEST(VZAStoreRecordsTest, DailyCountsRollOverAndSaturate) {
    struct Counts {
        int32_t day, conversions, all, publicEvents, errors, realtime;
    };
    auto expect = [](const VZADailyCounts& c, Counts e, const char* label) {
        EXPECT_EQ(c.day(), e.day) << label;
        EXPECT_EQ(c.conversionsCount(), e.conversions) << label;
        EXPECT_EQ(c.allEventsCount(), e.all) << label;
        EXPECT_EQ(c.publicEventsCount(), e.publicEvents) << label;
        EXPECT_EQ(c.errorEventsCount(), e.errors) << label;
        EXPECT_EQ(c.realtimeCount(), e.realtime) << label;
    };
    // The arguments follow the Counts field order: day 100, conversions 1, all 5, public 2, errors
    // 1, realtime 1.
    VZADailyCounts counts(100, 1, 5, 2, 1, 1);
    // On the same day with an amount of 3, all and public each grow by 3 (5→8, 2→5), but
    // conversions grow only by 1 (1→2).
    counts.incrementCountsForCurrentDay(100, true, true, 3);
    expect(counts, {100, 2, 8, 5, 1, 1}, "same day by 3");
    // A different day zeroes every count first. The error event then counts both as an error and
    // as one event.
    counts.incrementErrorEventsCountForCurrentDay(101);
    expect(counts, {101, 0, 1, 0, 1, 0}, "error event next day");
    counts.incrementRealtimeCountsForCurrentDay(102);
    expect(counts, {102, 0, 0, 0, 0, 1}, "realtime next day");
    // Decrementing a count that is already 0 leaves it at 0 instead of going negative.
    counts.decrementAllEventsCount();
    expect(counts, {102, 0, 0, 0, 0, 1}, "decrement at 0");
    counts.incrementCountsForCurrentDay(103, false, false);
    expect(counts, {103, 0, 1, 0, 0, 0}, "internal event next day");

    // all is INT32_MAX−1, and adding 5 clamps it to INT32_MAX. The counts already at the maximum
    // stay there.
    VZADailyCounts full(7, INT32_MAX, INT32_MAX - 1, INT32_MAX, 0, 0);
    full.incrementCountsForCurrentDay(7, true, true, 5);
    expect(full, {7, INT32_MAX, INT32_MAX, INT32_MAX, 0, 0}, "saturated");
}

TEST(VZAStoreRecordsTest, ConditionalPropertyCopiesAreIndependent) {
    VZAConditionalUserProperty property;
    property.setName("tier");
    property.setValue(VZAValue("gold"));
    property.setTriggeredEvent(VZAEvent::make("app", false, "_trig", 1, 0, {{"k", VZAValue(int64_t{1})}}));
    EXPECT_FALSE(property.isActive());
    // The copy must own its value, its triggered event and its active flag, so changing them
    // leaves the original untouched.
    VZAConditionalUserProperty copy = property;
    copy.setValue(VZAValue("silver"));
    copy.triggeredEvent()->setRealtime(true);
    copy.setActive(true);
    EXPECT_EQ(property.value()->stringValue(), "gold");
    EXPECT_FALSE(property.triggeredEvent()->isRealtime());
    EXPECT_FALSE(property.isActive());
    EXPECT_TRUE(copy.triggeredEvent()->isRealtime());
}

}  // namespace
