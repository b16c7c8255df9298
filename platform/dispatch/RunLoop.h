#pragma once
// dispatch::RunLoop — the event loop of one thread. The main loop (RunLoop::main()) runs on
// the main thread and also runs the main queue's items; any other thread gets its own loop
// from RunLoop::current() and runs it with run()/runUntil().
//
// One pass of a loop, in this order:
//   1. observers of BeforeSources; event sources (EventSource::dispatchPending): input
//      first, so that timers and posted work see its effects;
//   2. observers of BeforeTimers; due timers and delayed performs, in deadline order;
//   3. posted work (post(), and on the main loop the main queue), FIFO, as much as was
//      there when the step began;
//   4. ready file descriptors (FdSource handlers).
// When a pass handled nothing the loop is about to wait: observers of BeforeWaiting run
// (the UI lays out and draws here); if still nothing is ready it waits — in poll() on its
// eventfd, its descriptors and its event sources' descriptors — until woken, then runs the
// observers of AfterWaiting and passes again.
//
// The loop is woken by: wakeUp() and post() from any thread, timers and performs falling
// due (on the clock: real or virtual), descriptors becoming ready, and stop().
//
// Under a VirtualClock the loop never waits for real time to pass deadlines: time moves
// only through VirtualClock::advance() (which also pumps the main loop) and
// runUntil(deadline) on the driving thread. pump() handles everything that is ready now.
//
// All methods may be called from any thread; callbacks always run on the thread that runs
// (or pumps) the loop. Passes may nest (a callback may run the loop again).
//
// For a VirtualClock a loop counts as busy while its thread is inside run()/runUntil()/
// runOnce() and not waiting; a loop that nobody runs is not waited for (start the thread's
// loop before moving time if the test depends on it).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/EventSource.h"
#include "platform/dispatch/FdSource.h"
#include "platform/dispatch/Timer.h"
#include "platform/foundation/Value.h"

namespace dispatch {

namespace detail {
class LoopCore;
}

class RunLoop {
public:
    enum Activity : unsigned {
        BeforeTimers = 1u << 0,
        BeforeSources = 1u << 1,
        BeforeWaiting = 1u << 2,
        AfterWaiting = 1u << 3,
        AllActivities = 0xfu,
    };
    using ObserverId = uint64_t;

    // The main thread's loop (created on first use; never destroyed).
    static RunLoop& main();
    // The calling thread's loop: main() on the main thread, else a loop made for this
    // thread on first use and destroyed when the thread ends.
    static RunLoop& current();

    // --- running -----------------------------------------------------------------------
    // Runs passes until stop().
    void run();
    // Runs until clock time `deadline` or stop(); true when the deadline was reached.
    bool runUntil(double deadline);
    // Runs until `done()` is true (checked before waiting and after every pass), stop(),
    // or `timeout` seconds on the clock; returns done().
    bool runUntil(const std::function<bool()>& done, double timeout = kForever);
    // One pass; if it handled nothing, waits up to `maxWait` seconds (real time on the real
    // clock; under a virtual clock only until woken) and passes again. True when anything
    // was handled.
    bool runOnce(double maxWait = 0);
    // Passes until nothing is ready (never waits), running BeforeWaiting observers at the
    // end. Ready descriptors get one call each. Returns the number of callbacks run.
    size_t pump();
    // Makes the innermost run()/runUntil() of this loop return after the current callback.
    // A stop() while the loop is not running ends the next run at once.
    void stop();
    // Breaks the loop out of its wait. Any thread.
    void wakeUp();
    bool isRunning() const;
    bool isWaiting() const;

    // --- work --------------------------------------------------------------------------
    // Runs `work` on this loop in its next pass, in FIFO order with other posts.
    void post(std::function<void()> work);

    // Delayed perform: runs `fn` on this loop `delay` seconds from now, unless cancelled
    // first. Performs are keyed by (target, action, argument): the target is an identity
    // (normally the object's address), the action a method name, the argument a value
    // compared with ==. Nothing keeps the target alive: an owner cancels its performs
    // before it goes away (or captures a strong reference in `fn`).
    void performAfter(const void* target, std::string action, fnd::Value argument, double delay,
                      std::function<void()> fn);
    void performAfter(const void* target, std::string action, double delay, std::function<void()> fn) {
        performAfter(target, std::move(action), fnd::Value(), delay, std::move(fn));
    }
    // Cancels every pending perform of `target`; returns how many.
    size_t cancelPrevious(const void* target);
    // Cancels the pending performs of `target` with this action and an equal argument (a
    // null argument matches only performs made with a null argument).
    size_t cancelPrevious(const void* target, std::string_view action, const fnd::Value& argument = {});
    // Pending performs of `target` (with `action`, when given).
    size_t pendingPerforms(const void* target, std::string_view action = {}) const;

    // Puts a timer made with Timer::make on this loop (its first fire `interval` from now,
    // or at the fire time set on it).
    void add(const std::shared_ptr<Timer>& timer);

    // Watches a descriptor; see FdSource.h. Either handler may be null.
    std::shared_ptr<FdSource> addFd(int fd, FdSource::Handler onReadable, FdSource::Handler onWritable = {});

    // Event sources (see EventSource.h), called in the order added.
    void addEventSource(std::shared_ptr<EventSource> source);
    void removeEventSource(const std::shared_ptr<EventSource>& source);

    // Observers of the loop's activities (a mask of Activity bits), called in the order
    // added; the callback gets the activity that occurred.
    ObserverId addObserver(unsigned activities, std::function<void(Activity)> callback);
    void removeObserver(ObserverId id);

    // Earliest deadline of this loop's timers and performs (kForever when none).
    double nextDeadline() const;

    const std::shared_ptr<detail::LoopCore>& core() const { return core_; }
    explicit RunLoop(bool isMain);
    ~RunLoop();
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

private:
    std::shared_ptr<detail::LoopCore> core_;
};

}  // namespace dispatch
