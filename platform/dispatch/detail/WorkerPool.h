#pragma once
// The threads behind the global queues. Items wait in one FIFO per priority; an idle thread
// takes the oldest item of the highest priority. A new thread starts whenever an item
// arrives and no thread is idle (up to kMaxThreads), so items that block never starve the
// others. Threads stay for the life of the process.
//
// Before the process exits, finishAndHold() lets the work in flight end (for a bounded time)
// and then holds every later item instead of running it, so nothing starts on a worker
// while exit handlers run.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch/Priority.h"

namespace dispatch::detail {

class Waiter;

class WorkerPool {
public:
    static constexpr int kMaxThreads = 256;
    static WorkerPool& shared();

    // Counts the item as activity from now until it has run.
    void submit(Priority priority, std::function<void()> item);

    int threadCount() const;

    // Waits until no item is queued or running, at most `timeout` seconds on the clock, then
    // holds: items submitted from then on wait unrun. True when the pool was idle. Never call
    // it from a worker item (its own item would keep the pool busy).
    bool finishAndHold(double timeout);
    // Ends the hold: the held items run.
    void release();
    bool isHolding() const;
    // The labels of the queues whose work the threads are running now, the innermost one
    // of each thread.
    std::vector<std::string> runningLabels() const;

private:
    void threadMain();
    bool idleLocked() const { return queued_ == 0 && idle_ == threads_; }
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> items_[4];
    size_t queued_ = 0;
    int idle_ = 0;
    int threads_ = 0;
    bool holding_ = false;
    std::deque<std::pair<Priority, std::function<void()>>> held_;
    std::vector<std::shared_ptr<Waiter>> idleWaiters_;  // finishAndHold() callers
    // Each thread's label slot (threads never end, so their slots stay valid) and whether
    // it runs an item.
    struct Slot {
        const char* const* label;
        bool busy;
    };
    std::vector<Slot> slots_;
};

}  // namespace dispatch::detail
