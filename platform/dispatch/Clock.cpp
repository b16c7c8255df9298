/*
 * Reads time from one process-wide ClockState. While its isVirtual flag is set, now, host time and
 * dates come from the stored virtual values; otherwise they come from CLOCK_MONOTONIC,
 * CLOCK_BOOTTIME and the wall clock. moveTo only ever raises the virtual time.
 */
#include "platform/dispatch/Clock.h"

#include <time.h>

#include "platform/dispatch/detail/ClockState.h"

namespace dispatch {

namespace detail {

ClockState& ClockState::get() {
    // Never destroyed, so the clock stays readable while the process exits.
    static ClockState& s = *new ClockState;
    return s;
}

void ClockState::moveTo(double t) {
    double cur = now.load();
    // Compare-and-swap loop that only moves time forward: a failed exchange reloads cur, and the
    // loop stops once cur is at or past t. With now at 10, t = 8 changes nothing.
    while (t > cur && !now.compare_exchange_weak(cur, t)) {
    }
}

}  // namespace detail

double Clock::realNow() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double Clock::now() {
    auto& s = detail::ClockState::get();
    if (s.isVirtual.load(std::memory_order_acquire)) return s.now.load(std::memory_order_acquire);
    return realNow();
}

uint64_t Clock::hostTime() {
    auto& s = detail::ClockState::get();
    if (s.isVirtual.load(std::memory_order_acquire)) return secondsToHostTime(s.now.load());
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Seconds times 1e9 plus nanoseconds gives nanosecond ticks.
    return uint64_t(ts.tv_sec) * kHostTicksPerSecond + uint64_t(ts.tv_nsec);
}

fnd::Date Clock::bootDate() {
    auto& s = detail::ClockState::get();
    // The boot date is the date that virtual time 0 corresponds to: with start 1000 and startUnix
    // 1.7e9 it is 1.7e9 - 1000, and it stays fixed as now moves.
    if (s.isVirtual.load()) return fnd::Date::fromUnix(s.startUnix.load() - s.start.load());
    timespec ts;
    clock_gettime(CLOCK_BOOTTIME, &ts);
    // Subtracting time since boot, sleep included, from the current date gives the boot date.
    return fnd::Date::now().adding(-(double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9));
}

fnd::Date Clock::date() {
    auto& s = detail::ClockState::get();
    if (s.isVirtual.load()) return fnd::Date::fromUnix(s.startUnix.load() + (s.now.load() - s.start.load()));
    return fnd::Date::now();
}

bool Clock::isVirtual() {
    return detail::ClockState::get().isVirtual.load(std::memory_order_acquire);
}

}  // namespace dispatch
