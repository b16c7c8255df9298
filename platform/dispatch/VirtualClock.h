#pragma once
// dispatch::VirtualClock — test time. Constructing one installs it as the process-wide
// clock (Clock.h); destroying it puts the previous clock back. While it is installed,
// time only moves when the test says so, and nothing in this module sleeps for real:
//
//   dispatch::VirtualClock clock;            // now() == 1000.0
//   queue.after(0.5, [&] { fired = true; });
//   clock.advance(0.3);                      // nothing fired yet
//   clock.advance(0.3);                      // fired, on `queue`, before advance returns
//
// Worker queues still run on real threads; only time is virtual. Between two steps of
// time the clock lets the process settle: it runs the main queue and the main run loop
// on the calling thread, and waits until every worker queue is idle (a worker blocked in
// one of this module's waits — Semaphore, Group, sync, a run loop — counts as idle). So
// what a test sees after advance() is deterministic. A worker blocked anywhere else (a raw
// condition variable, a blocking read) or running an endless loop counts as busy, and
// advance() waits for it: keep such loops on threads of their own, not on dispatch queues
// (and hold an ActivityScope there while they handle something, see Activity.h).
//
// The thread that constructs the clock, or calls advance()/runUntilIdle() last, is the
// "driving" thread (normally the test's main thread). When the driving thread itself
// blocks in a timed wait of this module (Semaphore::wait, Group::wait, ...) under the
// virtual clock, it waits for the process to settle and then moves time forward, deadline
// by deadline, until its wait ends — so a main-thread wait with a timeout ends in virtual
// time, never hangs, and never sleeps.
//
// Only one VirtualClock is meant to be alive at a time (nested ones stack).

#include <functional>
#include <memory>
#include <thread>

#include "platform/dispatch/Clock.h"

namespace dispatch {

namespace detail {
class Schedule;
}

class VirtualClock {
public:
    // Starts at `start` seconds (host time start * 1e9) and at wall-clock date `date`.
    explicit VirtualClock(double start = 1000.0, fnd::Date date = fnd::Date::fromUnix(1'700'000'000.0));
    ~VirtualClock();
    VirtualClock(const VirtualClock&) = delete;
    VirtualClock& operator=(const VirtualClock&) = delete;

    double now() const;

    // Moves time forward by `seconds`, stopping at every deadline on the way in deadline
    // order (ties in the order they were set up), firing what is due and letting the
    // process settle after each one. Must not be called from a worker queue.
    void advance(double seconds);
    // Moves time to `deadline` (no-op when it has passed) the same way.
    void advanceTo(double deadline);

    // Settles without moving time: fires what is due now, drains the main queue and the
    // main run loop, and waits until the worker queues are idle.
    void runUntilIdle();

    // Settles again and again, without moving time, until `done()` answers true or
    // `realSeconds` of real time have passed (false then): for tests that wait on what
    // happens outside the process, such as a reply over the network. The default bound
    // only ends a failing run: sanitizer builds on a busy machine have taken over 10 s for
    // what takes milliseconds alone.
    bool runUntil(const std::function<bool()>& done, double realSeconds = 60);

    // Earliest pending deadline (kForever when none).
    double nextDeadline() const;

private:
    void settle();
    std::shared_ptr<detail::Schedule> schedule_;
    // The clock this one replaced.
    std::shared_ptr<detail::Schedule> previous_;
    bool prevVirtual_ = false;
    double prevNow_ = 0, prevStart_ = 0, prevStartUnix_ = 0;
    std::thread::id prevDriver_;
};

}  // namespace dispatch
