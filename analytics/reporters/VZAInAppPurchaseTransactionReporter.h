#pragma once
// VZAInAppPurchaseTransactionReporter — the key under which a reported store purchase is
// remembered, so that the measurement controller reports each purchase once.

#include <cstdint>
#include <optional>
#include <string>

// What the purchase filter reads of a store transaction.
struct VZAPurchaseTransaction {
    static constexpr int64_t kStatePurchased = 1;
    int64_t transactionState = kStatePurchased;
    std::optional<std::string> transactionIdentifier;
    std::string productIdentifier;
    int64_t errorCode = 0;
};

class VZAInAppPurchaseTransactionReporter {
  public:
    // The MD5 of the identifier as 32 lower-case hexadecimal digits; nullopt for a
    // transaction that is not purchased (silently) and for a missing (21015), empty (21016)
    // or all-zero-and-dash (21017) identifier. A pure function.
    static std::optional<std::string> transactionFingerprint(const VZAPurchaseTransaction& transaction);
};
