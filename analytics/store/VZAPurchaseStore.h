#pragma once
// VZAPurchaseStore — the fingerprints that keep in-app purchases and subscriptions from
// being reported twice (purchase_transactions, subscriptions; rowid orders them by
// insertion). Owned by VZADatabase.
//
// What a caller may rely on:
// - The insert questions answer 1 for a new value (stored), 0 for a repeated or empty
//   one, nullopt when a step failed.
// - purchase_transactions keeps the newest 1,000 fingerprints; subscriptions are trimmed
//   to the newest 1,000 by deleteSubscriptionsOverLimit().

#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/Error.h"

class VZADatabase;

class VZAPurchaseStore {
  public:
    explicit VZAPurchaseStore(VZADatabase& database) : database_(database) {}

    std::optional<int> insertIfNotDuplicatePurchaseFingerprint(const std::string& fingerprint,
                                                               fnd::Error* error);
    std::optional<int> insertIfNotDuplicateSubscriptionID(const std::string& subscriptionID,
                                                          fnd::Error* error);
    std::optional<int64_t> deleteSubscriptionsOverLimit(fnd::Error* error);

  private:
    VZADatabase& database_;
};
