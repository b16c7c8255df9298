#pragma once
// store::PaymentTransaction — one transaction on the payment queue: its state, the payment
// it is for (product identifier and quantity), its identifier and date once the store has
// them, the original transaction of a restore or renewal, and the error of a failure.
// Transactions are immutable values shared by pointer; a state change is a new value with
// the same identifier.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Date.h"
#include "platform/foundation/Error.h"

namespace store {

enum class TransactionState : int64_t {
    Purchasing = 0,
    Purchased = 1,
    Failed = 2,
    Restored = 3,
    Deferred = 4,
};

struct Payment {
    std::string productIdentifier;
    int64_t quantity = 1;
};

struct PaymentTransaction;
using PaymentTransactionPtr = std::shared_ptr<const PaymentTransaction>;

struct PaymentTransaction {
    TransactionState transactionState = TransactionState::Purchasing;
    Payment payment;
    // Set once purchased or restored; absent while purchasing or after a failure.
    std::optional<std::string> transactionIdentifier;
    std::optional<fnd::Date> transactionDate;
    // The first purchase this one restores or renews (restored and renewed transactions).
    PaymentTransactionPtr originalTransaction;
    // Set for a failed transaction.
    std::optional<fnd::Error> error;
};

}  // namespace store
