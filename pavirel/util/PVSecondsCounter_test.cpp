/*
 * Tests PVSecondsCounter against a VirtualClock that drives the main run loop's timers: it counts
 * 0.1 s firings, a destroyed counter's timer stops, and concurrent first calls get one default
 * counter.
 */
#include "pavirel/util/PVSecondsCounter.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/VirtualClock.h"

namespace {

TEST(PVSecondsCounter, CountsTimerFiringsOnItsLoop) {
    dispatch::VirtualClock clock;
    PVSecondsCounter counter(dispatch::RunLoop::main());
    EXPECT_EQ(counter.time(), 0.0);
    clock.advance(0.05);
    EXPECT_EQ(counter.time(), 0.0);
    // 0.11 s in total passes the first firing at 0.1 s. Later, 1.11 s gives 11 firings, or 1.1.
    // The tolerances allow for repeated addition of 0.1 not being exact.
    clock.advance(0.06);
    EXPECT_NEAR(counter.time(), 0.1, 1e-12);
    clock.advance(1.0);
    EXPECT_NEAR(counter.time(), 1.1, 1e-9);
}

TEST(PVSecondsCounter, DestroyedCounterStopsItsTimer) {
    dispatch::VirtualClock clock;
    {
        PVSecondsCounter counter(dispatch::RunLoop::main());
        clock.advance(0.3);
    }
    // The destructor invalidated the timer, so these firings never call into the freed counter.
    clock.advance(0.3);  // no firing reaches the destroyed counter (ASan would see it)
}

TEST(PVSecondsCounter, DefaultCounterIsMadeOnce) {
    std::vector<std::thread> threads;
    std::vector<PVSecondsCounter*> seen(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&seen, i] { seen[size_t(i)] = &PVSecondsCounter::defaultCounter(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::set<PVSecondsCounter*>(seen.begin(), seen.end()).size(), 1u);
    EXPECT_EQ(seen[0], &PVSecondsCounter::defaultCounter());
    EXPECT_GE(PVSecondsCounter::seconds(), 0.0);
}

}  // namespace
