#pragma once
// fnd::CivilTime — a date and time of the proleptic Gregorian calendar (no time zone), and
// its conversion to and from whole seconds since 1970-01-01 00:00:00. Used by the date
// formatters; valid for every year a 64-bit second count reaches.

#include <cstdint>

namespace fnd {

struct CivilTime {
    int64_t year = 1970;
    int month = 1;      // 1...12
    int day = 1;        // 1...31
    int hour = 0;       // 0...23
    int minute = 0;     // 0...59
    int second = 0;     // 0...59
    int weekday = 4;    // 0 Sunday ... 6 Saturday (derived; ignored by toUnixSeconds)
    int dayOfYear = 1;  // 1...366 (derived)

    static CivilTime fromUnixSeconds(int64_t seconds);
    int64_t toUnixSeconds() const;

    static bool isLeapYear(int64_t year);
    static int daysInMonth(int64_t year, int month);
    // Whether month, day, hour, minute and second are in range (second may not be 60).
    bool isValid() const;
};

}  // namespace fnd
