/*
 * Tests the reachability checker through its static mapping from flags to status and through live
 * instances. Most tests install Fake, a table of platform functions that counts calls and keeps
 * the registered callback. A test can then push flag values by hand and read the statuses the
 * delegate recorded. The last test uses the default table with a virtual clock instead. Fake's
 * state is static and shared by every test, so a test that uses it calls Fake::reset first.
 */
#include "ruzoduve/utilities/VDUReachabilityChecker.h"

#include <gtest/gtest.h>

#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/Log.h"
#include "platform/net/Reachability.h"
#include "ruzoduve/utilities/VDULogger.h"

namespace {

// Records every status the checker reports, in order, so a test can compare the whole sequence at
// once.
struct Delegate : VDUReachabilityDelegate {
    std::vector<VDUReachabilityStatus> statuses;
    void reachabilityStatusChanged(VDUReachabilityChecker&, VDUReachabilityStatus s) override {
        statuses.push_back(s);
    }
};

// A fake platform: records the calls; the test delivers flags through the saved callback.
struct Fake {
    // The table's second entry saves the callback and info when the checker registers. deliver
    // calls through them, so flags can only be pushed after start.
    static inline VDUReachabilityCallback callback = nullptr;
    static inline void* info = nullptr;
    static inline int creates = 0, schedules = 0, unschedules = 0, releases = 0;
    static void reset() {
        callback = nullptr, info = nullptr, creates = schedules = unschedules = releases = 0;
    }
    // The table is a function-local static, so every call returns the same address. The comparison
    // of reachabilityApi() with Fake::api() relies on this.
    static const VDUReachabilityApi* api() {
        static const VDUReachabilityApi table = {
            [](const char*) -> VDUReachabilityRef { return ++creates, std::make_shared<int>(1); },
            [](const VDUReachabilityRef&, VDUReachabilityCallback c, void* i) {
                return callback = c, info = i, true;
            },
            [](const VDUReachabilityRef&) { return ++schedules, true; },
            [](const VDUReachabilityRef&) { return ++unschedules, true; },
            [](const VDUReachabilityRef&) { ++releases; },
        };
        return &table;
    }
    static void deliver(uint32_t flags) { callback(flags, info); }
};

using namespace net;

// Pins the mapping. Without the reachable bit the result is disconnected (0, or WWAN alone).
// "Connection required" alone means disconnected. With on-traffic or on-demand it counts as
// connected, unless intervention is also required.
TEST(VDUReachabilityChecker, StatusForFlagsTable) {
    struct Case {
        uint32_t flags;
        VDUReachabilityStatus status;
    };
    const Case cases[] = {
        {0, VDUReachabilityDisconnected},
        {ReachabilityReachable, VDUReachabilityConnected},
        {ReachabilityReachable | ReachabilityIsWWAN, VDUReachabilityConnectedCellular},
        {ReachabilityReachable | ReachabilityConnectionRequired, VDUReachabilityDisconnected},
        {ReachabilityReachable | ReachabilityConnectionRequired | ReachabilityConnectionOnTraffic,
         VDUReachabilityConnected},
        {ReachabilityReachable | ReachabilityConnectionRequired | ReachabilityConnectionOnDemand,
         VDUReachabilityConnected},
        {ReachabilityReachable | ReachabilityConnectionRequired | ReachabilityConnectionOnTraffic |
             ReachabilityInterventionRequired,
         VDUReachabilityDisconnected},
        {ReachabilityIsWWAN, VDUReachabilityDisconnected},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VDUReachabilityChecker::statusForFlags(c.flags), c.status) << c.flags;
}

TEST(VDUReachabilityChecker, OneCallPerChangeAndTheTableStaysWhileActive) {
    Fake::reset();
    auto delegate = std::make_shared<Delegate>();
    auto checker = VDUReachabilityChecker::make(delegate, "collector.example");
    ASSERT_NE(checker, nullptr);
    checker->setReachabilityApi(Fake::api());
    ASSERT_TRUE(checker->start());
    EXPECT_TRUE(checker->isActive());
    // Four deliveries give three reports. The direct flag maps to connected, the same as the
    // status before it, so no call is made for it.
    Fake::deliver(ReachabilityReachable);
    Fake::deliver(ReachabilityReachable | ReachabilityIsDirect);  // still connected
    Fake::deliver(0);
    Fake::deliver(ReachabilityReachable | ReachabilityIsWWAN);
    EXPECT_EQ(delegate->statuses,
              (std::vector<VDUReachabilityStatus>{VDUReachabilityConnected, VDUReachabilityDisconnected,
                                                  VDUReachabilityConnectedCellular}));
    {
        fnd::LogCapture capture;
        // Swapping the table while started is refused: the log code is expected, and the fake
        // table stays in place.
        checker->setReachabilityApi(VDUDefaultReachabilityApi());
        VDULoggerWaitForWrites();
        EXPECT_TRUE(capture.contains("I-REA902000"));
        EXPECT_EQ(checker->reachabilityApi(), Fake::api());
    }
    // Stopping resets the status to unknown without a delegate call. It unschedules and releases
    // the platform handle once each.
    checker->stop();
    EXPECT_EQ(checker->reachabilityStatus(), VDUReachabilityUnknown);
    EXPECT_EQ(delegate->statuses.size(), 3u) << "stopping tells nobody";
    EXPECT_EQ(Fake::unschedules, 1);
    EXPECT_EQ(Fake::releases, 1);
    // Once the checker is stopped, the table may be replaced.
    checker->setReachabilityApi(VDUDefaultReachabilityApi());
    EXPECT_EQ(checker->reachabilityApi(), VDUDefaultReachabilityApi());
}

TEST(VDUReachabilityChecker, AnEmptyHostIsRefused) {
    fnd::LogCapture capture;
    // An empty host yields no checker, and both the code and the message are logged.
    EXPECT_EQ(VDUReachabilityChecker::make({}, ""), nullptr);
    VDULoggerWaitForWrites();
    EXPECT_TRUE(capture.contains("I-REA902001"));
    EXPECT_TRUE(capture.contains("Invalid host specified"));
}

TEST(VDUReachabilityChecker, TheFirstReportComesAfterStartOnTheMainLoop) {
    dispatch::VirtualClock clock;
    auto delegate = std::make_shared<Delegate>();
    // Uses the default table against the loopback address, not Fake, so reports arrive through the
    // dispatch queue driven by the clock.
    auto checker = VDUReachabilityChecker::make(delegate, "127.0.0.1");
    ASSERT_TRUE(checker->start());
    // The first report is posted asynchronously rather than sent from start. Nothing is recorded
    // until the clock runs the queued work.
    EXPECT_TRUE(delegate->statuses.empty());
    clock.runUntilIdle();
    EXPECT_EQ(delegate->statuses, std::vector<VDUReachabilityStatus>{VDUReachabilityConnected});
    EXPECT_EQ(checker->reachabilityStatus(), VDUReachabilityConnected);
}

}  // namespace
