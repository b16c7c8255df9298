/*
 * Blocks a thread until wake() or a timeout while keeping Activity's busy count right, so that a
 * virtual clock can tell when every thread is idle. A waiting thread gives up its share while it
 * sleeps, and whichever ends the wait puts the share back. Under a virtual clock the driving
 * thread does not sleep: it runs driveUntil, firing due entries and moving time. Other threads put
 * their deadline on the schedule, and under the real clock the wait uses steady_clock.
 */
#include "platform/dispatch/detail/Waiter.h"

#include <chrono>
#include <cmath>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/detail/Activity.h"
#include "platform/dispatch/detail/ClockState.h"
#include "platform/dispatch/detail/Schedule.h"

namespace dispatch::detail {

Waiter::Waiter() : s_(std::make_shared<State>()) {}

bool Waiter::wake() {
    bool notifyActivity = false;
    {
        std::lock_guard lk(s_->m);
        // Only the first of wake and timeout counts; a later wake returns false.
        if (s_->timedOut || s_->woken) return false;
        s_->woken = true;
        // The share is put back before the waiting thread is notified, so the driving thread never
        // sees zero busy while this thread is about to run.
        if (s_->removed > 0) {
            Activity::get().inc(s_->removed);
            s_->removed = 0;
        }
        notifyActivity = s_->driver;
        s_->cv.notify_all();
    }
    if (notifyActivity) Activity::get().notify();
    return true;
}

// Each pass fires due entries first, and only when nothing is busy moves the clock to the next
// deadline within `deadline`. With deadline 10 and entries at 3 and 12, it moves to 3 and fires;
// then 12 lies past 10, so it moves to 10, fires what is due and returns done().
bool driveUntil(const std::function<bool()>& done, double deadline) {
    auto& act = Activity::get();
    auto& clock = ClockState::get();
    for (;;) {
        auto sched = Schedule::current();
        uint64_t gen;
        {
            std::unique_lock lk(act.mutex());
            act.cv().wait(lk, [&] { return done() || (act.busy() == 0) || sched->hasDue(clock.now.load()); });
            // gen is recorded so that the last wait below returns on any change made since this
            // point.
            gen = act.generation();
        }
        if (done()) return true;
        if (sched->fireDue(clock.now.load()) > 0) continue;
        if (act.busy() != 0) continue;
        double next = sched->nextDeadline();
        if (next <= deadline && std::isfinite(next)) {
            clock.moveTo(next);
            continue;
        }
        if (std::isfinite(deadline)) {
            clock.moveTo(deadline);
            sched->fireDue(clock.now.load());
            return done();
        }
        // Nothing is scheduled and nothing runs: only a thread outside the module can end
        // this wait. Wait for any change.
        std::unique_lock lk(act.mutex());
        act.cv().wait(lk, [&] { return done() || act.generation() != gen; });
    }
}

bool Waiter::wait(std::unique_lock<std::mutex>& outer, double timeout) {
    auto s = s_;
    auto& act = Activity::get();
    auto& clock = ClockState::get();
    // A negative timeout gives a deadline of now, and an infinite one waits without a deadline.
    const double deadline = std::isfinite(timeout) ? Clock::now() + std::max(0.0, timeout) : kForever;
    const bool isVirtual = Clock::isVirtual();
    const bool driver = isVirtual && clock.isDriverThread();

    // A virtual deadline is on the schedule before this thread stops counting as busy, so
    // the clock can never move past it unnoticed.
    std::shared_ptr<Schedule> sched;
    uint64_t entry = 0;
    // The driving thread adds no entry, since it moves the clock to its own deadline inside
    // driveUntil.
    if (isVirtual && !driver && std::isfinite(deadline)) {
        sched = Schedule::current();
        entry = sched->add(deadline, [s] {
            std::lock_guard g(s->m);
            if (s->woken) return;
            s->timedOut = true;
            if (s->removed > 0) {
                Activity::get().inc(s->removed);
                s->removed = 0;
            }
            s->cv.notify_all();
        });
    }

    std::unique_lock lk(s->m);
    s->driver = driver;
    long share = Activity::contribution();
    if (share > 0) s->removed = share;
    outer.unlock();
    if (share > 0) {
        lk.unlock();
        act.dec(share);  // may wake the driving thread; not under any lock
        lk.lock();
    }

    if (driver) {
        lk.unlock();
        bool ok = driveUntil([&] { return s->woken.load(); }, deadline);
        lk.lock();
        // driveUntil returning false means the deadline was reached without a wake.
        if (!ok && !s->woken) s->timedOut = true;
    } else if (entry) {
        s->cv.wait(lk, [&] { return s->woken || s->timedOut; });
        lk.unlock();
        // Runs after the entry may already have fired; cancel then just returns false.
        sched->cancel(entry);
        lk.lock();
    } else if (std::isfinite(deadline)) {
        using namespace std::chrono;
        auto when =
            steady_clock::time_point(duration_cast<steady_clock::duration>(duration<double>(deadline)));
        if (!s->cv.wait_until(lk, when, [&] { return s->woken.load(); })) s->timedOut = true;
    } else {
        s->cv.wait(lk, [&] { return s->woken.load(); });
    }

    if (s->removed > 0) {  // woke by itself (timeout): put the share back
        act.inc(s->removed);
        s->removed = 0;
    }
    bool woken = s->woken;
    lk.unlock();
    outer.lock();
    return woken;
}

}  // namespace dispatch::detail
