#pragma once
// store::PaymentQueue — the queue of the app's payment transactions and the observers told
// about them.
//
// What a caller may rely on:
// - Observers are held weakly and are always called on the main thread (main queue), in
//   the order the store changed the transactions; an observer added while unfinished
//   transactions wait is told about them first. An observer gone before its call is
//   skipped.
// - The store of this platform sells nothing: the default queue never gets a transaction
//   unless a test posts one (post()). Transactions stay on the queue until the app
//   finishes them (finishTransaction()).
// - Every method may be called from any thread.

#include <memory>
#include <mutex>
#include <vector>

#include "platform/store/PaymentTransaction.h"

namespace store {

class PaymentQueue;

class PaymentTransactionObserver {
  public:
    virtual ~PaymentTransactionObserver() = default;
    // Transactions that are new or changed state, in the order they changed.
    virtual void updatedTransactions(PaymentQueue& queue,
                                     const std::vector<PaymentTransactionPtr>& transactions) = 0;
    // Transactions the app finished.
    virtual void removedTransactions(PaymentQueue&, const std::vector<PaymentTransactionPtr>&) {}
};

class PaymentQueue {
  public:
    // The one queue; it lives for the process, so deliveries may still reach it late.
    static PaymentQueue& defaultQueue();
    PaymentQueue(const PaymentQueue&) = delete;
    PaymentQueue& operator=(const PaymentQueue&) = delete;

    void addTransactionObserver(const std::shared_ptr<PaymentTransactionObserver>& observer);
    void removeTransactionObserver(const std::shared_ptr<PaymentTransactionObserver>& observer);
    // The unfinished transactions, oldest first.
    std::vector<PaymentTransactionPtr> transactions() const;
    // Takes a transaction off the queue (one that is not on it is ignored).
    void finishTransaction(const PaymentTransactionPtr& transaction);

    // The store's side, for tests: the transactions changed, in this order. A transaction
    // whose identifier is already on the queue replaces it; any other is added.
    void post(std::vector<PaymentTransactionPtr> transactions);
    // Forgets every transaction and observer.
    void reset();

  private:
    PaymentQueue() = default;
    using ObserverList = std::vector<std::weak_ptr<PaymentTransactionObserver>>;
    void deliver(ObserverList observers, std::vector<PaymentTransactionPtr> transactions, bool removed);

    mutable std::mutex mutex_;
    ObserverList observers_;
    std::vector<PaymentTransactionPtr> transactions_;
};

}  // namespace store
