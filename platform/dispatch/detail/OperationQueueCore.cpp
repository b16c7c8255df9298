#include "platform/dispatch/detail/OperationQueueCore.h"

#include <algorithm>

#include "platform/dispatch/detail/Waiter.h"
#include "platform/foundation/Assert.h"

namespace dispatch::detail {

void OperationQueueCore::add(std::shared_ptr<Operation> op) {
    LK_ASSERT(op != nullptr, "Adding a null operation.");
    {
        std::lock_guard ol(op->mutex_);
        LK_ASSERT(op->queue_.expired() && !op->isExecuting() && !op->isFinished(),
                  "An operation can be added to one queue once, before it runs.");
        op->queue_ = weak_from_this();
    }
    {
        std::lock_guard lk(mutex_);
        ops_.push_back(op);
        waiting_.push_back(op);
        // Checked after the push: a cancel racing with it either is seen here or finds the
        // operation waiting when it tells the queue.
        if (op->isCancelled()) cancelledWaiting_ = true;
    }
    startReady();
}

void OperationQueueCore::operationCancelled() {
    {
        std::lock_guard lk(mutex_);
        cancelledWaiting_ = true;
    }
    startReady();
}

// Starts waiting operations in order while there is room. Once the limit is reached the
// scan stops (so adding to a long backlog costs the same as adding to an empty queue),
// unless a waiting operation was cancelled: those start at once, whatever the limit.
void OperationQueueCore::startReady() {
    std::vector<std::shared_ptr<Operation>> toStart;
    Queue q;
    {
        std::lock_guard lk(mutex_);
        if (suspended_) return;
        q = underlying_;
        const bool lookPastLimit = cancelledWaiting_;
        cancelledWaiting_ = false;
        size_t running = started_.size();
        for (auto it = waiting_.begin(); it != waiting_.end();) {
            auto& op = *it;
            const bool cancelled = op->isCancelled();
            if (!cancelled && maxConcurrent_ > 0 && running >= size_t(maxConcurrent_)) {
                if (!lookPastLimit) break;
                ++it;
                continue;
            }
            if (!cancelled && !op->isReady()) {
                ++it;
                continue;
            }
            started_.insert(op.get());
            if (!cancelled) ++running;
            toStart.push_back(std::move(op));
            it = waiting_.erase(it);
        }
    }
    auto self = shared_from_this();
    for (auto& op : toStart) q.async([self, op] { op->start(); });
}

void OperationQueueCore::finished(Operation* op) {
    std::shared_ptr<Operation> keep;
    {
        std::lock_guard lk(mutex_);
        auto it = std::find_if(ops_.begin(), ops_.end(), [&](auto& p) { return p.get() == op; });
        if (it == ops_.end()) return;
        keep = std::move(*it);
        ops_.erase(it);
        if (!started_.count(op)) {
            // Finished without being started by this queue (started by hand).
            auto w = std::find_if(waiting_.begin(), waiting_.end(), [&](auto& p) { return p.get() == op; });
            if (w != waiting_.end()) waiting_.erase(w);
        }
        started_.erase(op);
        if (ops_.empty()) {
            for (auto* w : waiters_) w->wake();
            waiters_.clear();
        }
    }
    startReady();
}

std::vector<std::shared_ptr<Operation>> OperationQueueCore::operations() const {
    std::lock_guard lk(mutex_);
    return {ops_.begin(), ops_.end()};
}

size_t OperationQueueCore::count() const {
    std::lock_guard lk(mutex_);
    return ops_.size();
}

void OperationQueueCore::waitUntilEmpty() {
    std::unique_lock lk(mutex_);
    while (!ops_.empty()) {
        Waiter w;
        waiters_.push_back(&w);
        w.wait(lk, kForever);
        waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), &w), waiters_.end());
    }
}

int OperationQueueCore::maxConcurrent() const {
    std::lock_guard lk(mutex_);
    return maxConcurrent_;
}

void OperationQueueCore::setMaxConcurrent(int n) {
    {
        std::lock_guard lk(mutex_);
        maxConcurrent_ = n;
    }
    startReady();
}

bool OperationQueueCore::suspended() const {
    std::lock_guard lk(mutex_);
    return suspended_;
}

void OperationQueueCore::setSuspended(bool s) {
    {
        std::lock_guard lk(mutex_);
        suspended_ = s;
    }
    if (!s) startReady();
}

Queue OperationQueueCore::underlying() const {
    std::lock_guard lk(mutex_);
    return underlying_;
}

void OperationQueueCore::setUnderlying(Queue q) {
    std::lock_guard lk(mutex_);
    underlying_ = std::move(q);
}

}  // namespace dispatch::detail
