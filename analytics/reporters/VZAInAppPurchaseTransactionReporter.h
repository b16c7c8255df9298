#pragma once
// VZAInAppPurchaseTransactionReporter — turns the app's completed store purchases into the
// automatic events "_iap" (receipt validated, purchase shown by it), "_iapx" (judged
// invalid or not validated), "_assr" (subscription renewal) and "_assc" (renewal after a
// free trial), with the parameters of VZAPurchaseEventParameters.h; and gives the key under
// which the measurement controller remembers a reported purchase.
//
// What a caller may rely on:
// - paymentQueueUpdatedFilteredTransactions() takes a batch the controller's purchase
//   filter let through, keeps the purchased transactions that name a product and reports
//   them asynchronously on the global queue, after asking the store for the products the
//   product cache lacks. A request that fails with no product reports nothing (21027).
// - Each report reads and parses the receipt afresh; its entries belong to that report
//   alone, so batches may be reported at the same time on different threads.
// - The reporter holds no other state; events go to the sink its creator names (the
//   facade's start names the facade's internal events, origin "auto").

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/model/VZAValue.h"
#include "platform/store/PaymentTransaction.h"

class VZAInAppPurchaseProductCache;

// What the purchase filter reads of a store transaction, and the transaction itself.
struct VZAPurchaseTransaction {
    static constexpr int64_t kStatePurchased = 1;
    int64_t transactionState = kStatePurchased;
    std::optional<std::string> transactionIdentifier;
    std::string productIdentifier;
    int64_t errorCode = 0;
    // The store's transaction this describes (null for one made by hand).
    store::PaymentTransactionPtr storeTransaction;

    static VZAPurchaseTransaction fromStoreTransaction(const store::PaymentTransactionPtr& transaction);
};

class VZAInAppPurchaseTransactionReporter
    : public std::enable_shared_from_this<VZAInAppPurchaseTransactionReporter> {
  public:
    // What a report reads and where its events go; every member but the sink left empty
    // takes the process's own (the receipt at VZAAEU::appStoreRURL(),
    // VZAIsAppStoreReceiptValidated(), VZAAEU::isASRS(), the shared product cache). Without
    // a sink nothing is reported.
    struct Environment {
        std::function<std::optional<std::string>()> receiptPath;
        std::function<bool()> receiptValidated;
        std::function<bool()> sandboxReceipt;
        std::function<void(std::string origin, std::string name, VZAParameters parameters)> logEvent;
        std::shared_ptr<VZAInAppPurchaseProductCache> productCache;
    };
    static constexpr size_t kMaxReceiptBytes = 16 * 1024 * 1024;

    static std::shared_ptr<VZAInAppPurchaseTransactionReporter> create(Environment environment = {});

    // A batch that passed the controller's filter (any thread).
    void paymentQueueUpdatedFilteredTransactions(
        const std::vector<store::PaymentTransactionPtr>& transactions);
    // Reads the receipt and logs one event per describable transaction, on the caller's
    // thread.
    void reportTransactionsFromArray(const std::vector<store::PaymentTransactionPtr>& transactions);

    // The MD5 of the identifier as 32 lower-case hexadecimal digits; nullopt for a
    // transaction that is not purchased (silently) and for a missing (21015), empty (21016)
    // or all-zero-and-dash (21017) identifier. A pure function.
    static std::optional<std::string> transactionFingerprint(const VZAPurchaseTransaction& transaction);
    // The same for a store transaction; nullopt with 21014 for none.
    static std::optional<std::string> transactionFingerprint(const store::PaymentTransactionPtr& transaction);

  private:
    explicit VZAInAppPurchaseTransactionReporter(Environment environment);
    std::optional<std::vector<uint8_t>> readReceipt() const;

    const Environment environment_;
};
