/*
 * Tests Group as a count of unfinished work. async adds items that count while they run, enter and
 * leave bracket work done elsewhere, notify posts a callback for when the count reaches zero, and
 * wait blocks with an optional time limit. Timing runs on a VirtualClock, so delays pass only when
 * a test advances it.
 */
#include "platform/dispatch/Group.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/dispatch/Semaphore.h"
#include "platform/dispatch/VirtualClock.h"

using namespace dispatch;

namespace {

TEST(Group, NotifiesOnceAfterAllWorkOnSeveralQueues) {
    VirtualClock clock;
    Group g;
    std::atomic<int> done{0};
    int seenAtNotify = -1, notifications = 0;
    auto serial = Queue::serial("test.group.serial");
    for (int i = 0; i < 50; ++i) {
        g.async(serial, [&] { ++done; });
        g.async(Queue::global(Priority::Low), [&] { ++done; });
    }
    g.enter();  // work outside any queue: finishes later in virtual time
    Queue::global().after(2.0, [&] {
        ++done;
        g.leave();
    });
    g.notify(Queue::main(), [&] {
        seenAtNotify = done;
        ++notifications;
    });
    // The 100 queued items finish in the first advance, and only the after(2.0) item keeps the
    // count above zero. So the notify callback has not run at 1.0, runs by 2.0, and sees done = 50
    // + 50 + 1 = 101.
    clock.advance(1.0);
    EXPECT_EQ(notifications, 0);
    clock.advance(1.0);
    EXPECT_EQ(notifications, 1);
    EXPECT_EQ(seenAtNotify, 101);
    EXPECT_EQ(g.count(), 0);

    // Notifying an empty group runs at once, asynchronously.
    bool ran = false;
    g.notify(Queue::main(), [&] { ran = true; });
    EXPECT_FALSE(ran);
    clock.runUntilIdle();
    EXPECT_TRUE(ran);
}

TEST(Group, WaitWithTimeoutOnTheVirtualClock) {
    VirtualClock clock;
    const double t0 = clock.now();
    Group g;
    EXPECT_TRUE(g.wait(0));
    g.enter();
    EXPECT_FALSE(g.wait(1.5));
    EXPECT_NEAR(clock.now() - t0, 1.5, 1e-9);
    // The timed-out wait has already moved the clock to 1.5, so this leave lands at 2.0. The
    // lambda holds a copy of g, and the wait succeeding below shows the copy leaves the same
    // count.
    Queue::global().after(0.5, [g] { g.leave(); });
    EXPECT_TRUE(g.wait(10));
    EXPECT_NEAR(clock.now() - t0, 2.0, 1e-9);
}

TEST(Group, WaitOnAWorkerThreadIsWokenByTheLastLeave) {
    Group g;
    Semaphore done;
    g.enter();
    g.enter();
    Queue::global().async([&] {
        if (g.wait(30)) done.signal();
    });
    g.leave();
    EXPECT_FALSE(done.wait(0));
    g.leave();
    EXPECT_TRUE(done.wait(30));
}

TEST(GroupDeathTest, LeaveWithoutEnterAsserts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(Group().leave(), "left more often than entered");
}

}  // namespace
