/*
 * Answers whether a purchase fingerprint or subscription ID was seen before, and stores it when it
 * is new. Each insert asks EXISTS for the value, returns 0 when it is found, and otherwise upserts
 * it and returns 1; nullopt means a step failed. Purchase inserts trim their table at once, while
 * subscriptions are trimmed only by deleteSubscriptionsOverLimit.
 */
#include "analytics/store/VZAPurchaseStore.h"

#include "analytics/model/VZAMeasurementError.h"
#include "analytics/store/VZADatabase.h"

namespace {
// How many of the newest rows each table keeps, bound as the OFFSET where deletion starts.
constexpr int64_t kVZAPurchaseStoreKept = 1000;
}  // namespace

std::optional<int> VZAPurchaseStore::insertIfNotDuplicatePurchaseFingerprint(const std::string& fingerprint,
                                                                             fnd::Error* error) {
    if (fingerprint.empty()) return 0;
    auto* store = database_.store();
    if (!store) return VZAEnsureTrue(false, error, 2, "Database not open"), std::nullopt;
    auto exists = store->numberForQuery(
        "SELECT EXISTS (SELECT 1 FROM purchase_transactions WHERE fingerprint = ? LIMIT 1)", {fingerprint},
        error);
    if (!exists) return std::nullopt;
    // EXISTS gives 1 or 0; a result with no integer value counts as absent.
    if (VZASqlInt64(*exists).value_or(0) != 0) return 0;
    if (!store->upsertRecord({{"fingerprint", fingerprint}}, "purchase_transactions", error))
        return std::nullopt;
    // ORDER BY rowid DESC LIMIT -1 OFFSET 1000 selects every row after the newest 1,000; with
    // 1,001 rows, that is the one with the lowest rowid. The insert and the trim are separate
    // statements, so a failed trim returns nullopt with the new fingerprint already stored.
    if (!store->deleteRecords(
            "purchase_transactions",
            "rowid IN (SELECT rowid FROM purchase_transactions ORDER BY rowid DESC LIMIT -1 OFFSET ?)",
            {kVZAPurchaseStoreKept}, error)) {
        return std::nullopt;
    }
    return 1;
}

std::optional<int> VZAPurchaseStore::insertIfNotDuplicateSubscriptionID(const std::string& subscriptionID,
                                                                        fnd::Error* error) {
    if (subscriptionID.empty()) return 0;
    auto* store = database_.store();
    if (!store) return VZAEnsureTrue(false, error, 2, "Database not open"), std::nullopt;
    auto exists =
        store->numberForQuery("SELECT EXISTS (SELECT 1 FROM subscriptions WHERE subscription_id = ? LIMIT 1)",
                              {subscriptionID}, error);
    if (!exists) return std::nullopt;
    if (VZASqlInt64(*exists).value_or(0) != 0) return 0;
    if (!store->upsertRecord({{"subscription_id", subscriptionID}}, "subscriptions", error))
        return std::nullopt;
    return 1;
}

std::optional<int64_t> VZAPurchaseStore::deleteSubscriptionsOverLimit(fnd::Error* error) {
    auto* store = database_.store();
    if (!store) return VZAEnsureTrue(false, error, 2, "Database not open"), std::nullopt;
    // Returns the number of rows removed, which is 0 while at most 1,000 are stored.
    return store->deleteRecords(
        "subscriptions", "rowid IN (SELECT rowid FROM subscriptions ORDER BY rowid DESC LIMIT -1 OFFSET ?)",
        {kVZAPurchaseStoreKept}, error);
}
