#include "analytics/reporters/VZAInAppPurchaseTransactionReporter.h"

#include "analytics/engine/VZAMeasurement.h"
#include "analytics/model/VZAStringAdditions.h"

std::optional<std::string> VZAInAppPurchaseTransactionReporter::transactionFingerprint(
    const VZAPurchaseTransaction& transaction) {
    if (transaction.transactionState != VZAPurchaseTransaction::kStatePurchased) return std::nullopt;
    auto& monitor = *VZAMeasurement::monitor();
    if (!transaction.transactionIdentifier) {
        monitor.logWithLevel(2, 21015, "Transaction identifier is nil. Code", transaction.errorCode);
        return std::nullopt;
    }
    const std::string& identifier = *transaction.transactionIdentifier;
    if (identifier.empty()) {
        monitor.logWithLevel(2, 21016, "Transaction identifier is empty. Code", transaction.errorCode);
        return std::nullopt;
    }
    if (identifier.find_first_not_of("0-") == std::string::npos) {
        monitor.logWithLevel(2, 21017, "Transaction identifier is only zeroes. Code", transaction.errorCode);
        return std::nullopt;
    }
    return VZAMD5String(identifier);
}
