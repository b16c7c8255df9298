/*
 * Registers itself with a payment queue, at most once, and copies each batch of store updates into
 * a block handed to the enqueue hook. When the block runs, it re-checks the collection flag,
 * passes the copies through the filter, and hands the store transactions of the kept ones to the
 * reporter. The mutex guards only the observed-queue pointer; adding and removing the observer
 * happen outside it.
 */
#include "analytics/purchases/VZAPaymentQueueObserver.h"

VZAPaymentQueueObserver::VZAPaymentQueueObserver(Hooks hooks) : hooks_(std::move(hooks)) {}

std::shared_ptr<VZAPaymentQueueObserver> VZAPaymentQueueObserver::create(Hooks hooks) {
    // The constructor is private, so the object is built with new; shared ownership is what lets
    // shared_from_this work in startObserving and stopObserving.
    return std::shared_ptr<VZAPaymentQueueObserver>(new VZAPaymentQueueObserver(std::move(hooks)));
}

void VZAPaymentQueueObserver::startObserving(store::PaymentQueue& queue) {
    {
        std::lock_guard lock(mutex_);
        if (observedQueue_) return;
        observedQueue_ = &queue;
    }
    queue.addTransactionObserver(shared_from_this());
}

void VZAPaymentQueueObserver::stopObserving() {
    store::PaymentQueue* queue = nullptr;
    {
        std::lock_guard lock(mutex_);
        std::swap(queue, observedQueue_);
    }
    // Only the call that swapped out a non-null pointer removes the observer, so a second stop
    // does nothing.
    if (queue) queue->removeTransactionObserver(shared_from_this());
}

void VZAPaymentQueueObserver::updatedTransactions(
    store::PaymentQueue&, const std::vector<store::PaymentTransactionPtr>& transactions) {
    std::vector<VZAPurchaseTransaction> copies;
    copies.reserve(transactions.size());
    for (const auto& transaction : transactions)
        if (transaction) copies.push_back(VZAPurchaseTransaction::fromStoreTransaction(transaction));
    if (copies.empty() || !hooks_.enqueue || !hooks_.collectionEnabled || !hooks_.filter || !hooks_.reporter)
        return;
    // The hooks live as long as the observer; the block keeps what it calls.
    hooks_.enqueue([hooks = hooks_, copies = std::move(copies)]() mutable {
        // The flag is read when the block runs, so an update that arrived while collection was on
        // is still dropped if collection is off by then.
        if (!hooks.collectionEnabled()) return;
        auto reporter = hooks.reporter;
        hooks.filter(std::move(copies), [reporter](std::vector<VZAPurchaseTransaction> kept) {
            std::vector<store::PaymentTransactionPtr> transactions;
            for (const auto& transaction : kept)
                if (transaction.storeTransaction) transactions.push_back(transaction.storeTransaction);
            reporter->paymentQueueUpdatedFilteredTransactions(transactions);
        });
    });
}
