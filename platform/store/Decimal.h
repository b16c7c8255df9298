#pragma once
// store::Decimal — an exact decimal amount as the store quotes prices: a signed 64-bit
// mantissa times a power of ten (0.99 is {99, -2}). It is a plain carrier: the store never
// does arithmetic on prices, and readers convert it to their own number type without loss.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace store {

struct Decimal {
    int64_t mantissa = 0;
    int32_t exponent = 0;

    // Plain text with an optional sign, digits and at most one point ("-12.50", "3", ".5");
    // nullopt for anything else or more digits than the mantissa holds.
    static std::optional<Decimal> parse(std::string_view text);
    // Plain decimal text without exponent: "0.99", "1200", "-0.05".
    std::string description() const;

    bool operator==(const Decimal&) const = default;
};

}  // namespace store
