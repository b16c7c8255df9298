/*
 * Checks that currentQueueLabel() names the innermost queue whose work runs on the calling thread,
 * returns to the outer label after a nested sync, and is null outside queue work. A second test
 * shows that sync onto a busy serial queue waits for the running block, then runs on the caller's
 * own thread under that queue's label. Semaphores with 30-second waits keep the threads in order.
 */
#include "platform/dispatch/CurrentQueueLabel.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Semaphore.h"

namespace {

TEST(CurrentQueueLabelTest, NamesTheInnermostQueueWhoseWorkRuns) {
    EXPECT_EQ(dispatch::currentQueueLabel(), nullptr);
    auto outer = dispatch::Queue::serial("test.outer");
    auto inner = dispatch::Queue::serial("test.inner");
    std::string seenOuter, seenInner, seenAfter;
    bool hasSignalStack = false;
    dispatch::Semaphore done(0);
    outer.async([&] {
        seenOuter = dispatch::currentQueueLabel();
        inner.sync([&] { seenInner = dispatch::currentQueueLabel(); });
        seenAfter = dispatch::currentQueueLabel();
        stack_t current{};
        // sigaltstack with a null new stack only reads the current one; a clear SS_DISABLE flag
        // means this worker has an alternate signal stack.
        hasSignalStack = sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE);
        done.signal();
    });
    // The bounded wait makes a hang fail the test instead of blocking it.
    ASSERT_TRUE(done.wait(30.0));
    EXPECT_EQ(seenOuter, "test.outer");
    EXPECT_EQ(seenInner, "test.inner");
    EXPECT_EQ(seenAfter, "test.outer");
    // Every thread dispatch starts has a signal stack of its own for crash handlers.
    EXPECT_TRUE(hasSignalStack);
    EXPECT_EQ(dispatch::currentQueueLabel(), nullptr);
}

}  // namespace

namespace {

TEST(CurrentQueueLabelTest, SyncOntoABusySerialQueueRunsOnTheCallingThreadInItsTurn) {
    auto queue = dispatch::Queue::serial("test.busy");
    dispatch::Semaphore release(0), started(0);
    std::vector<int> order;
    // This block holds the queue until release is signalled, so the later sync has to wait its
    // turn.
    queue.async([&] {
        started.signal();
        release.wait(30.0);
        order.push_back(1);
    });
    // Ensures the queue is busy before the asking thread starts.
    ASSERT_TRUE(started.wait(30.0));
    std::thread::id caller, ranOn;
    std::string label;
    const char* labelAfter = "unset";
    std::thread asker([&] {
        caller = std::this_thread::get_id();
        queue.sync([&] {
            ranOn = std::this_thread::get_id();
            label = dispatch::currentQueueLabel();
            order.push_back(2);
        });
        labelAfter = dispatch::currentQueueLabel();
    });
    // Whether or not the sync has been queued yet, the running block finishes first, which gives
    // the order 1 then 2.
    release.signal();
    asker.join();
    EXPECT_EQ(ranOn, caller);
    EXPECT_EQ(label, "test.busy");
    // The label goes back to null once the sync is over.
    EXPECT_EQ(labelAfter, nullptr) << "the caller runs no queue's work once the sync is over";
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    // The queue runs on afterwards.
    int after = queue.sync([] { return 3; });
    EXPECT_EQ(after, 3);
}

}  // namespace
