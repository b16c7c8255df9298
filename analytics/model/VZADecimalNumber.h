#pragma once
// VZADecimalNumber — an exact decimal number: a signed mantissa of at most 38 decimal
// digits times a power of ten (exponent -128 to 127), the precision audience filters and
// ad event IDs are compared with. Values are kept normalised (no trailing zeros in the
// mantissa), so equal numbers have equal representations and compare exactly.
//
// VZAIsDecimalString accepts an optional sign followed by digits with an optional trailing
// point, or by optional digits, a point and digits; nothing else (no exponents, spaces or
// separators). VZADecimalNumberFromString parses such a text; a value with more than 38
// significant digits (leading and trailing zeros are free) is refused rather than
// rounded, with monitor message 26003.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class VZADecimalNumber {
  public:
    static constexpr int kMaxDigits = 38;
    static constexpr int kMinExponent = -128;
    static constexpr int kMaxExponent = 127;

    VZADecimalNumber() = default;  // zero
    // nullopt when the value needs more than 38 digits or an exponent out of range.
    static std::optional<VZADecimalNumber> make(__int128 mantissa, int exponent);
    static VZADecimalNumber fromInt64(int64_t value);

    __int128 mantissa() const { return mantissa_; }
    int exponent() const { return exponent_; }
    bool isNegative() const { return mantissa_ < 0; }
    bool isZero() const { return mantissa_ == 0; }

    // Plain decimal text without exponent: "-0.05", "1200", "0".
    std::string description() const;
    double doubleValue() const;

    std::strong_ordering operator<=>(const VZADecimalNumber& other) const;
    bool operator==(const VZADecimalNumber& other) const = default;

  private:
    __int128 mantissa_ = 0;
    int exponent_ = 0;
};

bool VZAIsDecimalString(std::string_view text);
// Logs 26001 (not a decimal text), 26002 (out of the type's range) or 26003 (more than
// 38 significant digits) at level 2 with the text as context, and answers nullopt.
std::optional<VZADecimalNumber> VZADecimalNumberFromString(std::string_view text);
