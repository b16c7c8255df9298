#include "platform/dispatch/detail/WorkerPool.h"
#include "platform/dispatch/detail/ThreadSignalStack.h"

#include <pthread.h>

#include <new>
#include <string>
#include <thread>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/CurrentQueueLabel.h"
#include "platform/dispatch/Thread.h"
#include "platform/dispatch/detail/Activity.h"
#include "platform/dispatch/detail/Waiter.h"

namespace dispatch::detail {

WorkerPool& WorkerPool::shared() {
    static WorkerPool* p = [] {
        auto* pool = new WorkerPool;  // never destroyed: its threads run until exit
        // A forked child has none of the parent's threads: it starts its own on demand, and
        // the work the parent's threads were running is no longer anybody's.
        pthread_atfork([] { shared().mutex_.lock(); }, [] { shared().mutex_.unlock(); },
                       [] {
                           WorkerPool& w = shared();
                           w.threads_ = 0;
                           w.idle_ = 0;
                           w.slots_.clear();
                           // The inherited condition variable still counts the parent's
                           // waiters, which could swallow the child's notifications.
                           new (&w.cv_) std::condition_variable();
                           Activity::get().resetAfterFork(long(w.queued_));
                           w.mutex_.unlock();
                       });
        return pool;
    }();
    return *p;
}

int WorkerPool::threadCount() const {
    std::lock_guard lk(mutex_);
    return threads_;
}

void WorkerPool::submit(Priority priority, std::function<void()> item) {
    bool spawn = false;
    {
        std::lock_guard lk(mutex_);
        if (holding_) {
            // Kept, not counted as activity: it may never run.
            held_.emplace_back(priority, std::move(item));
            return;
        }
        Activity::get().inc();
        items_[int(priority)].push_back(std::move(item));
        ++queued_;
        if (size_t(idle_) < queued_ && threads_ < kMaxThreads) {
            ++threads_;
            ++idle_;  // the new thread counts as idle from now on: it will take an item
            spawn = true;
        }
    }
    if (spawn) {
        std::thread([this] { threadMain(); }).detach();
    } else {
        cv_.notify_one();
    }
}

void WorkerPool::threadMain() {
    installThreadSignalStack();
    static std::atomic<int> counter{0};
    setCurrentThreadName(("lk.dispatch." + std::to_string(counter++)).c_str());
    std::unique_lock lk(mutex_);
    const size_t slot = slots_.size();
    slots_.push_back({currentQueueLabelSlot(), false});
    for (;;) {
        cv_.wait(lk, [&] { return queued_ > 0; });
        --idle_;
        slots_[slot].busy = true;
        std::function<void()> item;
        for (auto& q : items_) {
            if (!q.empty()) {
                item = std::move(q.front());
                q.pop_front();
                break;
            }
        }
        --queued_;
        lk.unlock();
        Activity::inPoolItem() = true;
        ++Activity::contribution();
        item();
        item = nullptr;  // captured state goes before the item counts as done
        --Activity::contribution();
        Activity::inPoolItem() = false;
        lk.lock();
        ++idle_;
        slots_[slot].busy = false;
        // Whoever waits for an idle pool hears of it before the item stops counting as
        // activity: a virtual clock would otherwise see the process settled first.
        if (idleLocked()) {
            for (auto& w : idleWaiters_) w->wake();
        }
        lk.unlock();
        Activity::get().dec();
        lk.lock();
    }
}

bool WorkerPool::finishAndHold(double timeout) {
    const double deadline = Clock::now() + timeout;
    std::unique_lock lk(mutex_);
    while (!idleLocked()) {
        const double left = deadline - Clock::now();
        if (left <= 0) break;
        auto waiter = std::make_shared<Waiter>();
        idleWaiters_.push_back(waiter);
        waiter->wait(lk, left);
        std::erase(idleWaiters_, waiter);
    }
    const bool idle = idleLocked();
    holding_ = true;
    // What waits to start now waits with the later items.
    long taken = 0;
    for (int p = 0; p < 4; ++p) {
        for (auto& item : items_[p]) held_.emplace_back(Priority(p), std::move(item));
        taken += long(items_[p].size());
        items_[p].clear();
    }
    queued_ = 0;
    lk.unlock();
    if (taken > 0) {
        Activity::get().dec(taken);
    }
    return idle;
}

void WorkerPool::release() {
    std::deque<std::pair<Priority, std::function<void()>>> held;
    {
        std::lock_guard lk(mutex_);
        holding_ = false;
        held.swap(held_);
    }
    for (auto& [priority, item] : held) submit(priority, std::move(item));
}

std::vector<std::string> WorkerPool::runningLabels() const {
    std::vector<const char* const*> busy;
    {
        std::lock_guard lk(mutex_);
        for (const Slot& s : slots_)
            if (s.busy) busy.push_back(s.label);
    }
    std::vector<std::string> labels;
    LabelLock reading;
    for (const char* const* slot : busy) {
        // (None: the item ended after the list was taken.)
        if (const char* label = reading.read(slot)) labels.emplace_back(label);
    }
    return labels;
}

bool WorkerPool::isHolding() const {
    std::lock_guard lk(mutex_);
    return holding_;
}

}  // namespace dispatch::detail
