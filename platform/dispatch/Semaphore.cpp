/*
 * Implements a counting semaphore whose count and queue of blocked waiters live in a shared State
 * behind one mutex. wait takes a unit when the count is positive; otherwise it queues a stack
 * Waiter and blocks on it. signal gives its unit to the oldest waiter that accepts the wake, and
 * raises the count only when none does.
 */
#include "platform/dispatch/Semaphore.h"

#include <algorithm>
#include <deque>
#include <mutex>

#include "platform/dispatch/detail/Waiter.h"

namespace dispatch {

struct Semaphore::State {
    std::mutex mutex;
    long value = 0;
    std::deque<detail::Waiter*> waiters;  // longest-waiting first
};

Semaphore::Semaphore(long value) : state_(std::make_shared<State>()) {
    state_->value = value;
}

bool Semaphore::wait(double timeout) const {
    std::unique_lock lk(state_->mutex);
    if (state_->value > 0) {
        --state_->value;
        return true;
    }
    // A zero or negative timeout is a poll. It fails at once, and no waiter is queued.
    if (timeout <= 0) return false;
    detail::Waiter w;
    state_->waiters.push_back(&w);
    bool got = w.wait(lk, timeout);  // a signal hands its unit straight to the waiter it wakes
    auto& ws = state_->waiters;
    // The Waiter is removed by address whether or not signal already popped it, so no pointer to
    // this stack object stays queued after return.
    ws.erase(std::remove(ws.begin(), ws.end(), &w), ws.end());
    return got;
}

bool Semaphore::signal() const {
    std::lock_guard lk(state_->mutex);
    while (!state_->waiters.empty()) {
        auto* w = state_->waiters.front();
        state_->waiters.pop_front();
        if (w->wake()) return true;  // false: that one has just timed out
    }
    ++state_->value;
    return false;
}

long Semaphore::value() const {
    std::lock_guard lk(state_->mutex);
    return state_->value;
}

}  // namespace dispatch
