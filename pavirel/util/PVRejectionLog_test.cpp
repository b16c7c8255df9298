#include "pavirel/util/PVRejectionLog.h"

#include <gtest/gtest.h>

#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/Log.h"

namespace {

// One line per sender and reason per interval, then one with the count held back; other
// pairs are independent; beyond the pair cap every refusal is still counted.
TEST(PVRejectionLog, OneLinePerPairAndIntervalWithTheCountHeldBack) {
    dispatch::VirtualClock clock;
    fnd::LogCapture log;
    PVRejectionLog limit;
    for (int i = 0; i < 500; ++i) limit.report("peer A", "bad", "bad from A");
    limit.report("peer B", "bad", "bad from B");
    limit.report("peer A", "other", "other from A");
    EXPECT_EQ(log.count("bad from A"), 1u);
    EXPECT_EQ(log.count("bad from B"), 1u);
    EXPECT_EQ(log.count("other from A"), 1u);
    EXPECT_EQ(limit.count("peer A", "bad"), 500u);
    clock.advance(PVRejectionLog::kInterval - 0.01);
    limit.report("peer A", "bad", "bad from A");
    EXPECT_EQ(log.count("bad from A"), 1u);
    clock.advance(0.02);
    limit.report("peer A", "bad", "bad from A");
    EXPECT_EQ(log.count("bad from A"), 2u);
    EXPECT_TRUE(log.contains("bad from A (500 more since)"));
    EXPECT_EQ(limit.linesWritten(), 4u);

    for (size_t i = 0; i < 3 * PVRejectionLog::kMaximumPairs; ++i)
        limit.report("sender " + std::to_string(i), "flood", "flood line");
    EXPECT_LE(log.count("flood"), PVRejectionLog::kMaximumPairs + 1);
}

}  // namespace
