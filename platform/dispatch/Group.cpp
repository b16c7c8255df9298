/*
 * Keeps a shared count, pending notify blocks and blocked waiters under one mutex in a State that
 * all copies share. A leave() that brings the count to zero takes the notify list and wakes every
 * waiter, then queues the notify blocks after releasing the lock. wait() registers a Waiter on its
 * own stack and removes it itself.
 */
#include "platform/dispatch/Group.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/dispatch/detail/Waiter.h"
#include "platform/foundation/Assert.h"

namespace dispatch {

struct Group::State {
    std::mutex mutex;
    long count = 0;
    std::vector<std::pair<Queue, Queue::Work>> notifies;
    std::vector<detail::Waiter*> waiters;
};

Group::Group() : state_(std::make_shared<State>()) {}

void Group::enter() const {
    std::lock_guard lk(state_->mutex);
    ++state_->count;
}

void Group::leave() const {
    std::vector<std::pair<Queue, Queue::Work>> ready;
    {
        std::lock_guard lk(state_->mutex);
        LK_ASSERT(state_->count > 0, "Group left more often than entered.");
        // Only the step down to zero fires notifications; any count still above zero returns
        // early.
        if (--state_->count > 0) return;
        // Swapping empties the list, so each notify block runs once.
        ready.swap(state_->notifies);
        for (auto* w : state_->waiters) w->wake();
        state_->waiters.clear();
    }
    // Blocks are queued after the lock is released.
    for (auto& [q, work] : ready) q.async(std::move(work));
}

void Group::async(const Queue& queue, Queue::Work work) const {
    enter();
    // The copy keeps the shared state alive until the block has run and left.
    auto self = *this;
    queue.async([self, work = std::move(work)] {
        work();
        self.leave();
    });
}

void Group::notify(const Queue& queue, Queue::Work work) const {
    {
        std::lock_guard lk(state_->mutex);
        // A count of zero skips the list and queues the block at once.
        if (state_->count > 0) {
            state_->notifies.emplace_back(queue, std::move(work));
            return;
        }
    }
    queue.async(std::move(work));
}

bool Group::wait(double timeout) const {
    std::unique_lock lk(state_->mutex);
    if (state_->count == 0) return true;
    detail::Waiter w;
    state_->waiters.push_back(&w);
    bool woken = w.wait(lk, timeout);
    auto& ws = state_->waiters;
    // The Waiter lives on this stack, so its pointer is removed even if leave() already cleared
    // the list.
    ws.erase(std::remove(ws.begin(), ws.end(), &w), ws.end());
    // A wait that timed out still reports true if the count has reached zero meanwhile.
    return woken || state_->count == 0;
}

long Group::count() const {
    std::lock_guard lk(state_->mutex);
    return state_->count;
}

}  // namespace dispatch
