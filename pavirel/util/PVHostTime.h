#pragma once
// Host time of the SDK: ticks of the dispatch clock (nanoseconds; virtual in tests), the
// scale of every audio time stamp's host time. Safe on any thread, render threads too.

#include <cstdint>

uint64_t PVCurrentTimeInHostTicks();
double PVCurrentTimeInSeconds();
// Seconds (must not be negative: fatal) to ticks, rounded to the nearest tick.
uint64_t PVHostTicksFromSeconds(double seconds);
double PVSecondsFromHostTicks(uint64_t ticks);
// Ticks per second and seconds per tick of the host clock.
double PVHostTicksPerSecond();
