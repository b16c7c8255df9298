/*
 * Keeps the unfinished transactions and a weak observer list under one mutex and hands every
 * change to observers on the main dispatch queue. post and finishTransaction change the list under
 * the lock and copy the observer list, then call deliver after the lock is released. deliver
 * queues one main-queue block per change, which calls each observer in the snapshot in order.
 * addTransactionObserver replays the waiting transactions to the new observer the same way.
 */
#include "platform/store/PaymentQueue.h"

#include <algorithm>

#include "platform/dispatch/Queue.h"
#include "platform/store/Product.h"

namespace store {

PaymentQueue& PaymentQueue::defaultQueue() {
    registerStoreClasses();
    static auto* queue = new PaymentQueue;  // observers may still post during static teardown
    return *queue;
}

void PaymentQueue::addTransactionObserver(const std::shared_ptr<PaymentTransactionObserver>& observer) {
    if (!observer) return;
    std::vector<PaymentTransactionPtr> waiting;
    {
        std::lock_guard lock(mutex_);
        for (const auto& known : observers_) {
            // Adding an observer that is already registered does nothing, so no observer is told
            // of a change twice.
            if (known.lock() == observer) return;
        }
        // Expired entries are pruned here, so observers dropped without removal do not pile up.
        std::erase_if(observers_, [](const auto& weak) { return weak.expired(); });
        observers_.push_back(observer);
        // The new observer gets every waiting transaction as an update, through the same
        // main-queue path.
        waiting = transactions_;
    }
    if (!waiting.empty()) deliver({observer}, std::move(waiting), false);
}

void PaymentQueue::removeTransactionObserver(const std::shared_ptr<PaymentTransactionObserver>& observer) {
    std::lock_guard lock(mutex_);
    std::erase_if(observers_, [&](const auto& weak) {
        auto strong = weak.lock();
        return !strong || strong == observer;
    });
}

std::vector<PaymentTransactionPtr> PaymentQueue::transactions() const {
    std::lock_guard lock(mutex_);
    return transactions_;
}

void PaymentQueue::finishTransaction(const PaymentTransactionPtr& transaction) {
    if (!transaction) return;
    ObserverList observers;
    {
        std::lock_guard lock(mutex_);
        auto found = std::find(transactions_.begin(), transactions_.end(), transaction);
        if (found == transactions_.end()) return;
        transactions_.erase(found);
        observers = observers_;
    }
    deliver(std::move(observers), {transaction}, true);
}

void PaymentQueue::post(std::vector<PaymentTransactionPtr> transactions) {
    // Null entries are dropped so every later step can dereference each transaction.
    std::erase(transactions, nullptr);
    if (transactions.empty()) return;
    ObserverList observers;
    {
        std::lock_guard lock(mutex_);
        for (const auto& transaction : transactions) {
            auto same = std::find_if(transactions_.begin(), transactions_.end(), [&](const auto& queued) {
                // A match is the same pointer or the same identifier. A transaction without an
                // identifier (purchasing or failed) only matches itself. Example: posting {id
                // "T1", Restored} while {id "T1", Purchased} is queued replaces it in place,
                // keeping its position.
                return queued == transaction ||
                       (transaction->transactionIdentifier &&
                        queued->transactionIdentifier == transaction->transactionIdentifier);
            });
            if (same != transactions_.end()) {
                *same = transaction;
            } else {
                transactions_.push_back(transaction);
            }
        }
        observers = observers_;
    }
    // Observers get the posted list as given, including the entries that replaced queued ones.
    deliver(std::move(observers), std::move(transactions), false);
}

void PaymentQueue::reset() {
    std::lock_guard lock(mutex_);
    observers_.clear();
    transactions_.clear();
}

void PaymentQueue::deliver(ObserverList observers, std::vector<PaymentTransactionPtr> transactions,
                           bool removed) {
    if (observers.empty()) return;
    dispatch::Queue::main().async(
        [this, observers = std::move(observers), transactions = std::move(transactions), removed] {
            for (const auto& weak : observers) {
                auto observer = weak.lock();
                // An observer released between the snapshot and this block is skipped.
                if (!observer) continue;
                if (removed) {
                    observer->removedTransactions(*this, transactions);
                } else {
                    observer->updatedTransactions(*this, transactions);
                }
            }
        });
}

}  // namespace store
