/*
 * Parses version strings into comparable numbers, checks an app name against a fixed prefix
 * followed by digits, and substitutes a text's first placeholder. The version parser splits on the
 * build marker, then on dots. It reads each piece's leading integer through integerValue, which
 * saturates rather than overflows.
 */
#include "pavirel/util/PVUtilities.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// Always returns at least one piece. An empty text gives one empty piece, and adjacent or trailing
// separators give empty pieces, which integerValue reads as 0.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (true) {
        size_t end = text.find(separator, start);
        if (end == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

// The integer value of a text's leading digits: leading blanks and one sign are skipped;
// no digits give 0; values too large for 64 bits saturate.
double integerValue(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t value = 0;
    bool saturated = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        int digit = text[i] - '0';
        // Stops before value * 10 + digit could exceed INT64_MAX. A negative saturated value maps
        // to INT64_MIN.
        if (value > (INT64_MAX - digit) / 10) {
            saturated = true;
            break;
        }
        value = value * 10 + digit;
    }
    if (saturated) return negative ? double(INT64_MIN) : double(INT64_MAX);
    return negative ? -double(value) : double(value);
}

}  // namespace

double PVVersionNumberFromString(std::string_view version) {
    // Only parts[0] and parts[1] are read, so "1.0b5b9" gives the same value as "1.0b5".
    std::vector<std::string_view> parts = split(version, 'b');
    std::vector<std::string_view> release = split(parts[0], '.');
    double number = 0;
    for (size_t i = 0; i < release.size(); ++i)
        number += integerValue(release[i]) * std::pow(10.0, -2.0 * double(i));
    if (parts.size() >= 2) {
        double build = integerValue(parts[1]);
        // Worked example for build 3 on "2.1.5": (0.003 - 1) * 1e-6 = -0.000000997, which lowers
        // 2.0105 to 2.010499003.
        number += (build * 0.001 - 1) * std::pow(10.0, -2.0 * double(release.size()));
    }
    return number;
}

bool PVNameIsPavirelApp(std::string_view name) {
    static constexpr std::string_view kHub = "pavirel";
    if (name.size() < kHub.size()) return false;
    for (size_t i = 0; i < kHub.size(); ++i) {
        char c = name[i];
        // Only ASCII capitals are folded, and any other byte must match exactly.
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (c != kHub[i]) return false;
    }
    for (size_t i = kHub.size(); i < name.size(); ++i)
        if (name[i] < '0' || name[i] > '9') return false;
    return true;
}

std::string PVTextWithObject(std::string_view text, std::string_view object) {
    std::string line(text);
    // Only the first "%@" is replaced, and later ones stay as they are.
    if (const size_t at = line.find("%@"); at != std::string::npos) line.replace(at, 2, object);
    return line;
}
