#include "analytics/purchases/VZAInAppPurchaseItem.h"

#include "platform/foundation/DateFormatter.h"

std::optional<fnd::Date> VZAReceiptDate(const std::string& text) {
    // Configured once, then only read: a formatter may be shared between threads.
    static const fnd::DateFormatter formatter("yyyy-MM-dd'T'HH:mm:ssZZZZZ", fnd::TimeZone::utc());
    return formatter.date(text);
}

std::optional<fnd::Date> VZAReceiptPurchaseDate(const VZAInAppPurchaseItem& item) {
    if (!item.purchaseDateIA5String) return std::nullopt;
    return VZAReceiptDate(*item.purchaseDateIA5String);
}
