/*
 * Reads the dispatch clock's host time and converts between ticks and seconds through its fixed
 * ticks-per-second constant.
 */
#include "pavirel/util/PVHostTime.h"

#include <cmath>

#include "pavirel/util/PVAssert.h"
#include "platform/dispatch/Clock.h"

uint64_t PVCurrentTimeInHostTicks() { return dispatch::Clock::hostTime(); }

double PVCurrentTimeInSeconds() { return PVSecondsFromHostTicks(PVCurrentTimeInHostTicks()); }

double PVHostTicksPerSecond() { return double(dispatch::Clock::kHostTicksPerSecond); }

uint64_t PVHostTicksFromSeconds(double seconds) {
    PVAssertCondition(seconds >= 0, "seconds >= 0", "PVHostTime", __LINE__);
    // Rounds to the nearest tick, halves away from zero, so a very short duration can give 0.
    return uint64_t(std::llround(seconds * PVHostTicksPerSecond()));
}

double PVSecondsFromHostTicks(uint64_t ticks) { return double(ticks) / PVHostTicksPerSecond(); }
