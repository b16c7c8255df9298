#pragma once
// store::Product — what the store tells the app about one product it sells: identifier,
// price (exact decimal), the price locale's currency, the localized title and, for
// subscriptions with an offer, the introductory price. Products are immutable values,
// shared by pointer between the store, requests and their readers on any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/store/Decimal.h"

namespace store {

// How an introductory offer is paid.
enum class PaymentMode : int64_t { PayAsYouGo = 0, PayUpFront = 1, FreeTrial = 2 };

// An introductory (or other) price of a subscription; at run time its class is named
// kProductDiscountClassName, which readers check for before they use it.
struct ProductDiscount {
    Decimal price;
    PaymentMode paymentMode = PaymentMode::PayAsYouGo;
};
inline constexpr const char* kProductDiscountClassName = "SKProductDiscount";

struct Product {
    std::string productIdentifier;
    std::optional<Decimal> price;
    // The price locale's currency code ("USD"); absent for a locale without one.
    std::optional<std::string> priceLocaleCurrencyCode;
    std::optional<std::string> localizedTitle;
    std::optional<ProductDiscount> introductoryPrice;
};
using ProductPtr = std::shared_ptr<const Product>;

// Registers the store's run-time class names (kProductDiscountClassName) once; every entry
// point of the store calls it, and so may anyone who looks the names up first.
void registerStoreClasses();

}  // namespace store
