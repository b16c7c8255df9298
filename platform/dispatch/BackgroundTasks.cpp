/*
 * Keeps a mutex-guarded map of named tasks keyed by increasing ids, each with an optional expiry
 * handler, plus one pending main-queue timer that expires them all. begin, end and expireAll
 * change the map under the lock, then call the observer outside it with the new count, so the
 * observer may call back into this object. expireAfter arms the timer through Queue::main().after
 * and records its deadline on Clock so that timeRemaining can report it. cancelExpiry and
 * expireAll both disarm it.
 */
#include "platform/dispatch/BackgroundTasks.h"

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"

namespace dispatch {

BackgroundTasks& BackgroundTasks::shared() {
    // Created on first use and never deleted, so the instance stays usable while the process
    // exits.
    static BackgroundTasks* t = new BackgroundTasks;
    return *t;
}

BackgroundTasks::Id BackgroundTasks::begin(std::string name, std::function<void()> expiry) {
    Id id;
    size_t n;
    std::shared_ptr<std::function<void(size_t)>> obs;
    {
        std::lock_guard lk(mutex_);
        // next_ starts at 1 and only grows, so kInvalid (0) is never handed out.
        id = next_++;
        tasks_.emplace(id, Task{std::move(name), std::move(expiry)});
        n = tasks_.size();
        // The observer is copied as a shared_ptr under the lock, so a concurrent setObserver
        // cannot destroy the function while it is being called.
        obs = observer_;
    }
    if (obs) (*obs)(n);
    return id;
}

void BackgroundTasks::end(Id id) {
    if (id == kInvalid) return;
    // The removed task is moved here, so its handler and captures are destroyed after the lock is
    // released.
    Task dead;
    size_t n;
    std::shared_ptr<std::function<void(size_t)>> obs;
    {
        std::lock_guard lk(mutex_);
        auto it = tasks_.find(id);
        // An unknown or already-ended id returns before the observer is called, so a repeated
        // end() sends no notification.
        if (it == tasks_.end()) return;
        dead = std::move(it->second);
        tasks_.erase(it);
        n = tasks_.size();
        obs = observer_;
    }
    if (obs) (*obs)(n);
}

bool BackgroundTasks::isActive(Id id) const {
    std::lock_guard lk(mutex_);
    return tasks_.count(id) > 0;
}

size_t BackgroundTasks::activeCount() const {
    std::lock_guard lk(mutex_);
    return tasks_.size();
}

std::vector<std::string> BackgroundTasks::activeNames() const {
    std::lock_guard lk(mutex_);
    std::vector<std::string> names;
    for (auto& [id, t] : tasks_) names.push_back(t.name);
    return names;
}

size_t BackgroundTasks::expireAll() {
    std::map<Id, Task> expiring;
    {
        std::lock_guard lk(mutex_);
        // The snapshot is ordered by id, so handlers run in the order the tasks began.
        expiring = tasks_;  // handlers call end(), which takes the lock
        // Disarmed here so timeRemaining() returns kForever once expiry has run, whether the timer
        // or a direct call started it.
        expiryArmed_ = false;
    }
    for (auto& [id, t] : expiring)
        if (t.expiry) t.expiry();
    size_t n;
    std::shared_ptr<std::function<void(size_t)>> obs;
    {
        std::lock_guard lk(mutex_);
        // Only the snapshot's ids are erased, so tasks begun by a handler stay active; ids the
        // handlers already ended are simply absent.
        for (auto& [id, t] : expiring) tasks_.erase(id);
        n = tasks_.size();
        obs = observer_;
    }
    if (obs) (*obs)(n);
    // Counts every task in the snapshot, including those whose handlers ended them: in the test,
    // "polite" ends itself and "stubborn" does not, and the result is 2.
    return expiring.size();
}

void BackgroundTasks::expireAfter(double seconds) {
    // Cancels any earlier timer, so at most one is pending.
    cancelExpiry();
    // The block captures this; the destructor's cancelExpiry() withdraws it.
    auto work = Queue::main().after(seconds, [this] { expireAll(); });
    std::lock_guard lk(mutex_);
    expiry_ = work;
    // A negative delay is clamped, so the deadline becomes now.
    expiryDeadline_ = Clock::now() + (seconds > 0 ? seconds : 0);
    expiryArmed_ = true;
}

void BackgroundTasks::cancelExpiry() {
    Cancellable old;
    {
        std::lock_guard lk(mutex_);
        old = expiry_;
        expiry_ = Cancellable();
        expiryArmed_ = false;
    }
    // cancel() runs onCancel, so it is called after the lock is released.
    old.cancel();
}

double BackgroundTasks::timeRemaining() const {
    std::lock_guard lk(mutex_);
    if (!expiryArmed_) return kForever;
    double left = expiryDeadline_ - Clock::now();
    // Reports 0 once the deadline has passed but the timer has not yet run.
    return left > 0 ? left : 0;
}

void BackgroundTasks::setObserver(std::function<void(size_t)> observer) {
    std::lock_guard lk(mutex_);
    // An empty function stores null, so no observer is called.
    observer_ = observer ? std::make_shared<std::function<void(size_t)>>(std::move(observer)) : nullptr;
}

}  // namespace dispatch
