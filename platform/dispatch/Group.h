#pragma once
// dispatch::Group — counts outstanding work so that someone can wait for, or be told
// about, the moment it is all done. A handle: copies share the same group.
//
// enter()/leave() pair up (leave() without enter() is a programming error and aborts);
// async(queue, work) is enter + queue.async(work then leave). notify() blocks run once each,
// when the count next reaches zero (at once, asynchronously, when it is zero already).

#include <functional>
#include <memory>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"

namespace dispatch {

class Group {
public:
    Group();

    void enter() const;
    void leave() const;

    void async(const Queue& queue, Queue::Work work) const;
    void notify(const Queue& queue, Queue::Work work) const;

    // Blocks until the count is zero; false when `timeout` seconds passed on the clock
    // first. Under a VirtualClock see VirtualClock.h for how the wait ends.
    bool wait(double timeout = kForever) const;

    // The current count (for tests and diagnostics).
    long count() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace dispatch
