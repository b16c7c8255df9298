#pragma once
// dispatch::Clock — the one source of time behind every delay, timer and timed wait of
// this module. In the app it is the host's monotonic clock; a test installs a
// VirtualClock (VirtualClock.h) and moves time by hand, so nothing waits for real time.
//
// Reading the clock is lock-free and allocation-free (safe on render threads).

#include <cstdint>
#include <limits>

#include "platform/foundation/Date.h"

namespace dispatch {

// "Wait without a time limit" for every timeout parameter of this module.
inline constexpr double kForever = std::numeric_limits<double>::infinity();

class Clock {
  public:
    // Host ticks are nanoseconds of the monotonic clock.
    static constexpr uint64_t kHostTicksPerSecond = 1'000'000'000;

    // Seconds on the current clock: monotonic, arbitrary origin. Every deadline of this
    // module (after, timers, performs, timed waits) is a value on this scale.
    static double now();

    // The current clock in host ticks (nanoseconds), and conversions. Under a virtual
    // clock host time is virtual too: hostTime() == secondsToHostTime(now()).
    static uint64_t hostTime();
    static double hostTimeToSeconds(uint64_t ticks) { return double(ticks) * 1e-9; }
    static uint64_t secondsToHostTime(double seconds) {
        return seconds <= 0 ? 0 : uint64_t(seconds * 1e9 + 0.5);
    }

    // The wall-clock date that corresponds to now(). Under a virtual clock it moves with
    // virtual time from the date the clock was created with.
    static fnd::Date date();

    // When the host booted, as a wall-clock date, so that uptime is date() - bootDate().
    // Time the host spent asleep counts. Under a virtual clock it stays fixed while virtual
    // time moves, so uptime moves with it.
    static fnd::Date bootDate();

    // True while a VirtualClock is installed.
    static bool isVirtual();

    // The real monotonic clock, whatever clock is installed.
    static double realNow();
};

}  // namespace dispatch
