/*
 * Parses and prints the exact decimal amounts of Decimal.h: parse folds every digit into one
 * unsigned magnitude, counts digits after the point as a negative exponent and applies the sign
 * last, while description pads zeros and places the point to turn mantissa and exponent back into
 * text.
 */
#include "platform/store/Decimal.h"

#include <limits>

namespace store {

std::optional<Decimal> Decimal::parse(std::string_view text) {
    if (text.empty()) return std::nullopt;
    bool negative = false;
    size_t at = 0;
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        at = 1;
    }
    bool sawDigit = false, sawPoint = false;
    uint64_t mantissa = 0;
    int32_t exponent = 0;
    // A negative amount may reach one more than int64_t's maximum, because int64_t holds
    // -9223372036854775808 but not its positive.
    const uint64_t limit = uint64_t(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
    for (; at < text.size(); ++at) {
        char c = text[at];
        if (c == '.') {
            if (sawPoint) return std::nullopt;
            sawPoint = true;
            continue;
        }
        if (c < '0' || c > '9') return std::nullopt;
        sawDigit = true;
        uint64_t digit = uint64_t(c - '0');
        // Checked before multiplying, so mantissa * 10 + digit can never exceed limit or wrap.
        if (mantissa > (limit - digit) / 10) return std::nullopt;
        mantissa = mantissa * 10 + digit;
        if (sawPoint) {
            if (exponent == std::numeric_limits<int32_t>::min()) return std::nullopt;
            --exponent;
        }
    }
    if (!sawDigit) return std::nullopt;
    Decimal result;
    // Negating in unsigned arithmetic lets the largest negative magnitude land on int64_t's
    // minimum.
    result.mantissa = negative ? int64_t(0 - mantissa) : int64_t(mantissa);
    result.exponent = exponent;
    return result;
}

std::string Decimal::description() const {
    bool negative = mantissa < 0;
    uint64_t magnitude = negative ? 0 - uint64_t(mantissa) : uint64_t(mantissa);
    std::string digits = std::to_string(magnitude);
    if (magnitude == 0) return "0";
    if (exponent >= 0) {
        digits.append(size_t(exponent), '0');
    } else {
        size_t fraction = size_t(-int64_t(exponent));
        // Example {5, -3}: "5" with three fraction digits is padded to "0005", then the point goes
        // before the last three, giving "0.005".
        if (digits.size() <= fraction) digits.insert(0, fraction - digits.size() + 1, '0');
        digits.insert(digits.size() - fraction, 1, '.');
    }
    return negative ? "-" + digits : digits;
}

}  // namespace store
