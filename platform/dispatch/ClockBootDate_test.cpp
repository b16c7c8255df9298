/*
 * Checks that uptime, date() minus bootDate(), follows virtual time. A clock created at 1000 s
 * gives 1000 s of uptime, and advancing a day gives 87400 s with the boot date unchanged. The real
 * boot date returns once the clock is gone.
 */
#include <gtest/gtest.h>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/VirtualClock.h"

namespace {

TEST(ClockBootDateTest, UptimeMovesWithTheClock) {
    const fnd::Date realBoot = dispatch::Clock::bootDate();
    EXPECT_LT(realBoot, fnd::Date::now());
    {
        dispatch::VirtualClock clock(1000.0, fnd::Date::fromUnix(1'700'000'000.0));
        const fnd::Date boot = dispatch::Clock::bootDate();
        EXPECT_DOUBLE_EQ(1000.0, dispatch::Clock::date().secondsSince(boot));
        clock.advance(86400);
        EXPECT_EQ(boot, dispatch::Clock::bootDate());
        EXPECT_DOUBLE_EQ(87400.0, dispatch::Clock::date().secondsSince(boot));
    }
    // The real boot date does not move by more than clock adjustments.
    EXPECT_NEAR(realBoot.sinceReference, dispatch::Clock::bootDate().sinceReference, 1.0);
}

}  // namespace
