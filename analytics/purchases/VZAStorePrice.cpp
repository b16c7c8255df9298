#include "analytics/purchases/VZAStorePrice.h"

std::optional<VZADecimalNumber> VZADecimalNumberFromStorePrice(const store::Decimal& price) {
    // make() normalises trailing zeros and moves what it can between mantissa and exponent.
    return VZADecimalNumber::make(price.mantissa, price.exponent);
}
