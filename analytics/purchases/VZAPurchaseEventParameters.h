#pragma once
// The parameters of a purchase event: what a store product, the transaction that bought it
// and the app's receipt entries say about one purchase ("product_id", "price", "quantity",
// "value", "currency", "product_name", "_did", "subscription", "free_trial",
// "price_is_discounted", "original_price"), plus the markers the transaction reporter
// turns into the event's name and never sends: "invalid" (judged invalid), "sub_renew"
// (a renewal) and "sub_convert" (a renewal after a free trial).
//
// What a caller may rely on:
// - Money is in micros (millionths of the currency unit) as signed 64-bit integers, the
//   exact decimal product cut toward zero. An amount outside the 64-bit range is never
//   wrapped or clamped: the purchase is not described (level 2, 22002).
// - A purchase without a product, product identifier, price, value (quantity 0) or
//   currency gives nullopt: it is not reported at all.
// - A purchase the receipt does not show (no entry for the product, or for a product
//   with several entries none at the transaction's date) is marked "invalid".
// - Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "analytics/model/VZADecimalNumber.h"
#include "analytics/model/VZAValue.h"
#include "analytics/purchases/VZAInAppPurchaseItem.h"
#include "platform/store/PaymentTransaction.h"
#include "platform/store/Product.h"

// quantity × price × 1,000,000 cut toward zero; nullopt when it leaves the 64-bit range.
std::optional<int64_t> VZAPurchaseValueMicros(const VZADecimalNumber& price, int64_t quantity);
// The same for a store price.
std::optional<int64_t> VZAPurchaseValueMicros(const store::Decimal& price, int64_t quantity);

// The low 64 bits of the MD5 of original transaction ID, web order line item ID (decimal
// digits, when given) and product ID; -1 when either identifier is empty.
int64_t VZAPurchaseDedupeID(const std::string& originalTransactionID,
                            std::optional<uint64_t> webOrderLineItemID, const std::string& productID);

// Sets "sub_renew" or "sub_convert" when `entry` renews an earlier purchase (its original
// transaction differs from its own): "sub_convert" when the entry before it among the
// product's entries (oldest first) was a free trial, "sub_renew" otherwise.
void VZAMarkSubscriptionRenewal(VZAParameters& parameters,
                                const std::vector<VZAInAppPurchaseItem>& productEntries,
                                const VZAInAppPurchaseItem& entry);

// The event parameters of one purchase; nullopt when it cannot be described.
std::optional<VZAParameters> VZAPurchaseEventParameters(const store::ProductPtr& product,
                                                        const store::PaymentTransactionPtr& transaction,
                                                        const std::vector<VZAInAppPurchaseItem>& entries);
