#pragma once
// One thread blocked in a wait of the module (semaphore, group, sync, operation queue).
// The primitive keeps a list of its Waiters under its own mutex, wakes one with wake()
// (under that mutex) and the waiting thread removes itself after wait() returns.
//
// The waiter takes its thread's share out of the activity count while it blocks; whoever
// wakes it puts the share back before the thread runs again, so a virtual clock never
// sees a hand-over as idleness. Timed waits end on the current clock:
//  - real clock: a real timed wait;
//  - virtual clock, other threads: when virtual time reaches the deadline;
//  - virtual clock, the driving thread: it lets the process settle and then moves virtual
//    time on itself, deadline by deadline, until it is woken or its deadline passes.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace dispatch::detail {

class Waiter {
public:
    Waiter();

    // `outer` is the primitive's lock, held on entry and on return, released meanwhile.
    // True when woken, false when `timeout` seconds passed on the clock first.
    bool wait(std::unique_lock<std::mutex>& outer, double timeout);

    // Wakes the waiter unless its wait has already timed out; true when it did.
    bool wake();

    struct State {
        std::mutex m;
        std::condition_variable cv;
        std::atomic<bool> woken{false};
        bool timedOut = false;
        bool driver = false;
        long removed = 0;  // share taken out of the activity count while blocked
    };

private:
    std::shared_ptr<State> s_;
};

// Blocks the driving thread under a virtual clock until `done()` or clock time `deadline`,
// moving virtual time as described above. False at the deadline. `done` must be cheap and
// lock-free (it is called under the activity lock).
bool driveUntil(const std::function<bool()>& done, double deadline);

}  // namespace dispatch::detail
