#pragma once
// fnd::Date — an instant as seconds since the reference date, 2001-01-01 00:00:00 UTC,
// the epoch the property lists and archives use. Unix seconds convert with a fixed offset.

#include <compare>

namespace fnd {

struct Date {
    static constexpr double kUnixToReference = 978307200.0;  // seconds from 1970 to 2001

    double sinceReference = 0;

    static Date now();
    static Date fromUnix(double unixSeconds) { return Date{unixSeconds - kUnixToReference}; }
    static Date fromReference(double seconds) { return Date{seconds}; }
    double unixSeconds() const { return sinceReference + kUnixToReference; }
    double secondsSince(Date earlier) const { return sinceReference - earlier.sinceReference; }
    Date adding(double seconds) const { return Date{sinceReference + seconds}; }

    auto operator<=>(const Date&) const = default;
};

}  // namespace fnd
