/*
 * Formats and parses the fixed ISO 8601 and HTTP-date text forms. Formatting goes through split,
 * which floors a Date to whole Unix seconds plus nanoseconds, and then through CivilTime for the
 * calendar fields. Parsing walks the text with a Cursor, collects the fields as 64-bit integers
 * and hands them to fromFields. fromFields validates them through CivilTime, applies the zone
 * offset and builds the Date; a failed step gives an empty string or nullopt.
 */
#include "platform/foundation/DateFormat.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "platform/foundation/CivilTime.h"

namespace fnd {

namespace {

const char* const kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kLongWeekdays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Splits a date into whole Unix seconds (floored) and nanoseconds, rounding to the
// microsecond first so that decimal fractions held in binary print as written.
bool split(Date date, int64_t& seconds, int64_t& nanos) {
    double unix = date.unixSeconds();
    // Non-finite values and magnitudes beyond 1e14 seconds make split fail, which the formatters
    // turn into an empty string.
    if (!std::isfinite(unix) || std::fabs(unix) > 1e14) return false;
    double whole = std::floor(unix);
    // Rounding to the microsecond lets 1709315109.123, whose binary value is not exactly .123,
    // print as .123. For -0.5 the floor is -1 and the fraction is 500000 µs. A fraction that
    // rounds up to a full million carries into the next second.
    int64_t micros = std::llround((unix - whole) * 1e6);
    seconds = static_cast<int64_t>(whole);
    if (micros >= 1000000) {
        ++seconds;
        micros -= 1000000;
    }
    nanos = micros * 1000;
    return true;
}

Date makeDate(int64_t unixSeconds, int64_t nanos) {
    return Date::fromUnix(static_cast<double>(unixSeconds) + static_cast<double>(nanos) / 1e9);
}

// A small cursor over the text being parsed.
struct Cursor {
    std::string_view s;
    size_t pos = 0;

    bool atEnd() const { return pos >= s.size(); }
    char peek() const { return atEnd() ? '\0' : s[pos]; }
    bool take(char c) {
        if (peek() != c) return false;
        ++pos;
        return true;
    }
    bool takeAnyOf(const char* chars) {
        for (const char* c = chars; *c; ++c)
            if (take(*c)) return true;
        return false;
    }
    // Exactly n digits.
    bool digits(int n, int64_t& out) {
        if (pos > s.size() || s.size() - pos < size_t(n)) return false;
        int64_t v = 0;
        for (int i = 0; i < n; ++i) {
            char c = s[pos + size_t(i)];
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        pos += size_t(n);
        out = v;
        return true;
    }
    // Between min and max digits.
    bool digitsBetween(int min, int max, int64_t& out) {
        int n = 0;
        int64_t v = 0;
        while (n < max && !atEnd() && std::isdigit(static_cast<unsigned char>(peek()))) {
            v = v * 10 + (s[pos++] - '0');
            ++n;
        }
        out = v;
        return n >= min;
    }
    void skipSpaces() {
        while (!atEnd() && (peek() == ' ' || peek() == '\t')) ++pos;
    }
    // One of the names, case-insensitively; answers its index or -1.
    int name(const char* const* names, int count) {
        for (int i = 0; i < count; ++i) {
            std::string_view n(names[i]);
            if (s.size() - pos < n.size()) continue;
            bool match = true;
            for (size_t k = 0; k < n.size() && match; ++k)
                match = std::tolower(static_cast<unsigned char>(s[pos + k])) ==
                        std::tolower(static_cast<unsigned char>(n[k]));
            if (match) {
                pos += n.size();
                return i;
            }
        }
        return -1;
    }
};

std::optional<Date> fromFields(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                               int64_t second, int64_t nanos, int64_t offsetSeconds) {
    CivilTime t;
    t.year = year;
    t.month = static_cast<int>(month);
    t.day = static_cast<int>(day);
    t.hour = static_cast<int>(hour);
    t.minute = static_cast<int>(minute);
    // A leap second reads as the first instant of the next minute.
    bool leap = second == 60;
    t.second = leap ? 59 : static_cast<int>(second);
    // The 64-bit month is range-checked before isValid looks at its narrowed int copy.
    if (month < 1 || month > 12 || !t.isValid()) return std::nullopt;
    // Subtracting the offset turns local wall time into UTC: 23:30:09 at +05:45, minus 20700
    // seconds, gives 17:45:09. A second of 60 becomes 59 plus one, with its fraction dropped.
    int64_t unix = t.toUnixSeconds() + (leap ? 1 : 0) - offsetSeconds;
    return makeDate(unix, leap ? 0 : nanos);
}

}  // namespace

std::string formatISO8601(Date date, int fractionDigits, int offsetSeconds) {
    int64_t seconds, nanos;
    if (!split(date, seconds, nanos)) return {};
    if (fractionDigits < 0) fractionDigits = 0;
    if (fractionDigits > 9) fractionDigits = 9;
    // Adding the offset before the calendar conversion makes the fields show wall time in that
    // zone. The fraction is the same in every zone.
    CivilTime t = CivilTime::fromUnixSeconds(seconds + offsetSeconds);
    char buf[96];
    int n = std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d", static_cast<long long>(t.year),
                          t.month, t.day, t.hour, t.minute, t.second);
    std::string out(buf, size_t(n));
    if (fractionDigits > 0) {
        char frac[16];
        // The nanoseconds print as nine zero-padded digits and are cut to the requested count, so
        // 250000000 at 3 digits gives "250" and nothing rounds up.
        std::snprintf(frac, sizeof frac, "%09lld", static_cast<long long>(nanos));
        out += '.';
        out.append(frac, size_t(fractionDigits));
    }
    if (offsetSeconds == 0) {
        out += 'Z';
    } else {
        int a = std::abs(offsetSeconds);
        // Only hours and minutes of the offset print, so -18000 gives "-05:00".
        std::snprintf(buf, sizeof buf, "%c%02d:%02d", offsetSeconds < 0 ? '-' : '+', a / 3600, a / 60 % 60);
        out += buf;
    }
    return out;
}

std::optional<Date> parseISO8601(std::string_view text) {
    Cursor c{text};
    int64_t year, month, day, hour, minute, second, nanos = 0;
    if (!c.digits(4, year) || !c.take('-') || !c.digits(2, month) || !c.take('-') || !c.digits(2, day))
        return std::nullopt;
    if (!c.takeAnyOf("Tt ")) return std::nullopt;
    if (!c.digits(2, hour) || !c.take(':') || !c.digits(2, minute) || !c.take(':') || !c.digits(2, second))
        return std::nullopt;
    if (c.takeAnyOf(".,")) {
        int count = 0;
        int64_t scale = 100000000;
        while (!c.atEnd() && std::isdigit(static_cast<unsigned char>(c.peek()))) {
            // The first fraction digit is worth 1e8 nanoseconds, the next 1e7 and so on, so ",5"
            // gives 500000000. Digits past the ninth are read but ignored.
            if (count < 9) nanos += (c.peek() - '0') * scale;
            scale /= 10;
            ++count;
            ++c.pos;
        }
        if (count == 0) return std::nullopt;
    }
    int64_t offset = 0;
    if (c.takeAnyOf("Zz")) {
        offset = 0;
    } else if (c.peek() == '+' || c.peek() == '-') {
        bool negative = c.peek() == '-';
        ++c.pos;
        int64_t oh, om = 0;
        // The zone may be +HH, +HHMM or +HH:MM. Two bare hour digits are accepted only at the end
        // of the text.
        if (!c.digits(2, oh)) return std::nullopt;
        if (c.take(':')) {
            if (!c.digits(2, om)) return std::nullopt;
        } else if (!c.atEnd()) {
            if (!c.digits(2, om)) return std::nullopt;
        }
        if (oh > 23 || om > 59) return std::nullopt;
        offset = (oh * 3600 + om * 60) * (negative ? -1 : 1);
    } else {
        return std::nullopt;
    }
    if (!c.atEnd() || hour > 23) return std::nullopt;
    return fromFields(year, month, day, hour, minute, second, nanos, offset);
}

std::string formatHTTPDate(Date date) {
    int64_t seconds, nanos;
    if (!split(date, seconds, nanos)) return {};
    CivilTime t = CivilTime::fromUnixSeconds(seconds);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04lld %02d:%02d:%02d GMT", kWeekdays[t.weekday], t.day,
                  kMonths[t.month - 1], static_cast<long long>(t.year), t.hour, t.minute, t.second);
    return buf;
}

std::optional<Date> parseHTTPDate(std::string_view text) {
    // Reads the clock for the two-digit-year rule; the two-argument overload lets callers fix
    // "now".
    return parseHTTPDate(text, Date::now());
}

std::optional<Date> parseHTTPDate(std::string_view text, Date now) {
    Cursor c{text};
    c.skipSpaces();
    int64_t year = 0, month, day, hour, minute, second;
    auto time = [&] {
        return c.digits(2, hour) && c.take(':') && c.digits(2, minute) && c.take(':') && c.digits(2, second);
    };
    auto zone = [&] {
        c.skipSpaces();
        static const char* const kZones[] = {"GMT", "UTC"};
        return c.name(kZones, 2) >= 0;
    };
    size_t start = c.pos;
    // Long weekday names are tried first. If none matches with a comma after it, pos goes back to
    // the start, and after a short name the comma decides between IMF-fixdate and asctime.
    if (c.name(kLongWeekdays, 7) >= 0 && c.take(',')) {
        // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
        c.skipSpaces();
        int64_t yy;
        if (!c.digits(2, day) || !c.take('-')) return std::nullopt;
        int m = c.name(kMonths, 12);
        if (m < 0 || !c.take('-') || !c.digits(2, yy) || !c.take(' ') || !time() || !zone())
            return std::nullopt;
        month = m + 1;
        int64_t nowYear = CivilTime::fromUnixSeconds(static_cast<int64_t>(now.unixSeconds())).year;
        // The two digits take the century of now, then step back 100 years if that lands more than
        // 50 years ahead. With now in 2024, "80" gives 2080, which is past 2074, so the year
        // becomes 1980; "60" stays 2060.
        year = nowYear - nowYear % 100 + yy;
        if (year > nowYear + 50) year -= 100;
    } else {
        c.pos = start;
        if (c.name(kWeekdays, 7) < 0) return std::nullopt;
        if (c.take(',')) {
            // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
            c.skipSpaces();
            if (!c.digitsBetween(1, 2, day) || !c.take(' ')) return std::nullopt;
            int m = c.name(kMonths, 12);
            if (m < 0 || !c.take(' ') || !c.digits(4, year) || !c.take(' ') || !time() || !zone())
                return std::nullopt;
            month = m + 1;
        } else {
            // asctime: "Sun Nov  6 08:49:37 1994"
            if (!c.take(' ')) return std::nullopt;
            int m = c.name(kMonths, 12);
            if (m < 0 || !c.take(' ')) return std::nullopt;
            // An optional second space allows the padded single-digit day of asctime, as in "Nov
            // 6".
            c.take(' ');
            if (!c.digitsBetween(1, 2, day) || !c.take(' ') || !time() || !c.take(' ') || !c.digits(4, year))
                return std::nullopt;
            month = m + 1;
        }
    }
    c.skipSpaces();
    if (!c.atEnd()) return std::nullopt;
    // A second of 60 gets through here, and fromFields reads it as the start of the next minute.
    if (hour > 23 || second > 60) return std::nullopt;
    return fromFields(year, month, day, hour, minute, second, 0, 0);
}

}  // namespace fnd
