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

// A line that does not name its sender gets the sender's name at its end, so a count held
// back says whose it is; a line that names it stays as it is.
TEST(PVRejectionLog, LinesThatDoNotNameTheirSenderEndWithIt) {
    dispatch::VirtualClock clock;
    fnd::LogCapture log;
    PVRejectionLog limit;
    for (int i = 0; i < 6; ++i) limit.report("<Peer noisy>", "too large", "Error: Message dictionary is too large!");
    clock.advance(PVRejectionLog::kInterval);
    limit.report("<Peer noisy>", "too large", "Error: Message dictionary is too large!");
    EXPECT_TRUE(log.contains("Error: Message dictionary is too large! (from <Peer noisy>)"));
    EXPECT_TRUE(log.contains("Error: Message dictionary is too large! (5 more since) (from <Peer noisy>)"));
    limit.report("<Peer named>", "bad", "bad datagram from <Peer named>");
    EXPECT_TRUE(log.contains("bad datagram from <Peer named>"));
    EXPECT_FALSE(log.contains("(from <Peer named>)"));
}

// A limit that lives on across clocks (one of the process's) writes again when the clock
// is set back, rather than holding every line until the old time comes round.
TEST(PVRejectionLog, AClockSetBackStartsTheIntervalsAfresh) {
    PVRejectionLog limit;
    fnd::LogCapture log;
    {
        dispatch::VirtualClock later(5000);
        for (uint64_t i = 0; i < PVRejectionLog::kMaximumLines; ++i)
            limit.report("sender " + std::to_string(i), "bad", "bad line");
    }
    dispatch::VirtualClock earlier(1000);
    limit.report("sender 0", "bad", "bad line");
    limit.report("sender new", "bad", "bad line");
    EXPECT_EQ(limit.linesWritten(), PVRejectionLog::kMaximumLines + 2);
}

}  // namespace
