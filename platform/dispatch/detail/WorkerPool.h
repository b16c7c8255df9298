#pragma once
// The threads behind the global queues. Items wait in one FIFO per priority; an idle thread
// takes the oldest item of the highest priority. A new thread starts whenever an item
// arrives and no thread is idle (up to kMaxThreads), so items that block never starve the
// others. Threads stay for the life of the process.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "platform/dispatch/Priority.h"

namespace dispatch::detail {

class WorkerPool {
public:
    static constexpr int kMaxThreads = 256;
    static WorkerPool& shared();

    // Counts the item as activity from now until it has run.
    void submit(Priority priority, std::function<void()> item);

    int threadCount() const;

private:
    void threadMain();
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> items_[4];
    size_t queued_ = 0;
    int idle_ = 0;
    int threads_ = 0;
};

}  // namespace dispatch::detail
