#include "platform/dispatch/WorkerThreads.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/dispatch/VirtualClock.h"

using namespace dispatch;

namespace {

// Every case leaves the workers running, whatever it asserted.
class WorkerThreadsTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (WorkerThreads::isHolding()) WorkerThreads::resume();
        clock_.runUntilIdle();
    }
    VirtualClock clock_;
};

TEST_F(WorkerThreadsTest, WorkInFlightFinishesBeforeTheHold) {
    Semaphore go;
    std::atomic<bool> finished{false};
    Queue::serial("test.workers.inflight").async([&] {
        go.wait();
        finished = true;
    });
    Queue::global().after(1.5, [&] { go.signal(); });
    const double start = clock_.now();

    EXPECT_TRUE(WorkerThreads::finishForExit(5));
    EXPECT_TRUE(finished);
    EXPECT_DOUBLE_EQ(clock_.now(), start + 1.5) << "the wait ends when the work does";
    EXPECT_TRUE(WorkerThreads::isHolding());
}

TEST_F(WorkerThreadsTest, WorkThatDoesNotEndIsWaitedForOnlyUntilTheBound) {
    Semaphore never;
    std::atomic<bool> blockedEnded{false};
    Queue::serial("test.workers.stuck").async([&] {
        never.wait();
        blockedEnded = true;
    });
    const double start = clock_.now();

    EXPECT_FALSE(WorkerThreads::finishForExit(2));
    EXPECT_DOUBLE_EQ(clock_.now(), start + 2);

    // Nothing starts while the workers are held: not a new item, not a timer's.
    std::atomic<int> ran{0};
    Queue::serial("test.workers.late").async([&] { ++ran; });
    Queue::global().async([&] { ++ran; });
    Queue::global().after(0.5, [&] { ++ran; });
    clock_.advance(1);
    EXPECT_EQ(ran, 0);

    WorkerThreads::resume();
    clock_.runUntilIdle();
    EXPECT_EQ(ran, 3) << "held items run once the hold ends";
    never.signal();
    clock_.runUntilIdle();
    EXPECT_TRUE(blockedEnded);
}

TEST_F(WorkerThreadsTest, IdleWorkersHoldAtOnce) {
    clock_.runUntilIdle();
    const double start = clock_.now();
    EXPECT_TRUE(WorkerThreads::finishForExit(10));
    EXPECT_DOUBLE_EQ(clock_.now(), start);
}

}  // namespace
