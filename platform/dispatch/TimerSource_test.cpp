/*
 * Tests TimerSource under the virtual clock: the drift-free repeat grid with an overdue first
 * fire, one-shot firing and re-arming, merging of fires while the queue is suspended, the cancel
 * handler, and a timer that outlives its handles.
 */
#include "platform/dispatch/TimerSource.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "platform/dispatch/VirtualClock.h"

using namespace dispatch;

namespace {

long elapsedMs(double s) {
    return std::lround(s * 1000);
}

TEST(TimerSource, RepeatsFromItsStartWithoutDrift) {
    VirtualClock clock;
    const double t0 = clock.now();
    auto q = Queue::serial("test.ts");
    std::vector<long> fires;
    TimerSource t(q);
    t.setHandler([&] { fires.push_back(elapsedMs(Clock::now() - t0)); });
    t.schedule(0.5, 0.3, 0.05);
    EXPECT_EQ(t.leeway(), 0.05);
    clock.advance(1.0);
    EXPECT_TRUE(fires.empty()) << "not started yet";
    t.start();  // armed now, with the schedule set at t0: its first fire is overdue
    // Armed at 1.0 with base 0.5 and 0 ticks, the first fire is overdue, at 1000 ms. onDeadline
    // then skips to tick 2, at 1100, then 1400. 1700 lies past 1.5 s.
    clock.advance(0.5);
    // At once for the overdue fire, then on the grid 0.5 + k*0.3 (the missed ticks skipped).
    EXPECT_EQ(fires, (std::vector<long>{1000, 1100, 1400}));
    t.cancel();
    clock.advance(5);
    EXPECT_EQ(fires.size(), 3u);
    EXPECT_TRUE(t.isCancelled());
}

TEST(TimerSource, OneShotFiresOnceAndCanBeRearmed) {
    VirtualClock clock;
    const double t0 = clock.now();
    std::vector<long> fires;
    TimerSource t(Queue::main());
    t.setHandler([&] { fires.push_back(elapsedMs(Clock::now() - t0)); });
    t.schedule(0.2);
    t.start();
    EXPECT_EQ(elapsedMs(t.nextFire() - t0), 200);
    clock.advance(1);
    EXPECT_EQ(fires, std::vector<long>{200});
    EXPECT_FALSE(t.isStarted());
    EXPECT_EQ(t.nextFire(), kForever);
    t.schedule(0.1);
    t.start();
    t.schedule(0.4);  // re-arming replaces the pending fire
    clock.advance(1);
    // schedule(0.4) at t0 + 1.0 sets base to 1.4 s. Because the timer is started, it also cancels
    // the entry armed for 1.1 s, so only 1400 is added.
    EXPECT_EQ(fires, (std::vector<long>{200, 1400}));
}

TEST(TimerSource, MergesFiresWhileTheQueueIsHeldUpAndRunsTheCancelHandler) {
    VirtualClock clock;
    auto q = Queue::serial("test.ts.merge");
    int runs = 0;
    unsigned long missed = 0;
    bool cancelled = false;
    TimerSource t(q);
    t.setHandler([&] {
        ++runs;
        missed = t.missedFires();
    });
    t.setCancelHandler([&] { cancelled = true; });
    t.schedule(0.1, 0.1);
    t.start();
    q.suspend();
    clock.advance(0.55);  // five fires while the queue cannot run
    q.resume();
    clock.runUntilIdle();
    EXPECT_EQ(runs, 1);
    // Fires at 0.1 to 0.5 s all fall due while suspended. The first posts a run, and the other
    // four only raise merged, which that one run reads.
    EXPECT_EQ(missed, 4u);
    t.cancel();
    clock.advance(1);
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(cancelled);
}

TEST(TimerSource, KeepsRunningWithoutHandlesUntilCancelled) {
    VirtualClock clock;
    int runs = 0;
    {
        TimerSource t(Queue::main());
        t.setHandler([&] { ++runs; });
        t.schedule(0.1, 0.1);
        t.start();
    }
    clock.advance(0.35);
    // Fires at 0.1, 0.2 and 0.3 s fall within 0.35 s, although t went out of scope before any of
    // them.
    EXPECT_EQ(runs, 3);
}

}  // namespace
