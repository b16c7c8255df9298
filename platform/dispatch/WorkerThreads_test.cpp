#include "platform/dispatch/WorkerThreads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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
    Queue inner = Queue::serial("test.workers.stuck.inner");
    Queue::serial("test.workers.stuck").async([&, inner] {
        inner.sync([&] { never.wait(); });
        blockedEnded = true;
    });
    const double start = clock_.now();

    EXPECT_FALSE(WorkerThreads::finishForExit(2));
    EXPECT_DOUBLE_EQ(clock_.now(), start + 2);
    // What holds the exit is named by its queue, the innermost one where work of one queue
    // runs another's.
    EXPECT_EQ(WorkerThreads::runningWork(), std::vector<std::string>{"test.workers.stuck.inner"});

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
    EXPECT_TRUE(WorkerThreads::runningWork().empty());
}

// The running work is named while queues come and go on the workers: a label read is
// never of a queue already destroyed (AddressSanitizer would see it).
TEST_F(WorkerThreadsTest, NamingTheRunningWorkIsSafeWhileQueuesEnd) {
    std::atomic<bool> done{false};
    std::thread churn([&] {
        for (int i = 0; i < 2000; ++i) {
            auto ran = std::make_shared<Semaphore>();
            Queue::serial("test.workers.churn." + std::to_string(i)).async([ran] { ran->signal(); });
            ran->wait();
        }
        done = true;
    });
    while (!done)
        for (const std::string& label : WorkerThreads::runningWork()) EXPECT_FALSE(label.empty());
    churn.join();
    clock_.runUntilIdle();
}

}  // namespace
