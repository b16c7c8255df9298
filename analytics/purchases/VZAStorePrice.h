#pragma once
// Store prices in the analytics library's decimal type. The store quotes a price as an
// exact mantissa and power of ten (store::Decimal); VZADecimalNumber holds every such value
// whose exponent lies within its range, so the conversion is exact or refused, never
// rounded.

#include <optional>

#include "analytics/model/VZADecimalNumber.h"
#include "platform/store/Decimal.h"

// nullopt when the exponent lies outside VZADecimalNumber's range.
std::optional<VZADecimalNumber> VZADecimalNumberFromStorePrice(const store::Decimal& price);
