#pragma once
// VZAInAppPurchaseItem — one in-app purchase entry of the app's store receipt, as the
// receipt reader found it (VZAReceiptReader.h). Every field is optional except the two
// flags: a field the receipt lacks, or carries in a form the reader does not accept, stays
// unset. Dates stay the receipt's text ("2024-03-01T10:00:00Z"); VZAReceiptPurchaseDate()
// turns the purchase date into a date.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/Date.h"

struct VZAInAppPurchaseItem {
    bool freeTrial = false;                                          // 1713
    bool introductoryOffer = false;                                  // 1719
    std::optional<std::string> subscriptionExpirationDateIA5String;  // 1708
    std::optional<std::string> productID;                            // 1702
    std::optional<std::string> originalTransactionID;                // 1705
    std::optional<std::string> transactionID;                        // 1703
    std::optional<uint64_t> webOrderLineItemID;                      // 1711, never 0
    std::optional<std::string> originalPurchaseDateIA5String;        // 1706
    std::optional<std::string> purchaseDateIA5String;                // 1704
    std::optional<std::string> cancellationDateIA5String;            // 1712
    // 0 non-consumable, 1 consumable, 2 non-renewing subscription, 3 auto-renewable.
    std::optional<int> purchaseType;  // 1707

    bool isFreeTrial() const { return freeTrial; }
    bool isIntroductoryOffer() const { return introductoryOffer; }

    bool operator==(const VZAInAppPurchaseItem&) const = default;
};

// A receipt date ("yyyy-MM-dd'T'HH:mm:ssZZZZZ": "Z" or "+hh:mm" / "-hh:mm" after the
// seconds), nullopt for any other text.
std::optional<fnd::Date> VZAReceiptDate(const std::string& text);
// The entry's purchase date, nullopt when it has none or it does not parse.
std::optional<fnd::Date> VZAReceiptPurchaseDate(const VZAInAppPurchaseItem& item);
