#pragma once
// media::Time — a rational time: value / timescale seconds, as media tracks count it (a
// 44.1 kHz audio track counts in 1/44100 s, a 25 fps video in 1/25 s or finer). Only a
// time whose flags contain kValid means anything; the default is invalid.

#include <cstdint>

namespace media {

struct Time {
    static constexpr uint32_t kValid = 1;
    static constexpr uint32_t kHasBeenRounded = 2;
    static constexpr uint32_t kIndefinite = 16;

    int64_t value = 0;
    int32_t timescale = 0;
    uint32_t flags = 0;
    int64_t epoch = 0;

    static Time make(int64_t value, int32_t timescale) {
        return timescale > 0 ? Time{value, timescale, kValid, 0} : Time{};
    }
    static Time zero() { return Time{0, 1, kValid, 0}; }
    static Time invalid() { return Time{}; }
    // `seconds` in the given timescale, rounded to the nearest tick.
    static Time fromSeconds(double seconds, int32_t timescale);

    bool isValid() const { return (flags & kValid) && timescale > 0; }
    // Seconds as a double; 0 for an invalid or indefinite time.
    double seconds() const;
    // The time scaled by `factor`: in the same timescale when the result is a whole number
    // of its ticks, else in the least multiple of it (up to 1000 times, within 32 bits)
    // that holds the result exactly, else rounded to the nearest tick of the finest of
    // those (kHasBeenRounded set). Half of {1, 25} is {1, 50}. Invalid stays invalid.
    Time multipliedBy(double factor) const;

    bool operator==(const Time& o) const {
        return value == o.value && timescale == o.timescale && flags == o.flags && epoch == o.epoch;
    }
};

}  // namespace media
