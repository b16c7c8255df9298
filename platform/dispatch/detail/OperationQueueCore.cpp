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
        ops_.push_back(std::move(op));
    }
    startReady();
}

void OperationQueueCore::startReady() {
    std::vector<std::shared_ptr<Operation>> toStart;
    Queue q;
    {
        std::lock_guard lk(mutex_);
        if (suspended_) return;
        q = underlying_;
        size_t running = started_.size();
        for (auto& op : ops_) {
            if (started_.count(op.get())) continue;
            // A cancelled operation starts at once (it finishes without running), whatever
            // the limit; the others start in order while there is room.
            bool cancelled = op->isCancelled();
            if (!cancelled && maxConcurrent_ > 0 && running >= size_t(maxConcurrent_)) continue;
            if (!cancelled && !op->isReady()) continue;
            started_.insert(op.get());
            if (!cancelled) ++running;
            toStart.push_back(op);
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
