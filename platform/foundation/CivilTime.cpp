/*
 * Converts between proleptic Gregorian dates and Unix seconds by way of day counts since
 * 1970-01-01. fromUnixSeconds floors the seconds to a day, turns the day into a date and the
 * remainder into the time of day, then derives the weekday and day of year. toUnixSeconds goes the
 * other way and ignores the derived fields.
 */
#include "platform/foundation/CivilTime.h"

namespace fnd {

namespace {

// Days since 1970-01-01 of a Gregorian date, and back (the era-based algorithms that stay
// exact for negative years and need no tables).
int64_t daysFromCivil(int64_t y, int m, int d) {
    // Years are counted from March, so a leap day falls at the end of the counted year.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // Trace for 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306 and doe 135080. 4 * 146097 +
    // 135080 is 719468, so the result is 0.
    return era * 146097 + doe - 719468;
}

void civilFromDays(int64_t z, int64_t& y, int& m, int& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = yoe + era * 400;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y += m <= 2;
}

int64_t floorDiv(int64_t a, int64_t b) {
    // Rounds toward negative infinity. floorDiv(-1, 86400) is -1, not 0, so one second before the
    // epoch gets a remainder of 86399, which is 23:59:59 on the day before.
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

}  // namespace

bool CivilTime::isLeapYear(int64_t y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int CivilTime::daysInMonth(int64_t y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m < 1 || m > 12) return 0;
    return m == 2 && isLeapYear(y) ? 29 : days[m - 1];
}

// The year is not checked, so any 64-bit year passes.
bool CivilTime::isValid() const {
    return month >= 1 && month <= 12 && day >= 1 && day <= daysInMonth(year, month) && hour >= 0 &&
           hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 && second <= 59;
}

CivilTime CivilTime::fromUnixSeconds(int64_t seconds) {
    CivilTime t;
    int64_t days = floorDiv(seconds, 86400);
    int64_t rest = seconds - days * 86400;
    civilFromDays(days, t.year, t.month, t.day);
    t.hour = static_cast<int>(rest / 3600);
    t.minute = static_cast<int>(rest / 60 % 60);
    t.second = static_cast<int>(rest % 60);
    int64_t wd = (days + 4) % 7;  // 1970-01-01 was a Thursday
    t.weekday = static_cast<int>(wd < 0 ? wd + 7 : wd);
    t.dayOfYear = static_cast<int>(days - daysFromCivil(t.year, 1, 1) + 1);
    return t;
}

int64_t CivilTime::toUnixSeconds() const {
    return daysFromCivil(year, month, day) * 86400 + int64_t(hour) * 3600 + int64_t(minute) * 60 + second;
}

}  // namespace fnd
