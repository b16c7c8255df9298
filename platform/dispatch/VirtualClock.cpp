/*
 * Installs a test clock. The constructor saves the process-wide ClockState fields and any previous
 * virtual schedule, then points ClockState at this clock's own Schedule and start time; the
 * destructor puts them back and clears the schedule. settle fires what is due now and pumps the
 * main run loop. Otherwise it waits on the Activity condition until no worker is busy, main has
 * ready work, or something falls due. advanceTo settles, steps time to each pending deadline up to
 * the target, settles after each, and ends at the target.
 */
#include "platform/dispatch/VirtualClock.h"

#include <chrono>
#include <thread>

#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/detail/Activity.h"
#include "platform/dispatch/detail/ClockState.h"
#include "platform/dispatch/detail/LoopCore.h"
#include "platform/dispatch/detail/Schedule.h"
#include "platform/foundation/Assert.h"
#include "platform/foundation/Log.h"

namespace dispatch {

using detail::Activity;
using detail::ClockState;
using detail::Schedule;

VirtualClock::VirtualClock(double start, fnd::Date date) : schedule_(std::make_shared<Schedule>(true)) {
    auto& cs = ClockState::get();
    prevVirtual_ = cs.isVirtual.load();
    prevNow_ = cs.now.load();
    prevStart_ = cs.start.load();
    prevStartUnix_ = cs.startUnix.load();
    prevDriver_ = cs.driver.load();
    // Only a clock that was already virtual has a schedule to put back; otherwise null is
    // restored.
    previous_ = prevVirtual_ ? Schedule::current() : nullptr;

    cs.now = start;
    cs.start = start;
    cs.startUnix = date.unixSeconds();
    cs.driver = std::this_thread::get_id();
    Schedule::setVirtual(schedule_);
    cs.isVirtual = true;
}

VirtualClock::~VirtualClock() {
    auto& cs = ClockState::get();
    cs.isVirtual = prevVirtual_;
    Schedule::setVirtual(previous_);
    cs.now = prevNow_;
    cs.start = prevStart_;
    cs.startUnix = prevStartUnix_;
    cs.driver = prevDriver_;
    // Nothing on this clock can fire any more: let go of what the deadlines hold (an armed
    // timer source, for one, is owned by its deadline).
    schedule_->clear();
}

double VirtualClock::now() const {
    return ClockState::get().now.load();
}

double VirtualClock::nextDeadline() const {
    return schedule_->nextDeadline();
}

void VirtualClock::settle() {
    LK_ASSERT(!Activity::inPoolItem(), "The virtual clock cannot be moved from work on a worker queue.");
    LK_ASSERT(Activity::contribution() == 0,
              "The virtual clock cannot be moved from a thread that is itself counted as busy.");
    auto& act = Activity::get();
    auto& cs = ClockState::get();
    auto& main = *RunLoop::main().core();
    cs.driver = std::this_thread::get_id();
    bool warned = false;
    for (;;) {
        schedule_->fireDue(cs.now.load());
        // Work done by pump may have posted more, so the loop starts over before waiting.
        if (main.pump() > 0) continue;
        std::unique_lock lk(act.mutex());
        auto ready = [&] {
            return act.busy() == 0 || main.hasReadyWork() || schedule_->hasDue(cs.now.load());
        };
        // Work that never settles (a worker blocked outside the module's waits) would hang
        // here; say so once, so that a stuck test shows why.
        if (!act.cv().wait_for(lk, std::chrono::seconds(10), ready)) {
            if (!warned) {
                warned = true;
                long busy = act.busy();
                lk.unlock();
                fnd::logf(fnd::LogLevel::Warning,
                          "VirtualClock: still waiting for %ld busy worker(s) to settle at %.6f", busy,
                          cs.now.load());
            }
            // A timeout only logs, at most once per settle call, and keeps waiting. It never ends
            // the settle.
            continue;
        }
        // ready may be true because busy is 0 while main still has work. The loop stops only when
        // all three conditions hold together.
        if (act.busy() == 0 && !main.hasReadyWork() && !schedule_->hasDue(cs.now.load())) break;
    }
}

void VirtualClock::runUntilIdle() {
    settle();
}

bool VirtualClock::runUntil(const std::function<bool()>& done, double realSeconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(realSeconds);
    for (;;) {
        settle();
        if (done()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void VirtualClock::advance(double seconds) {
    // A negative step counts as 0, so time never goes back: advance(-1) at 1000.0 only settles.
    advanceTo(now() + (seconds > 0 ? seconds : 0.0));
}

void VirtualClock::advanceTo(double target) {
    auto& cs = ClockState::get();
    settle();
    for (;;) {
        double next = schedule_->nextDeadline();
        // Written negated so that a NaN deadline also ends the stepping.
        if (!(next <= target)) break;
        cs.moveTo(next);
        settle();
    }
    // Example: deadlines at 1000.25 and 1000.5, advance(0.3) from 1000. Time moves to 1000.25 and
    // settles; 1000.5 exceeds the target, so time ends at 1000.3.
    cs.moveTo(target);
    settle();
}

}  // namespace dispatch
