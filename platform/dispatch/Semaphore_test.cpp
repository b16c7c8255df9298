/*
 * Tests Semaphore three ways: unit counting with zero-timeout polls, timed waits on a worker queue
 * under the virtual clock for a table of signal times and timeouts, and the order in which waiters
 * are woken.
 */
#include "platform/dispatch/Semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <vector>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/VirtualClock.h"

using namespace dispatch;

namespace {

TEST(Semaphore, CountsUnits) {
    Semaphore s(2);
    EXPECT_TRUE(s.wait(0));
    EXPECT_TRUE(s.wait(0));
    EXPECT_FALSE(s.wait(0));
    EXPECT_FALSE(s.signal());  // nobody waiting: the unit is kept
    EXPECT_EQ(s.value(), 1);
    EXPECT_TRUE(s.wait());
}

struct TimeoutCase {
    double signalAt;  // virtual seconds after the wait began; < 0: never
    double timeout;
    bool expect;
};

TEST(Semaphore, TimedWaitOnTheVirtualClock) {
    // Case {1.5, 1.0, false}: the wait times out at 1.0. The signal at 1.5 then finds no waiter
    // and raises the count to 1, which is checked below.
    const std::vector<TimeoutCase> cases = {
        {0.2, 1.0, true}, {-1, 1.0, false}, {1.5, 1.0, false}, {0.0, 0.5, true}, {-1, kForever, false},
    };
    for (const auto& c : cases) {
        VirtualClock clock;
        Semaphore sem;
        auto waiter = Queue::serial("test.sem.waiter");
        std::atomic<int> result{-1};
        waiter.async([&] { result = sem.wait(c.timeout) ? 1 : 0; });
        if (c.signalAt >= 0) Queue::global().after(c.signalAt, [&] { sem.signal(); });
        // Ten virtual seconds pass every finite timeout and every signal time in the table.
        clock.advance(10.0);
        if (std::isfinite(c.timeout)) {
            EXPECT_EQ(result, c.expect ? 1 : 0) << "signal at " << c.signalAt << ", timeout " << c.timeout;
        } else {
            // With no signal and an infinite timeout the worker is still blocked after advance.
            // The signal below is what ends its wait.
            EXPECT_EQ(result, -1);
            sem.signal();
            clock.runUntilIdle();
            EXPECT_EQ(result, 1);
        }
        // A unit given after a timeout stays for the next waiter.
        if (c.signalAt > c.timeout) {
            EXPECT_EQ(sem.value(), 1);
        }
    }
}

TEST(Semaphore, WakesWaitersInTheOrderTheyCame) {
    VirtualClock clock;
    Semaphore sem;
    std::vector<int> order;  // on `log`
    auto log = Queue::serial("test.sem.log");
    for (int i = 0; i < 4; ++i) {
        // One waiter at a time so that the order of arrival is known.
        Queue::serial("test.sem.w" + std::to_string(i)).async([&, i] {
            sem.wait();
            log.async([&, i] { order.push_back(i); });
        });
        clock.runUntilIdle();
    }
    for (int i = 0; i < 4; ++i) {
        // signal returns after the first successful wake, so each pass releases one waiter, and
        // order grows by one index per pass.
        EXPECT_TRUE(sem.signal());
        clock.runUntilIdle();
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

}  // namespace
