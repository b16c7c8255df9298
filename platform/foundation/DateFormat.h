#pragma once
// Fixed text forms of dates that the wire formats use.
//
// ISO 8601 (internet profile): "2024-03-01T17:45:09Z", "2024-03-01T17:45:09.250Z",
// "2024-03-01T23:30:09+05:45". Formatting truncates to the requested fraction digits (0...9);
// an offset of 0 prints "Z". Parsing wants the date, the time with seconds and a zone
// ("Z", "+HH:MM", "+HHMM" or "+HH"); a fraction of any length may follow the seconds.
//
// HTTP-date: formatting gives the preferred form "Sun, 06 Nov 1994 08:49:37 GMT"; parsing
// also takes the obsolete RFC 850 ("Sunday, 06-Nov-94 08:49:37 GMT") and asctime
// ("Sun Nov  6 08:49:37 1994") forms. A two-digit year that would lie more than 50 years in
// the future is read as the most recent past year with those digits.
//
// Anything malformed or out of range parses to nullopt.

#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Date.h"

namespace fnd {

std::string formatISO8601(Date date, int fractionDigits = 0, int offsetSeconds = 0);
std::optional<Date> parseISO8601(std::string_view text);

std::string formatHTTPDate(Date date);
std::optional<Date> parseHTTPDate(std::string_view text);
// The same, with "now" given, for the two-digit-year rule.
std::optional<Date> parseHTTPDate(std::string_view text, Date now);

}  // namespace fnd
