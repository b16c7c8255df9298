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

// 500 peers that come and go, each refused every 0.2 s under a name never seen before:
// the log writes at most its share of lines per interval, and says how many it held back.
TEST(PVRejectionLog, ChurningPeersStayWithinTheLinesOfAnInterval) {
    dispatch::VirtualClock clock;
    fnd::LogCapture log;
    PVRejectionLog limit;
    uint64_t refusals = 0;
    for (int tick = 0; tick < 300; ++tick) {  // one minute
        for (int peer = 0; peer < 500; ++peer) {
            limit.report("peer " + std::to_string(tick) + "." + std::to_string(peer), "bad", "bad line");
            ++refusals;
        }
        clock.advance(0.2);
    }
    const uint64_t perMinute = limit.linesWritten();
    EXPECT_LE(perMinute, 6 * PVRejectionLog::kMaximumLines + PVRejectionLog::kMaximumLines);
    EXPECT_GE(perMinute, 6 * PVRejectionLog::kMaximumLines - 1);
    EXPECT_TRUE(log.contains("more lines held back)"));
    EXPECT_EQ(refusals, 150000u);
}

}  // namespace
