/*
 * Tests VirtualClock. It replaces the process clock only while it lives. Timers of every kind fire
 * in deadline order across a virtual hour, taking little real time. advance stops exactly at its
 * target. runUntilIdle follows chains of work between workers and the main queue. Timed Semaphore
 * waits end in virtual time, both on the driving thread and on a worker.
 */
#include "platform/dispatch/VirtualClock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/dispatch/Timer.h"
#include "platform/dispatch/TimerSource.h"

using namespace dispatch;

namespace {

long ms(double seconds) {
    return std::lround(seconds * 1000);
}

TEST(VirtualClock, ReplacesTheClockWhileItLives) {
    EXPECT_FALSE(Clock::isVirtual());
    {
        VirtualClock clock(50.0, fnd::Date::fromUnix(1'600'000'000.0));
        EXPECT_TRUE(Clock::isVirtual());
        EXPECT_EQ(Clock::now(), 50.0);
        EXPECT_EQ(Clock::hostTime(), 50 * Clock::kHostTicksPerSecond);
        clock.advance(2.5);
        EXPECT_EQ(Clock::now(), 52.5);
        EXPECT_EQ(Clock::hostTime(), Clock::secondsToHostTime(52.5));
        EXPECT_DOUBLE_EQ(Clock::hostTimeToSeconds(Clock::hostTime()), 52.5);
        // The date moves with virtual time: the constructor's Unix date plus the 2.5 s advanced.
        EXPECT_DOUBLE_EQ(Clock::date().unixSeconds(), 1'600'000'002.5);
    }
    EXPECT_FALSE(Clock::isVirtual());
    double a = Clock::now(), b = Clock::now();
    EXPECT_LE(a, b);
    // Back on the real clock, host time and now() agree to within a second.
    EXPECT_NEAR(Clock::hostTimeToSeconds(Clock::hostTime()), Clock::now(), 1.0);
}

// Every kind of deadline of the module on one virtual time line.
TEST(VirtualClock, FiresTimersOfEveryKindInDeadlineOrderWithoutSleeping) {
    VirtualClock clock;
    const double t0 = clock.now();
    const double realStart = Clock::realNow();
    std::vector<std::pair<std::string, long>> fired;  // touched on the main thread only
    auto note = [&](std::string what) {
        Queue::main().async([&, what] { fired.emplace_back(what, ms(Clock::now() - t0)); });
    };
    auto serial = Queue::serial("test.vc.serial");

    serial.after(3600.0, [&] { note("after-1h"); });
    Queue::main().after(0.25, [&] { fired.emplace_back("main-after", ms(Clock::now() - t0)); });
    int perform = 0;
    RunLoop::main().performAfter(&perform, "act", 0.5,
                                 [&] { fired.emplace_back("perform", ms(Clock::now() - t0)); });
    auto oneShot =
        Timer::schedule(0.75, false, [&](Timer&) { fired.emplace_back("timer", ms(Clock::now() - t0)); });
    TimerSource source(serial);
    int ticks = 0;
    source.setHandler([&] {
        // The handler runs on every tick but notes only the first three, so expected stays short
        // while ticks counts them all.
        if (++ticks <= 3) note("source");
    });
    source.schedule(0.1, 1.0);
    source.start();

    clock.advance(3600.0);
    source.cancel();

    // The source's fires at 0.1, 1.1 and 2.1 s interleave by time with the other deadlines. Notes
    // posted through the main queue keep that order because each step settles before the next.
    std::vector<std::pair<std::string, long>> expected = {
        {"source", 100},  {"main-after", 250}, {"perform", 500},        {"timer", 750},
        {"source", 1100}, {"source", 2100},    {"after-1h", 3'600'000},
    };
    EXPECT_EQ(fired, expected);
    // Deadlines at 0.1 + k s for k = 0 to 3599 fall within the hour, giving 3600 ticks. Each is
    // its own step, so none is merged.
    EXPECT_EQ(ticks, 3600);  // every tick of the hour, none merged or lost
    EXPECT_LT(Clock::realNow() - realStart, 60.0) << "an hour of virtual time must not take real time";
    EXPECT_FALSE(oneShot->isValid());
}

TEST(VirtualClock, AdvanceStopsAtTheTarget) {
    VirtualClock clock;
    const double t0 = clock.now();
    bool fired = false;
    Queue::main().after(1.0, [&] { fired = true; });
    clock.advance(0.999);
    EXPECT_FALSE(fired);
    EXPECT_EQ(ms(clock.now() - t0), 999);
    // Stopping at 0.999 leaves the 1.0 s deadline pending, so nextDeadline still reports it.
    EXPECT_EQ(ms(clock.nextDeadline() - t0), 1000);
    clock.advance(0.001);
    EXPECT_TRUE(fired);
    EXPECT_EQ(clock.nextDeadline(), kForever);
}

TEST(VirtualClock, RunUntilIdleWaitsForWorkersAndTheWorkTheyPost) {
    VirtualClock clock;
    auto q = Queue::serial("test.vc.idle");
    std::atomic<int> stage{0};
    q.async([&] {
        Queue::global(Priority::Low).async([&] {
            stage = 1;
            Queue::main().async([&] {
                stage = 2;
                q.async([&] { stage = 3; });
            });
        });
    });
    clock.runUntilIdle();
    // Stage 3 passes through the serial queue, a global worker, the main queue and the serial
    // queue again. One call covers them all because settle loops until none has work.
    EXPECT_EQ(stage, 3);
}

TEST(VirtualClock, TimedWaitOnTheDrivingThreadMovesTimeInsteadOfSleeping) {
    VirtualClock clock;
    const double t0 = clock.now();
    const double realStart = Clock::realNow();
    Semaphore never;
    // never is never signalled, so the wait moves virtual time exactly 30 s forward and fails.
    EXPECT_FALSE(never.wait(30.0));
    EXPECT_EQ(ms(clock.now() - t0), 30'000);

    // A signal that arrives, in virtual time, before the deadline ends the wait then.
    Semaphore later;
    auto q = Queue::serial("test.vc.wait");
    // The signal is set from the queue 0.4 s into the wait, so the wait ends at 30.4 s, long
    // before its 5 s timeout.
    q.async([&] { q.after(0.4, [&] { later.signal(); }); });
    EXPECT_TRUE(later.wait(5.0));
    EXPECT_EQ(ms(clock.now() - t0), 30'400);
    EXPECT_LT(Clock::realNow() - realStart, 20.0);
}

TEST(VirtualClock, TimedWaitOnAWorkerEndsWhenVirtualTimePassesItsDeadline) {
    VirtualClock clock;
    auto q = Queue::serial("test.vc.workerwait");
    Semaphore sem;
    std::atomic<int> result{-1};
    q.async([&] { result = sem.wait(1.0) ? 1 : 0; });
    clock.advance(0.5);
    EXPECT_EQ(result, -1);  // still waiting, and runUntilIdle did not hang on it
    // 0.5 + 0.6 = 1.1 s passes the 1.0 s timeout, so the worker's wait fails.
    clock.advance(0.6);
    EXPECT_EQ(result, 0);
}

}  // namespace
