#include "platform/foundation/NumberText.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace fnd {

// Checks the characters itself before handing the rest to std::from_chars in fixed format, which
// does not depend on the locale.
std::optional<double> parsePlainDouble(std::string_view text) {
    bool negative = false;
    // from_chars does not accept a leading "+", so the sign is removed here and applied at the
    // end.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    int digits = 0, points = 0;
    for (char c : text) {
        if (c >= '0' && c <= '9')
            ++digits;
        else if (c == '.')
            ++points;
        else
            return std::nullopt;
    }
    // At least one digit is required, so ".", "+" and empty text are refused.
    if (digits == 0 || points > 1) return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
    return negative ? -value : value;
}

}  // namespace fnd
