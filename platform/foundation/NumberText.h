#pragma once
// fnd::parsePlainDouble — a plain decimal text read as the nearest double, the same on every
// machine whatever its locale: an optional "+" or "-", then digits with at most one "."
// (".5" and "5." are numbers). No exponent, spaces, group separators, "inf" or "nan";
// anything else, or a value beyond the double range, answers nothing.

#include <optional>
#include <string_view>

namespace fnd {

std::optional<double> parsePlainDouble(std::string_view text);

}  // namespace fnd
