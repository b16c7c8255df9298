/*
 * Stores exact decimals as an __int128 mantissa and a power-of-ten exponent, normalised by make so
 * that trailing zeros live in the exponent. VZADecimalNumberFromString validates a text with
 * VZAIsDecimalString, collects its significant digits and scale, and hands them to make.
 * description renders the pair back as plain text, which doubleValue also parses. Ordering works
 * on sign, then digit count plus exponent, then widened mantissas, and never on a double.
 */
#include "analytics/model/VZADecimalNumber.h"

#include <cstdlib>

#include "analytics/engine/VZAMonitor.h"

namespace {

int VZADecimalNumberDigitCount(unsigned __int128 magnitude) {
    int digits = 0;
    while (magnitude != 0) {
        magnitude /= 10;
        ++digits;
    }
    return digits;
}

// Returns the absolute value as unsigned. Negating value+1 first keeps the most negative __int128
// from overflowing; for example, -5 gives 4 + 1 = 5.
unsigned __int128 VZADecimalNumberMagnitude(__int128 value) {
    return value < 0 ? static_cast<unsigned __int128>(-(value + 1)) + 1
                     : static_cast<unsigned __int128>(value);
}

unsigned __int128 VZADecimalNumberPowerOfTen(int power) {
    unsigned __int128 result = 1;
    for (int i = 0; i < power; ++i) result *= 10;
    return result;
}

}  // namespace

std::optional<VZADecimalNumber> VZADecimalNumber::make(__int128 mantissa, int exponent) {
    VZADecimalNumber number;
    // Zero returns the default pair 0×10^0 whatever exponent was passed, so every zero prints and
    // compares the same.
    if (mantissa == 0) return number;
    int64_t e = exponent;
    while (mantissa % 10 == 0) {
        mantissa /= 10;
        ++e;
    }
    unsigned __int128 magnitude = VZADecimalNumberMagnitude(mantissa);
    int digits = VZADecimalNumberDigitCount(magnitude);
    // The digit limit is checked after trailing zeros are stripped, so 10^40 passes as mantissa 1
    // with exponent 40.
    if (digits > kMaxDigits) return std::nullopt;
    // A large exponent moves into the mantissa while the digits allow it.
    while (e > kMaxExponent && digits < kMaxDigits) {
        mantissa *= 10;
        ++digits;
        --e;
    }
    // Example: make(5, 130) widens to mantissa 5000 with exponent 127 and passes, while make(5,
    // -129) has no way to move and is refused.
    if (e > kMaxExponent || e < kMinExponent) return std::nullopt;
    number.mantissa_ = mantissa;
    number.exponent_ = static_cast<int>(e);
    return number;
}

VZADecimalNumber VZADecimalNumber::fromInt64(int64_t value) {
    // This never fails: an int64 has at most 19 digits, and stripping zeros raises the exponent to
    // at most 18.
    return *make(value, 0);
}

std::string VZADecimalNumber::description() const {
    unsigned __int128 magnitude = VZADecimalNumberMagnitude(mantissa_);
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
        magnitude /= 10;
    } while (magnitude != 0);
    std::string text;
    if (mantissa_ < 0) text = "-";
    if (exponent_ >= 0) {
        text += digits;
        // A positive exponent prints as appended zeros; for example, mantissa 12 with exponent 2
        // gives "1200".
        if (mantissa_ != 0) text.append(static_cast<size_t>(exponent_), '0');
    } else {
        size_t fraction = static_cast<size_t>(-exponent_);
        // A negative exponent places the point that many digits from the right, so 1234 with -2
        // gives "12.34". When there are too few digits, zeros are padded after "0.", so -5 with -2
        // gives "-0.05".
        if (digits.size() > fraction) {
            text += digits.substr(0, digits.size() - fraction);
            text += '.';
            text += digits.substr(digits.size() - fraction);
        } else {
            text += "0.";
            text.append(fraction - digits.size(), '0');
            text += digits;
        }
    }
    return text;
}

double VZADecimalNumber::doubleValue() const {
    // The value goes through its exact decimal text, so it is rounded only once, by strtod.
    return std::strtod(description().c_str(), nullptr);
}

std::strong_ordering VZADecimalNumber::operator<=>(const VZADecimalNumber& other) const {
    auto sign = [](__int128 m) { return m < 0 ? -1 : (m > 0 ? 1 : 0); };
    int a = sign(mantissa_), b = sign(other.mantissa_);
    // Different signs decide the order at once, and two zeros are equal.
    if (a != b || a == 0) return a <=> b;
    unsigned __int128 x = VZADecimalNumberMagnitude(mantissa_),
                      y = VZADecimalNumberMagnitude(other.mantissa_);
    int dx = VZADecimalNumberDigitCount(x), dy = VZADecimalNumberDigitCount(y);
    std::strong_ordering magnitudeOrder = std::strong_ordering::equal;
    // Digit count plus exponent is the position just past the leading digit. So 500 (1 digit,
    // exponent 2, sum 3) beats 99 (2 digits, exponent 0, sum 2) without any multiplication.
    if (dx + exponent_ != dy + other.exponent_) {
        magnitudeOrder = (dx + exponent_) <=> (dy + other.exponent_);
    } else {
        // Same order of magnitude: widen the shorter mantissa to the other's digit count
        // (both stay within 38 digits) and compare digit for digit.
        if (dx < dy) x *= VZADecimalNumberPowerOfTen(dy - dx);
        if (dy < dx) y *= VZADecimalNumberPowerOfTen(dx - dy);
        // Example: 12 (exponent 0) against 125 (exponent -1). Both sums are 2, so 12 widens to
        // 120, and 120 < 125.
        magnitudeOrder = x <=> y;
    }
    if (a > 0) return magnitudeOrder;
    return 0 <=> magnitudeOrder;  // negative numbers: the larger magnitude is the smaller
}

bool VZAIsDecimalString(std::string_view text) {
    size_t pos = 0;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
    size_t integerDigits = 0, fractionDigits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        ++pos;
        ++integerDigits;
    }
    bool point = false;
    if (pos < text.size() && text[pos] == '.') {
        point = true;
        ++pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            ++pos;
            ++fractionDigits;
        }
    }
    // Anything left over, such as an exponent letter or a space, fails. An empty text, a lone sign
    // or a lone point has no digits and is refused too.
    if (pos != text.size()) return false;
    if (integerDigits > 0) return true;  // "12", "12.", "12.5"
    return point && fractionDigits > 0;  // ".5"
}

std::optional<VZADecimalNumber> VZADecimalNumberFromString(std::string_view text) {
    const auto& monitor = VZAMonitor::shared();
    if (!VZAIsDecimalString(text)) {
        monitor->logWithLevel(2, 26001, "String value does not represent a numeric value. Value",
                              std::string(text));
        return std::nullopt;
    }
    bool negative = !text.empty() && text[0] == '-';
    std::string digits;
    int64_t exponent = 0;
    bool inFraction = false;
    for (char c : text) {
        if (c == '.') {
            inFraction = true;
        } else if (c >= '0' && c <= '9') {
            // Example "-0.0500": the integer zero is skipped, and the fraction zero only moves the
            // exponent to -1. Then "500" makes the digits "500" with exponent -4, and stripping
            // trailing zeros leaves 5 with -2, that is -0.05.
            if (digits.empty() && c == '0') {
                if (inFraction) --exponent;  // a leading zero of the fraction only scales
                continue;
            }
            digits += c;
            if (inFraction) --exponent;
        }
    }
    while (!digits.empty() && digits.back() == '0') {
        digits.pop_back();
        ++exponent;
    }
    // The 38-digit cap also keeps the mantissa within __int128 while it is accumulated below.
    if (digits.size() > static_cast<size_t>(VZADecimalNumber::kMaxDigits)) {
        monitor->logWithLevel(
            2, 26003, "Unable to create a NSDecimalNumber from string value: loss of precision. Value",
            std::string(text));
        return std::nullopt;
    }
    // If every digit was a zero, as in "-0.00", the result is plain zero and the sign is dropped.
    if (digits.empty()) return VZADecimalNumber();
    __int128 mantissa = 0;
    for (char c : digits) mantissa = mantissa * 10 + (c - '0');
    if (negative) mantissa = -mantissa;
    std::optional<VZADecimalNumber> number;
    // An exponent outside the int range skips make and leaves number empty, so it is logged as
    // 26002 like any range failure from make.
    if (exponent >= INT32_MIN && exponent <= INT32_MAX)
        number = VZADecimalNumber::make(mantissa, static_cast<int>(exponent));
    if (!number) {
        monitor->logWithLevel(2, 26002, "Unable to create a NSDecimalNumber from string value. Value",
                              std::string(text));
        return std::nullopt;
    }
    return number;
}
