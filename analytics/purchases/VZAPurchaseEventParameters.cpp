/*
 * Turns a store product, the transaction that bought it and the app's receipt entries into the
 * parameters of one purchase event. VZAPurchaseEventParameters first fills identifier, price,
 * value, quantity, currency and name from the product. VZAPurchaseParametersClassify then reads
 * the product's receipt entries to add "invalid", "subscription", "free_trial",
 * "price_is_discounted", "_did" and the renewal markers. VZAPurchaseParametersAdjustPrice runs
 * last because it reads those markers to rewrite prices for free trials and introductory offers.
 * Every amount goes through VZAPurchaseValueMicros, which multiplies exactly in 128 bits and
 * refuses results outside int64; no state is shared between calls.
 */
#include "analytics/purchases/VZAPurchaseEventParameters.h"

#include <limits>

#include "analytics/engine/VZAMonitor.h"
#include "analytics/identity/VZAAEU.h"
#include "analytics/model/VZAStringAdditions.h"
#include "analytics/purchases/VZAReceiptReader.h"
#include "analytics/purchases/VZAStorePrice.h"
#include "platform/foundation/Device.h"
#include "platform/runtime/Runtime.h"

namespace {

// Micros are six decimal places, so they are added to the price's exponent: scaling becomes an
// exponent shift, not a floating-point multiply.
constexpr int kVZAPurchaseParametersMicrosDigits = 6;

VZAMonitor& VZAPurchaseParametersMonitor() {
    return *VZAMonitor::shared();
}

// Only an int64 equal to 1 counts; a missing key, another type or any other number reads as unset,
// and this file writes every marker as 1.
bool VZAPurchaseParametersIsOne(const VZAParameters& parameters, std::string_view key) {
    const VZAValue* value = parameters.value(key);
    return value && value->isInt64() && value->int64Value() == 1;
}

// Two identifiers name the same transaction only when both are there: two missing ones
// say nothing about each other.
bool VZAPurchaseParametersSameIdentifier(const std::optional<std::string>& a,
                                         const std::optional<std::string>& b) {
    return a && b && *a == *b;
}

// A missing identifier becomes the empty string, which the checks below treat the same as an empty
// one.
std::string VZAPurchaseParametersText(const std::optional<std::string>& text) {
    return text.value_or(std::string());
}

// The price in micros, or nullopt (logged) when it leaves the range.
std::optional<int64_t> VZAPurchaseParametersMicros(const store::Decimal& price, int64_t quantity,
                                                   const std::string& productID) {
    // For example, 0.99 (mantissa 99, exponent -2) at quantity 1 gives 990000. A nullopt is logged
    // here with the product and price, so callers only need to return.
    auto micros = VZAPurchaseValueMicros(price, quantity);
    if (!micros)
        VZAPurchaseParametersMonitor().logWithLevel(
            2, 22002, "Cannot record transaction with value that is out of bounds", productID,
            price.description());
    return micros;
}

// Adds the receipt's view of the purchase; `productID` is not empty.
void VZAPurchaseParametersClassify(VZAParameters& parameters, const std::string& productID,
                                   const store::PaymentTransaction& transaction,
                                   const std::vector<VZAInAppPurchaseItem>& entries) {
    auto& monitor = VZAPurchaseParametersMonitor();
    const std::string tx = VZAPurchaseParametersText(transaction.transactionIdentifier);
    const std::string orig =
        transaction.originalTransaction
            ? VZAPurchaseParametersText(transaction.originalTransaction->transactionIdentifier)
            : std::string();
    // An empty transaction ID is only logged and classification goes on; restoredOrRepurchased
    // below stays false for it.
    if (tx.empty()) monitor.logWithLevel(8, 40003, "Transaction ID cannot be nil or empty.");

    // This matches every entry for this product whatever its date; narrowing by date comes later.
    auto productEntries = VZAReceiptItemsMatching(entries, productID, std::nullopt);
    if (!productEntries || productEntries->empty()) {
        monitor.logWithLevel(8, 40020, "Transaction missing in receipt will be reported as invalid",
                             productID);
        parameters.set("invalid", VZAValue(1));
        return;
    }
    // The last matching entry decides the product's purchase type for every branch below.
    const VZAInAppPurchaseItem& last = productEntries->back();
    // Both IDs must be present and differ; for example, tx "2000" with original "1000" gives true,
    // and a missing original gives false.
    const bool restoredOrRepurchased = !tx.empty() && !orig.empty() && tx != orig;
    if (last.purchaseType == 0 && restoredOrRepurchased) {
        monitor.logWithLevel(8, 40005,
                             "Restore/repurchase of non-consumable item will be reported as invalid");
        parameters.set("invalid", VZAValue(1));
        return;
    }
    // A web order line item ID alone is enough to treat the entry as a subscription, whatever its
    // type.
    const bool subscription = last.purchaseType == 3 || last.purchaseType == 2 || last.webOrderLineItemID;
    const bool single = productEntries->size() == 1;
    const bool same = VZAPurchaseParametersSameIdentifier(last.transactionID, last.originalTransactionID);
    // A single entry that is not a subscription is reported as one purchase and never marked
    // invalid here. "_did" is set only when the entry's own and original IDs match; a mismatch
    // only logs 40007.
    if (!subscription && single) {
        if (same) {
            if (last.purchaseType == 1)
                monitor.logWithLevel(8, 40021, "Transaction of consumable item will be reported");
            else if (last.purchaseType == 0)
                monitor.logWithLevel(8, 40022, "Transaction of non-consumable item will be reported");
            // There is no line item ID here, so every entry with the same original ID and product
            // shares one dedupe ID.
            parameters.set("_did", VZAValue(VZAPurchaseDedupeID(
                                       VZAPurchaseParametersText(last.originalTransactionID), std::nullopt,
                                       VZAPurchaseParametersText(last.productID))));
        } else {
            monitor.logWithLevel(
                8, 40007,
                "Transaction with mismatched transaction ID and original transaction ID will "
                "be reported as consumable");
        }
        return;
    }

    // With no transaction date, dated stays empty and the purchase is judged invalid below.
    std::vector<VZAInAppPurchaseItem> dated;
    if (transaction.transactionDate)
        dated = VZAReceiptItemsMatching(*productEntries, std::nullopt, transaction.transactionDate)
                    .value_or(std::vector<VZAInAppPurchaseItem>());
    // A subscription gets both "subscription" and "invalid"; any other product gets only
    // "invalid".
    if (dated.empty()) {
        if (subscription) {
            monitor.logWithLevel(8, 40023,
                                 "Subscription transaction missing in receipt will be reported as invalid",
                                 productID);
            parameters.set("subscription", VZAValue(1));
        } else {
            // A product bought several times whose entries show none at this date: the
            // receipt does not show this purchase, so it is no renewal of anything.
            monitor.logWithLevel(8, 40020, "Transaction missing in receipt will be reported as invalid",
                                 productID);
        }
        parameters.set("invalid", VZAValue(1));
        return;
    }
    // Two or more entries on the same date cannot be told apart, so none is chosen.
    if (dated.size() >= 2) {
        monitor.logWithLevel(
            8, 40024, "Subscription transaction with duplicate transaction date will be reported as invalid",
            productID, static_cast<int64_t>(dated.size()));
        parameters.set("invalid", VZAValue(1));
        parameters.set("subscription", VZAValue(1));
        return;
    }
    const VZAInAppPurchaseItem& entry = dated.front();
    const std::string entryOrig = VZAPurchaseParametersText(entry.originalTransactionID);
    // For type 2, which the log calls a non-renewing subscription, no line item ID goes into
    // "_did", and no renewal, trial or offer marker is set.
    if (last.purchaseType == 2) {
        parameters.set("subscription", VZAValue(1));
        parameters.set("_did", VZAValue(VZAPurchaseDedupeID(entryOrig, std::nullopt,
                                                            VZAPurchaseParametersText(entry.productID))));
        monitor.logWithLevel(8, 40025, "Transaction of non-renewing subscription will be reported");
        return;
    }
    // "subscription" is set only for a first purchase, where the entry's own ID equals its
    // original; renewals get "sub_renew" or "sub_convert" instead.
    if (VZAPurchaseParametersSameIdentifier(entry.originalTransactionID, entry.transactionID))
        parameters.set("subscription", VZAValue(1));
    // The line item ID separates renewal periods: original "1000" with items 7 and 8 gives two
    // different IDs.
    parameters.set("_did", VZAValue(VZAPurchaseDedupeID(entryOrig, entry.webOrderLineItemID,
                                                        VZAPurchaseParametersText(entry.productID))));
    // An entry can be both a free trial and an introductory offer. A restored free trial stops
    // here as invalid, before any introductory marking.
    if (entry.isFreeTrial() || entry.isIntroductoryOffer()) {
        if (entry.isFreeTrial()) {
            parameters.set("free_trial", VZAValue(1));
            if (restoredOrRepurchased) {
                monitor.logWithLevel(
                    8, 40011,
                    "Repurchase of free-trial auto-renewable subscription will be reported as invalid");
                parameters.set("invalid", VZAValue(1));
                return;
            }
            monitor.logWithLevel(8, 40009,
                                 "Transaction of free-trial auto-renewable subscription will be reported");
        }
        if (entry.isIntroductoryOffer()) {
            // This marker makes VZAPurchaseParametersAdjustPrice swap in the product's
            // introductory price.
            parameters.set("price_is_discounted", VZAValue(1));
            VZAMarkSubscriptionRenewal(parameters, *productEntries, entry);
            monitor.logWithLevel(8, 40018, "Transaction of introductory offer will be reported");
        }
        monitor.logWithLevel(8, 40010, "Transaction of auto-renewable subscription renewal will be reported");
        return;
    }
    // A regular auto-renewable payment gets only the renewal marker, unless it is a first
    // purchase.
    monitor.logWithLevel(8, 40008, "Transaction of auto-renewable subscription will be reported");
    VZAMarkSubscriptionRenewal(parameters, *productEntries, entry);
}

// The regular price is kept as "original_price" only when one was set. Quantity is left as it is,
// and price and value become 0 even if neither existed before.
void VZAPurchaseParametersMakeFree(VZAParameters& parameters) {
    if (const VZAValue* price = parameters.value("price")) parameters.set("original_price", *price);
    parameters.set("price_is_discounted", VZAValue(1));
    parameters.set("price", VZAValue(0));
    parameters.set("value", VZAValue(0));
}

bool VZAPurchaseParametersIntroductoryPricesKnown() {
    // The discount type arrived with OS 11.2; before it a free introductory period cannot be
    // told from its payment mode.
    auto version = fnd::OperatingSystemVersion::parse(VZAAEU::systemVersion());
    // A version string that does not parse counts as too old, so a free-trial payment mode is not
    // trusted and the introductory price is used as given.
    return version && *version >= fnd::OperatingSystemVersion{11, 2, 0};
}

// Returns false when an introductory price leaves the range (logged).
bool VZAPurchaseParametersAdjustPrice(VZAParameters& parameters, const store::Product& product,
                                      int64_t quantity) {
    // "free_trial" is checked before "price_is_discounted", so a free trial that is also an offer
    // is reported at price 0.
    if (VZAPurchaseParametersIsOne(parameters, "free_trial")) {
        VZAPurchaseParametersMakeFree(parameters);
        return true;
    }
    if (!VZAPurchaseParametersIsOne(parameters, "price_is_discounted")) return true;
    // Without the runtime's discount class or an introductory price, the regular prices stay even
    // though "price_is_discounted" is set.
    if (!rt::classNamed(store::kProductDiscountClassName) || !product.introductoryPrice) return true;
    const store::ProductDiscount& discount = *product.introductoryPrice;
    if (VZAPurchaseParametersIntroductoryPricesKnown() &&
        discount.paymentMode == store::PaymentMode::FreeTrial) {
        VZAPurchaseParametersMakeFree(parameters);
        return true;
    }
    // Both amounts are computed before anything is written, so a refusal leaves the parameters
    // untouched. Value is computed only for a nonzero quantity, as on the regular path.
    auto price = VZAPurchaseParametersMicros(discount.price, 1, product.productIdentifier);
    if (!price) return false;
    std::optional<int64_t> value;
    if (quantity != 0) {
        value = VZAPurchaseParametersMicros(discount.price, quantity, product.productIdentifier);
        if (!value) return false;
    }
    if (const VZAValue* regular = parameters.value("price")) parameters.set("original_price", *regular);
    parameters.set("price", VZAValue(*price));
    if (value) parameters.set("value", VZAValue(*value));
    return true;
}

}  // namespace

std::optional<int64_t> VZAPurchaseValueMicros(const VZADecimalNumber& price, int64_t quantity) {
    // The mantissa times the quantity and each power of ten are overflow-checked in 128 bits; the
    // int64 limit is applied only at the end.
    __int128 amount = 0;
    if (__builtin_mul_overflow(price.mantissa(), static_cast<__int128>(quantity), &amount))
        return std::nullopt;
    // Example: 0.99 has mantissa 99 and exponent -2, so 4 is left over and 99×10^4 = 990000. For
    // 1.9e-7, 19 divided once by 10 gives 1, and -19 gives -1.
    int exponent = price.exponent() + kVZAPurchaseParametersMicrosDigits;
    for (; exponent > 0; --exponent)
        if (__builtin_mul_overflow(amount, static_cast<__int128>(10), &amount)) return std::nullopt;
    // Division by ten cuts toward zero at every step, so the whole is cut toward zero.
    for (; exponent < 0 && amount != 0; ++exponent) amount /= 10;
    // Example: 9223372036855 × 10^6 fits in 128 bits but exceeds INT64_MAX, so it gives nullopt
    // rather than a wrapped value.
    if (amount > std::numeric_limits<int64_t>::max() || amount < std::numeric_limits<int64_t>::min())
        return std::nullopt;
    return static_cast<int64_t>(amount);
}

std::optional<int64_t> VZAPurchaseValueMicros(const store::Decimal& price, int64_t quantity) {
    auto decimal = VZADecimalNumberFromStorePrice(price);
    if (!decimal) {
        // Beyond the decimal type's exponents: vanishingly small, or far too large.
        if (price.mantissa == 0 || quantity == 0 || price.exponent < 0) return 0;
        return std::nullopt;
    }
    return VZAPurchaseValueMicros(*decimal, quantity);
}

int64_t VZAPurchaseDedupeID(const std::string& originalTransactionID,
                            std::optional<uint64_t> webOrderLineItemID, const std::string& productID) {
    // A line item ID alone cannot form a dedupe ID; -1 is the value written instead.
    if (originalTransactionID.empty() || productID.empty()) return -1;
    std::string text = originalTransactionID;
    // The digits are appended with no separator, so ("1000", 7) hashes the same text as ("10007",
    // none).
    if (webOrderLineItemID) text += std::to_string(*webOrderLineItemID);
    text += productID;
    return VZA64LSBMD5(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

void VZAMarkSubscriptionRenewal(VZAParameters& parameters,
                                const std::vector<VZAInAppPurchaseItem>& productEntries,
                                const VZAInAppPurchaseItem& entry) {
    // An empty list or a first purchase, where the entry's own ID equals its original, gets no
    // renewal marker.
    if (productEntries.empty() ||
        VZAPurchaseParametersSameIdentifier(entry.originalTransactionID, entry.transactionID))
        return;
    const VZAInAppPurchaseItem* previous = nullptr;
    // The entry is found by equality. If it is first in the list or not found, previous stays null
    // and "sub_renew" is set.
    for (size_t i = 0; i < productEntries.size(); ++i) {
        if (productEntries[i] == entry) {
            if (i > 0) previous = &productEntries[i - 1];
            break;
        }
    }
    if (previous && previous->isFreeTrial())
        parameters.set("sub_convert", VZAValue(1));
    else
        parameters.set("sub_renew", VZAValue(1));
}

std::optional<VZAParameters> VZAPurchaseEventParameters(const store::ProductPtr& product,
                                                        const store::PaymentTransactionPtr& transaction,
                                                        const std::vector<VZAInAppPurchaseItem>& entries) {
    auto& monitor = VZAPurchaseParametersMonitor();
    if (!product) {
        monitor.logWithLevel(8, 40026, "IAP Transaction cannot be created from nil product");
        return std::nullopt;
    }
    const std::string& productID = product->productIdentifier;
    if (productID.empty()) {
        monitor.logWithLevel(8, 40027, "IAP Transaction cannot be created from empty or nil product ID");
        return std::nullopt;
    }
    if (!transaction) {
        monitor.logWithLevel(8, 40028, "IAP Transaction cannot be created from nil transaction");
        return std::nullopt;
    }
    // Quantity 0 leaves "value" and "quantity" unset, so the key check at the end refuses the
    // purchase unless a free trial set value to 0.
    const int64_t quantity = transaction->payment.quantity;
    VZAParameters parameters;
    parameters.set("product_id", VZAValue(productID));
    // A product without a price also fails the final check, except when a free trial or free
    // introductory offer writes a price and value of 0.
    if (product->price) {
        auto price = VZAPurchaseParametersMicros(*product->price, 1, productID);
        if (!price) return std::nullopt;
        parameters.set("price", VZAValue(*price));
        if (quantity != 0) {
            auto value = VZAPurchaseParametersMicros(*product->price, quantity, productID);
            if (!value) return std::nullopt;
            parameters.set("value", VZAValue(*value));
            parameters.set("quantity", VZAValue(quantity));
        }
    }
    if (product->priceLocaleCurrencyCode)
        parameters.set("currency", VZAValue(*product->priceLocaleCurrencyCode));
    if (product->localizedTitle) parameters.set("product_name", VZAValue(*product->localizedTitle));

    // Classification must come first: price adjustment reads the "free_trial" and
    // "price_is_discounted" markers it sets.
    VZAPurchaseParametersClassify(parameters, productID, *transaction, entries);
    if (!VZAPurchaseParametersAdjustPrice(parameters, *product, quantity)) return std::nullopt;

    // A purchase without any of these keys, such as one without currency, is not described at all.
    for (const char* key : {"price", "value", "currency", "product_id"})
        if (!parameters.contains(key)) return std::nullopt;
    return parameters;
}
