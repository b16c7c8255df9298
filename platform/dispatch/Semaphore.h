#pragma once
// dispatch::Semaphore — a counting semaphore. wait() takes one unit, blocking while there
// is none; signal() gives one back and wakes the longest-waiting thread. A handle: copies
// share the same semaphore.
//
// Timed waits use the clock: under a VirtualClock a wait ends when signalled or when
// virtual time passes its deadline (see VirtualClock.h), never by sleeping.

#include <memory>

#include "platform/dispatch/Clock.h"

namespace dispatch {

class Semaphore {
public:
    explicit Semaphore(long value = 0);

    // True when a unit was taken; false when `timeout` seconds passed first.
    bool wait(double timeout = kForever) const;
    // True when a waiting thread was woken.
    bool signal() const;

    long value() const;  // units available now (for tests)

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace dispatch
