/*
 * Tests OperationQueue scheduling. Gated BlockOperations record their id and then block on a
 * shared Semaphore, so a test can see which operations hold a slot and free them one signal at a
 * time. The tests cover the limit and start order, suspension, cancelling waiting and running
 * operations, asynchronous operations that keep their slot until finish(), dependencies, the main
 * operation queue, and waitUntilFinished.
 */
#include "platform/dispatch/OperationQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "platform/dispatch/BlockOperation.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/dispatch/VirtualClock.h"

using namespace dispatch;

namespace {

class OperationQueueTest : public ::testing::Test {
  protected:
    VirtualClock clock;
    std::mutex mutex;
    std::vector<int> started;  // under mutex
    std::vector<int> startedNow() {
        std::lock_guard lk(mutex);
        return started;
    }
    // Operations started together record themselves in their own order.
    std::vector<int> startedSet() {
        auto s = startedNow();
        std::sort(s.begin(), s.end());
        return s;
    }
    // An operation that notes its start and then blocks until `release` is signalled.
    std::shared_ptr<Operation> gated(int id, Semaphore release) {
        // release is captured by copy. The tests signal their own Semaphore to free these
        // operations, so they rely on copies sharing one count.
        return BlockOperation::make([this, id, release] {
            {
                std::lock_guard lk(mutex);
                started.push_back(id);
            }
            release.wait();
        });
    }
};

TEST_F(OperationQueueTest, NeverRunsMoreThanTheLimitAndStartsInOrder) {
    OperationQueue q("test.opq", 2);
    Semaphore release;
    for (int i = 0; i < 6; ++i) q.addOperation(gated(i, release));
    clock.runUntilIdle();  // blocked operations count as idle
    EXPECT_EQ(startedSet(), (std::vector<int>{0, 1}));
    EXPECT_EQ(q.operationCount(), 6u);
    // One signal frees one blocked operation, and its slot goes to 2, next in order, so three ids
    // have started.
    release.signal();
    clock.runUntilIdle();
    EXPECT_EQ(startedSet(), (std::vector<int>{0, 1, 2}));
    // Two operations are still blocked, so a limit of 4 leaves two free slots: 3 and 4 start, and
    // 5 waits.
    q.setMaxConcurrentOperationCount(4);
    clock.runUntilIdle();
    // 3 and 4 start together (their recording order is theirs); 5 still waits for a slot.
    EXPECT_EQ(startedSet(), (std::vector<int>{0, 1, 2, 3, 4}));
    // Four operations are blocked and 5 has yet to run, so five signals let all six finish. 5
    // starts only once a slot frees, which makes it last.
    for (int i = 0; i < 5; ++i) release.signal();
    q.waitUntilAllOperationsAreFinished();
    EXPECT_EQ(startedNow().size(), 6u);
    EXPECT_EQ(startedNow().back(), 5);
    EXPECT_EQ(q.operationCount(), 0u);
}

TEST_F(OperationQueueTest, OneAtATimeKeepsFifoOrder) {
    OperationQueue q("test.opq.serial", 1);
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    for (int i = 0; i < 50; ++i) {
        q.addOperation([&, i] {
            if (inside.fetch_add(1) != 0) overlapped = true;
            {
                std::lock_guard lk(mutex);
                started.push_back(i);
            }
            inside.fetch_sub(1);
        });
    }
    q.waitUntilAllOperationsAreFinished();
    EXPECT_FALSE(overlapped);
    std::vector<int> expect(50);
    for (int i = 0; i < 50; ++i) expect[i] = i;
    EXPECT_EQ(startedNow(), expect);
}

TEST_F(OperationQueueTest, SuspendedQueueStartsNothingUntilResumed) {
    OperationQueue q("test.opq.suspended", 1, true);
    int ran = 0;
    q.addOperation([&] { ++ran; });
    q.addOperation([&] { ++ran; });
    clock.runUntilIdle();
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(q.operationCount(), 2u);
    q.setSuspended(false);
    clock.runUntilIdle();
    EXPECT_EQ(ran, 2);
}

TEST_F(OperationQueueTest, CancelledOperationsFinishWithoutRunningAndCallTheirCompletion) {
    OperationQueue q("test.opq.cancel", 1);
    Semaphore release;
    auto first = gated(0, release);
    std::atomic<int> completions{0};
    first->setCompletion([&] { ++completions; });
    q.addOperation(first);
    std::vector<std::shared_ptr<Operation>> rest;
    for (int i = 1; i < 4; ++i) {
        rest.push_back(gated(i, release));
        rest.back()->setCompletion([&] { ++completions; });
        q.addOperation(rest.back());
    }
    clock.runUntilIdle();
    // first is executing and blocked, and the other three wait behind it. The waiting ones finish
    // without main(), and their completions are posted to the global queue, which the next
    // runUntilIdle drains.
    q.cancelAllOperations();
    clock.runUntilIdle();
    // The waiting ones are gone at once, though the running one still holds the only slot.
    EXPECT_EQ(q.operationCount(), 1u);
    for (auto& op : rest) {
        EXPECT_TRUE(op->isCancelled());
        EXPECT_TRUE(op->isFinished());
    }
    EXPECT_EQ(completions, 3);
    EXPECT_TRUE(first->isCancelled());
    EXPECT_TRUE(first->isExecuting());  // cancel only asks
    release.signal();
    q.waitUntilAllOperationsAreFinished();
    EXPECT_EQ(startedNow(), std::vector<int>{0});
    // Once released, first runs to the end of main(). Its completion is posted when it finishes,
    // so one more drain is needed to reach 4.
    clock.runUntilIdle();
    EXPECT_EQ(completions, 4);
}

// Behind a full queue, the ones cancelled before they were added or while the queue was
// suspended finish at once too; the others keep waiting their turn, in order.
TEST_F(OperationQueueTest, CancelledOperationsBehindTheLimitFinishAtOnceWhenEverCancelled) {
    OperationQueue q("test.opq.cancel-behind", 1);
    Semaphore release;
    q.addOperation(gated(0, release));
    clock.runUntilIdle();
    auto waiting = gated(1, release);
    q.addOperation(waiting);
    auto cancelledFirst = gated(2, release);
    // Cancelled before it is added, so the queue finishes it at once, though 0 holds the only slot
    // and 1 is ahead of it.
    cancelledFirst->cancel();
    q.addOperation(cancelledFirst);
    clock.runUntilIdle();
    EXPECT_TRUE(cancelledFirst->isFinished());
    q.setSuspended(true);
    auto cancelledSuspended = gated(3, release);
    q.addOperation(cancelledSuspended);
    // Cancelled after being added to a suspended queue: it finishes only once the queue resumes.
    cancelledSuspended->cancel();
    clock.runUntilIdle();
    EXPECT_FALSE(cancelledSuspended->isFinished()) << "a suspended queue starts nothing";
    q.setSuspended(false);
    clock.runUntilIdle();
    EXPECT_TRUE(cancelledSuspended->isFinished());
    EXPECT_FALSE(waiting->isExecuting() || waiting->isFinished());
    // One signal frees 0 and the other frees 1, which starts in 0's slot. 2 and 3 never run
    // main().
    release.signal();
    release.signal();
    q.waitUntilAllOperationsAreFinished();
    EXPECT_EQ(startedNow(), (std::vector<int>{0, 1}));
}

// Finishes one virtual second after it starts, like an upload waiting for its response.
class SlowAsyncOperation : public Operation {
  public:
    bool isAsynchronous() const override { return true; }
    void main() override {
        // The captured shared_ptr keeps the operation alive until the delayed finish.
        // shared_from_this works here because tests create it with make_shared.
        auto self = std::static_pointer_cast<SlowAsyncOperation>(shared_from_this());
        Queue::global().after(1.0, [self] { self->finish(); });
    }
};

TEST_F(OperationQueueTest, AsynchronousOperationHoldsItsSlotUntilItFinishes) {
    OperationQueue q("test.opq.async", 1);
    auto slow = std::make_shared<SlowAsyncOperation>();
    bool secondRan = false;
    q.addOperation(slow);
    q.addOperation([&] { secondRan = true; });
    // At 0.9 the one-second operation is still executing and holds the only slot, so the block
    // behind it has not run.
    clock.advance(0.9);
    EXPECT_TRUE(slow->isExecuting());
    EXPECT_FALSE(secondRan);
    EXPECT_EQ(q.operationCount(), 2u);
    clock.advance(0.1);
    EXPECT_TRUE(slow->isFinished());
    EXPECT_TRUE(secondRan);
    EXPECT_EQ(q.operationCount(), 0u);
}

TEST_F(OperationQueueTest, DependenciesGoFirst) {
    OperationQueue q("test.opq.deps", 4);
    auto note = [&](int id) {
        return BlockOperation::make([this, id] {
            std::lock_guard lk(mutex);
            started.push_back(id);
        });
    };
    auto a = note(1), b = note(2), c = note(3);
    c->addDependency(b);
    b->addDependency(a);
    // Added in reverse order, so dependencies and not add order decide the start. With a limit of
    // 4 all three are queued, but at first only a is ready.
    q.addOperation(c);
    q.addOperation(b);
    q.addOperation(a);
    q.waitUntilAllOperationsAreFinished();
    EXPECT_EQ(startedNow(), (std::vector<int>{1, 2, 3}));
}

TEST_F(OperationQueueTest, MainOperationQueueRunsOnTheMainQueue) {
    bool onMain = false;
    auto op = OperationQueue::main().addOperation([&] { onMain = Queue::main().isCurrent(); });
    clock.runUntilIdle();
    EXPECT_TRUE(op->isFinished());
    EXPECT_TRUE(onMain);
}

TEST_F(OperationQueueTest, WaitUntilFinishedOnOneOperation) {
    OperationQueue q("test.opq.wait");
    auto slow = std::make_shared<SlowAsyncOperation>();
    q.addOperation(slow);
    slow->waitUntilFinished();  // the driving thread moves time on while it waits
    EXPECT_TRUE(slow->isFinished());
}

}  // namespace
