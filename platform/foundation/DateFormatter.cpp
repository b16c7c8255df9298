/*
 * Turns a pattern string into a list of tokens once, then walks that list both to format a Date
 * and to parse text back into one. tokenize() splits the pattern into runs of literal text and
 * runs of one repeated field letter, so string() and date() only switch on each token's field and
 * count. string() converts the instant to civil time shifted by the zone offset and appends each
 * token's text. date() drives a small cursor-based Parser over the input and collects fields into
 * locals that default to 1970-01-01 00:00:00, then validates them and subtracts either the parsed
 * offset or the formatter's zone offset.
 */
#include "platform/foundation/DateFormatter.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "platform/foundation/CivilTime.h"

namespace fnd {

namespace {

const char* const kMonthNames[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};
const char* const kWeekdayNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};

// Tells date() whether the next token reads digits, which makes the current numeric token take its
// exact width. M, L, e and c count as numeric only up to two letters, since three or more letters
// mean names. Literal tokens (field 0) and zone fields answer false.
bool isNumericField(char f, int count) {
    switch (f) {
        case 'y':
        case 'u':
        case 'Y':
        case 'd':
        case 'D':
        case 'h':
        case 'H':
        case 'k':
        case 'K':
        case 'm':
        case 's':
        case 'S':
        case 'A':
            return true;
        case 'M':
        case 'L':
        case 'e':
        case 'c':
            return count <= 2;
        default:
            return false;
    }
}

// Zero-pads the magnitude to at least width digits and puts any minus sign in front, so padded(-5,
// 3) gives "-005". Wider values are never cut, so padded(2024, 2) stays "2024".
std::string padded(int64_t value, int width) {
    char buf[32];
    if (value < 0) {
        std::snprintf(buf, sizeof buf, "-%0*lld", width, static_cast<long long>(-value));
    } else {
        std::snprintf(buf, sizeof buf, "%0*lld", width, static_cast<long long>(value));
    }
    return buf;
}

// "+HH", "+HHMM" or "+HH:MM" (with seconds when the offset has them).
std::string offsetText(int offset, bool colon, bool minutesOptional) {
    char sign = offset < 0 ? '-' : '+';
    int a = std::abs(offset);
    // Splits the absolute offset in seconds, so -19800 gives sign '-', h 5, m 30 and s 0.
    int h = a / 3600, m = a / 60 % 60, s = a % 60;
    std::string out(1, sign);
    out += padded(h, 2);
    // With minutesOptional, a whole-hour offset stops after the hours, so 3600 gives "+01". It
    // applies only when both minutes and seconds are zero.
    if (minutesOptional && m == 0 && s == 0) return out;
    if (colon) out += ':';
    out += padded(m, 2);
    if (s) {
        if (colon) out += ':';
        out += padded(s, 2);
    }
    return out;
}

// A zero offset is plain "GMT" in both forms. The long form appends a colon offset, as in
// "GMT+05:30". The short form drops the hour's leading zero, drops zero minutes and never shows
// seconds, so 3600 gives "GMT+1" and 19800 gives "GMT+5:30".
std::string gmtText(int offset, bool longForm) {
    if (offset == 0) return "GMT";
    if (longForm) return "GMT" + offsetText(offset, true, false);
    char sign = offset < 0 ? '-' : '+';
    int a = std::abs(offset);
    std::string out = "GMT";
    out += sign;
    out += std::to_string(a / 3600);
    if (a / 60 % 60) out += ":" + padded(a / 60 % 60, 2);
    return out;
}

// A cursor over the input text. number() rewinds pos when it fails, and name() moves pos only on a
// match, so another alternative can be tried at the same place.
struct Parser {
    std::string_view s;
    size_t pos = 0;

    bool atEnd() const { return pos >= s.size(); }

    // Digits: exactly `width` when width > 0, else 1 to 10 of them.
    std::optional<int64_t> number(int width, int* digitsRead = nullptr) {
        size_t start = pos;
        bool negative = false;
        int64_t v = 0;
        int n = 0;
        // With no width, at most 10 digits are read, which fits in int64_t.
        int max = width > 0 ? width : 10;
        while (n < max && pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
            v = v * 10 + (s[pos++] - '0');
            ++n;
        }
        // A fixed width needs exactly that many digits: width 2 on "7:" reads one digit, fails and
        // rewinds pos to start.
        if (n == 0 || (width > 0 && n != width)) {
            pos = start;
            return std::nullopt;
        }
        if (digitsRead) *digitsRead = n;
        return negative ? -v : v;
    }

    // A name (full, or its first three letters), case-insensitively; answers its index.
    std::optional<int> name(const char* const* names, int count) {
        // Every full name is tried before any three-letter prefix, so "March" consumes all five
        // letters as index 2 instead of stopping after "Mar".
        for (bool full : {true, false}) {
            for (int i = 0; i < count; ++i) {
                std::string_view n(names[i]);
                if (!full) n = n.substr(0, 3);
                // Candidates longer than the remaining text are skipped, so the comparison never
                // reads past the end.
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
        }
        return std::nullopt;
    }

    // Matches case-sensitively, character by character, which is why date() calls it for both "AM"
    // and "am".
    bool literal(std::string_view text) {
        for (char c : text) {
            if (c == ' ') {
                // One blank in the pattern matches one or more blanks.
                if (atEnd() || s[pos] != ' ') return false;
                while (!atEnd() && s[pos] == ' ') ++pos;
                continue;
            }
            if (atEnd() || s[pos] != c) return false;
            ++pos;
        }
        return true;
    }

    // "Z", "GMT"/"UTC" with an optional offset, or a bare offset.
    std::optional<int> zone() {
        // A lone Z or z means offset 0.
        if (!atEnd() && (s[pos] == 'Z' || s[pos] == 'z')) {
            ++pos;
            return 0;
        }
        bool named = false;
        // GMT and UTC are matched in uppercase only. With no sign after them, the zone is offset
        // 0.
        if (s.substr(pos, 3) == "GMT" || s.substr(pos, 3) == "UTC") {
            pos += 3;
            named = true;
        }
        if (atEnd() || (s[pos] != '+' && s[pos] != '-')) {
            if (named) return 0;
            return std::nullopt;
        }
        int sign = s[pos++] == '-' ? -1 : 1;
        int hourDigits = 0;
        // Hours are read at free width, so both "+05:30" and "+0530" arrive here. Four digits
        // split into HH and MM, so 0530 gives hours 5 and minutes 30. Three digits, or five or
        // more, are rejected.
        auto h = number(0, &hourDigits);
        if (!h) return std::nullopt;
        int64_t hours = *h, minutes = 0;
        if (hourDigits == 4) {
            hours = *h / 100;
            minutes = *h % 100;
        } else if (hourDigits > 2) {
            return std::nullopt;
        } else if (!atEnd() && s[pos] == ':') {
            ++pos;
            auto m = number(2);
            if (!m) return std::nullopt;
            minutes = *m;
        }
        // Offsets are bounded to 23:59 either way. The result is seconds east of GMT, so "-0800"
        // gives -28800.
        if (hours > 23 || minutes > 59) return std::nullopt;
        return sign * static_cast<int>(hours * 3600 + minutes * 60);
    }
};

}  // namespace

// tokens_ is built from pattern_ after the move. This works because the class declares pattern_
// before tokens_.
DateFormatter::DateFormatter(std::string pattern, TimeZone zone)
    : pattern_(std::move(pattern)), zone_(zone), tokens_(tokenize(pattern_)) {}

// Retokenizes because string() and date() read only tokens_, never pattern_.
void DateFormatter::setPattern(std::string pattern) {
    pattern_ = std::move(pattern);
    tokens_ = tokenize(pattern_);
}

// Adjacent literal pieces merge into one token, because addLiteral appends to the last token when
// that token is already a literal. Field tokens carry their letter and run length, so "yyyy-MM"
// gives {y,4}, the literal "-" and {M,2}.
std::vector<DateFormatter::Token> DateFormatter::tokenize(std::string_view p) {
    std::vector<Token> out;
    auto addLiteral = [&](std::string_view text) {
        if (text.empty()) return;
        if (out.empty() || out.back().field != 0) out.push_back(Token{});
        out.back().literal += text;
    };
    for (size_t i = 0; i < p.size();) {
        char c = p[i];
        // A doubled quote outside quoted text is one literal quote.
        if (c == '\'') {
            if (i + 1 < p.size() && p[i + 1] == '\'') {
                addLiteral("'");
                i += 2;
                continue;
            }
            size_t j = i + 1;
            std::string text;
            // Inside quoted text a doubled quote adds one quote, and the first single quote closes
            // the text, so 'It''s' yields It's. An unterminated quote takes the rest of the
            // pattern, and i = j + 1 then ends the loop.
            while (j < p.size()) {
                if (p[j] == '\'') {
                    if (j + 1 < p.size() && p[j + 1] == '\'') {
                        text += '\'';
                        j += 2;
                        continue;
                    }
                    break;
                }
                text += p[j++];
            }
            addLiteral(text);
            i = j + 1;
            continue;
        }
        // A run of one repeated letter forms a token whose count is the run length, so "MMMM" is
        // {M,4}. Letters outside the known set stay literal with all their repeats, so an unquoted
        // T is copied as is.
        if (std::isalpha(static_cast<unsigned char>(c))) {
            size_t j = i;
            while (j < p.size() && p[j] == c) ++j;
            static const std::string_view known = "GyuYMLdDEecahHkKmsSAZXxzO";
            if (known.find(c) != std::string_view::npos) {
                out.push_back(Token{c, static_cast<int>(j - i), {}});
            } else {
                addLiteral(p.substr(i, j - i));
            }
            i = j;
            continue;
        }
        // Any other character, such as '-', ':' or a space, is literal text.
        addLiteral(p.substr(i, 1));
        ++i;
    }
    return out;
}

std::string DateFormatter::string(Date date) const {
    double unix = date.unixSeconds();
    // Non-finite dates, and dates more than 1e14 seconds from the epoch, format as an empty
    // string.
    if (!std::isfinite(unix) || std::fabs(unix) > 1e14) return {};
    // The offset is taken from the zone for this particular instant.
    int offset = zone_.secondsFromGMT(date);
    // The floor keeps micros non-negative for times before the epoch: -1.25 gives whole -2 and
    // micros 750000.
    double whole = std::floor(unix);
    int64_t micros = std::llround((unix - whole) * 1e6);
    int64_t seconds = static_cast<int64_t>(whole);
    // Rounding can reach a full second: 0.9999996 s rounds to 1000000 micros, which carries into
    // seconds.
    if (micros >= 1000000) {
        ++seconds;
        micros -= 1000000;
    }
    // Civil fields come from local seconds (UTC plus offset), so every field below is in the
    // formatter's zone.
    CivilTime t = CivilTime::fromUnixSeconds(seconds + offset);
    std::string out;
    for (const Token& tok : tokens_) {
        const int n = tok.count;
        switch (tok.field) {
            case 0:
                out += tok.literal;
                break;
            case 'G':
                out += t.year > 0 ? "AD" : "BC";
                break;
            case 'y':
            case 'u':
            case 'Y':
                // y, u and Y all print the civil year. "yy" keeps the last two digits made
                // non-negative, so 2024 gives "24" and -5 gives "95". Other counts pad to the
                // count without cutting digits.
                out += n == 2 ? padded(((t.year % 100) + 100) % 100, 2) : padded(t.year, n);
                break;
            case 'M':
            case 'L':
                // One or two letters print the number, three the abbreviated name, four the full
                // name, and five or more the first letter.
                if (n <= 2)
                    out += padded(t.month, n);
                else if (n == 3)
                    out += std::string_view(kMonthNames[t.month - 1]).substr(0, 3);
                else if (n == 4)
                    out += kMonthNames[t.month - 1];
                else
                    out += kMonthNames[t.month - 1][0];
                break;
            case 'd':
                out += padded(t.day, n);
                break;
            case 'D':
                out += padded(t.dayOfYear, n);
                break;
            case 'e':
            case 'c':
                if (n <= 2) {
                    // Weekday numbers start at 1, so t.weekday 0 (Sunday in kWeekdayNames) prints
                    // 1.
                    out += padded(t.weekday + 1, n);
                    break;
                }
                // Three or more e or c letters use the same name forms as E.
                [[fallthrough]];
            case 'E':
                // One to three letters give three letters, four the full name, five the first
                // letter, and six or more the first two letters, as in "Tu".
                if (n <= 3)
                    out += std::string_view(kWeekdayNames[t.weekday]).substr(0, 3);
                else if (n == 4)
                    out += kWeekdayNames[t.weekday];
                else if (n == 5)
                    out += kWeekdayNames[t.weekday][0];
                else
                    out += std::string_view(kWeekdayNames[t.weekday]).substr(0, 2);
                break;
            case 'a':
                out += t.hour < 12 ? "AM" : "PM";
                break;
            case 'h':
                // h runs 1–12, with hour 0 printing 12 and hour 13 printing 1. K runs 0–11, and k
                // runs 1–24 with midnight printed as 24.
                out += padded(t.hour % 12 == 0 ? 12 : t.hour % 12, n);
                break;
            case 'H':
                out += padded(t.hour, n);
                break;
            case 'K':
                out += padded(t.hour % 12, n);
                break;
            case 'k':
                out += padded(t.hour == 0 ? 24 : t.hour, n);
                break;
            case 'm':
                out += padded(t.minute, n);
                break;
            case 's':
                out += padded(t.second, n);
                break;
            case 'S': {
                // Digits come from the microseconds padded to six, followed by zeros, so 5000
                // micros with SSS gives "005". Digits past the sixth are always zero.
                std::string digits = padded(micros, 6) + "000";
                while (static_cast<int>(digits.size()) < n) digits += '0';
                out += digits.substr(0, size_t(n));
                break;
            }
            case 'A':
                // Milliseconds of the local day, so 01:00:00.250 gives 3600250.
                out += padded((int64_t(t.hour) * 3600 + t.minute * 60 + t.second) * 1000 + micros / 1000, n);
                break;
            case 'Z':
                // Z through ZZZ give "+HHMM", ZZZZ gives the long GMT form, and five or more give
                // "Z" at zero, else "+HH:MM".
                if (n <= 3)
                    out += offsetText(offset, false, false);
                else if (n == 4)
                    out += gmtText(offset, true);
                else
                    out += offset == 0 ? "Z" : offsetText(offset, true, false);
                break;
            case 'X':
            case 'x':
                // X prints "Z" at zero and x never does. Counts 3 and 5 use colons, and count 1
                // omits whole-hour minutes, so X at +01:00 gives "+01" and xxx gives "+01:00".
                if (tok.field == 'X' && offset == 0) {
                    out += 'Z';
                } else {
                    out += offsetText(offset, n == 3 || n == 5, n == 1);
                }
                break;
            case 'z':
            case 'O':
                // z and O use the short GMT form up to three letters and the long form from four.
                out += gmtText(offset, n >= 4);
                break;
        }
    }
    return out;
}

std::optional<Date> DateFormatter::date(std::string_view text) const {
    Parser p{text};
    // These are the defaults for fields the pattern lacks. The optional holders record fields
    // whose effect is applied only after the loop.
    int64_t year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0, nanos = 0;
    std::optional<int64_t> dayOfYear, hour12;
    std::optional<bool> pm;
    std::optional<int> offset;
    for (size_t i = 0; i < tokens_.size(); ++i) {
        const Token& tok = tokens_[i];
        // A numeric field directly followed by another takes exactly its width.
        bool adjacent = i + 1 < tokens_.size() && isNumericField(tokens_[i + 1].field, tokens_[i + 1].count);
        // Width 0 reads greedily, up to 10 digits. "yyyyMMdd" reads 4, 2 and then the rest from
        // "20240315", while "yyyy-MM-dd" still accepts "2024-3-5".
        int width = adjacent ? tok.count : 0;
        const int n = tok.count;
        switch (tok.field) {
            case 0:
                if (!p.literal(tok.literal)) return std::nullopt;
                break;
            case 'G':
                // The era must be present, but its value does not change the year.
                if (!p.literal("AD") && !p.literal("BC")) return std::nullopt;
                break;
            case 'y':
            case 'u':
            case 'Y': {
                int digits = 0;
                auto v = p.number(width, &digits);
                if (!v) return std::nullopt;
                year = *v;
                // Only a two-digit input for a two-letter year pivots. With now 2024, start is
                // 1944 and the base is 1900, so "50" gives 1950, while "30" gives 1930, which is
                // below 1944 and becomes 2030.
                if (n == 2 && digits == 2) {
                    int64_t nowYear =
                        CivilTime::fromUnixSeconds(static_cast<int64_t>(Date::now().unixSeconds())).year;
                    int64_t start = nowYear - 80;
                    year = start - ((start % 100) + 100) % 100 + *v;
                    if (year < start) year += 100;
                }
                break;
            }
            case 'M':
            case 'L':
                if (n <= 2) {
                    auto v = p.number(width);
                    if (!v) return std::nullopt;
                    month = *v;
                } else {
                    // Month names match in full or as three letters, case-insensitively.
                    auto m = p.name(kMonthNames, 12);
                    if (!m) return std::nullopt;
                    month = *m + 1;
                }
                break;
            case 'e':
            case 'c':
                if (n <= 2) {
                    // Weekdays, numeric or named, are read for shape only and never set or check
                    // the date.
                    if (!p.number(width)) return std::nullopt;
                    break;
                }
                [[fallthrough]];
            case 'E':
                if (!p.name(kWeekdayNames, 7)) return std::nullopt;
                break;
            case 'a':
                // Only all-uppercase or all-lowercase markers are accepted.
                if (p.literal("AM") || p.literal("am"))
                    pm = false;
                else if (p.literal("PM") || p.literal("pm"))
                    pm = true;
                else
                    return std::nullopt;
                break;
            case 'd':
            case 'D':
            case 'H':
            case 'h':
            case 'K':
            case 'k':
            case 'm':
            case 's': {
                auto v = p.number(width);
                if (!v) return std::nullopt;
                switch (tok.field) {
                    case 'd':
                        day = *v;
                        break;
                    case 'D':
                        dayOfYear = *v;
                        break;
                    case 'H':
                        hour = *v;
                        break;
                    case 'k':
                        // 24 maps to midnight. The range is checked on the raw value, so 0 and 25
                        // fail.
                        hour = *v == 24 ? 0 : *v;
                        if (*v < 1 || *v > 24) return std::nullopt;
                        break;
                    case 'h':
                        if (*v < 1 || *v > 12) return std::nullopt;
                        // 12 is stored as 0, so the later PM step gives 12 for 12 PM and 0 for 12
                        // AM.
                        hour12 = *v % 12;
                        break;
                    case 'K':
                        if (*v > 11) return std::nullopt;
                        hour12 = *v;
                        break;
                    case 'm':
                        minute = *v;
                        break;
                    case 's':
                        second = *v;
                        break;
                }
                break;
            }
            case 'S': {
                int digits = 0;
                // start is saved so the same digits can be re-read as a fraction: "5" gives
                // 500000000 ns and "123" gives 123000000.
                size_t start = p.pos;
                auto v = p.number(width, &digits);
                if (!v) return std::nullopt;
                // Re-read the digits as a fraction (only the first nine count).
                nanos = 0;
                int64_t scale = 100000000;
                for (int k = 0; k < digits && k < 9; ++k, scale /= 10)
                    nanos += (text[start + size_t(k)] - '0') * scale;
                break;
            }
            case 'A': {
                auto v = p.number(width);
                // Milliseconds of the day, so 3600250 gives 01:00:00.250. A full day or more is
                // rejected.
                if (!v || *v >= 86400000) return std::nullopt;
                hour = *v / 3600000;
                minute = *v / 60000 % 60;
                second = *v / 1000 % 60;
                nanos = *v % 1000 * 1000000;
                break;
            }
            case 'Z':
            case 'X':
            case 'x':
            case 'z':
            case 'O': {
                // All zone fields share one reader, so any of them accepts any supported form. For
                // example, ZZZZZ accepts "GMT+0530".
                auto z = p.zone();
                if (!z) return std::nullopt;
                offset = z;
                break;
            }
        }
    }
    // Any unconsumed trailing text makes the parse fail.
    if (!p.atEnd()) return std::nullopt;
    // A 12-hour field overrides H and counts as AM without a marker. With only H and a PM marker,
    // hours under 12 move forward, so 3 with PM gives 15.
    if (hour12)
        hour = *hour12 + (pm.value_or(false) ? 12 : 0);
    else if (pm && hour < 12 && *pm)
        hour += 12;
    CivilTime t;
    t.year = year;
    // Day of year overrides month and day. In a year whose February has 28 days, day 60 subtracts
    // 31 and then 28, leaving March 1.
    if (dayOfYear) {
        if (*dayOfYear < 1 || *dayOfYear > (CivilTime::isLeapYear(year) ? 366 : 365)) return std::nullopt;
        int64_t rest = *dayOfYear;
        int m = 1;
        while (rest > CivilTime::daysInMonth(year, m)) rest -= CivilTime::daysInMonth(year, m++);
        month = m;
        day = rest;
    }
    // These coarse bounds protect the int narrowing below. Checks that depend on the calendar are
    // left to CivilTime::isValid.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    t.month = static_cast<int>(month);
    t.day = static_cast<int>(day);
    t.hour = static_cast<int>(hour);
    t.minute = static_cast<int>(minute);
    t.second = static_cast<int>(second);
    if (!t.isValid()) return std::nullopt;
    // local is the wall-clock time read as if it were UTC. A parsed offset is subtracted, so 12:00
    // at +0200 becomes 10:00 UTC; otherwise the formatter's zone chooses the offset for that local
    // time.
    int64_t local = t.toUnixSeconds();
    int zoneOffset = offset ? *offset : zone_.secondsFromGMTForLocalTime(local);
    return Date::fromUnix(static_cast<double>(local - zoneOffset) + static_cast<double>(nanos) / 1e9);
}

}  // namespace fnd
