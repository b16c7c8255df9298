#pragma once
// VZAPaymentQueueObserver — the analytics library's observer of the store's payment queue.
// Each update is copied and queued behind the facade's start-up (the facade's operation
// queue); when it runs while collection is on, the controller's purchase filter drops the
// purchases already reported, and what it lets through goes to the purchase reporter.
//
// What a caller may rely on:
// - Nothing is reported while collection is off when the update's turn comes (it is
//   dropped, not kept), nor without a measurement controller.
// - The payment queue holds the observer weakly: it stops hearing updates when its last
//   owner lets it go, or after stopObserving().
// - The hooks are its creator's (see create()); the observer reaches nothing else.

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "analytics/reporters/VZAInAppPurchaseTransactionReporter.h"
#include "platform/store/PaymentQueue.h"

class VZAPaymentQueueObserver : public store::PaymentTransactionObserver,
                                public std::enable_shared_from_this<VZAPaymentQueueObserver> {
  public:
    using FilterCallback = std::function<void(std::vector<VZAPurchaseTransaction>)>;
    struct Hooks {
        std::function<void(std::function<void()>)> enqueue;
        std::function<bool()> collectionEnabled;
        std::function<void(std::vector<VZAPurchaseTransaction>, FilterCallback)> filter;
        std::shared_ptr<VZAInAppPurchaseTransactionReporter> reporter;
    };

    // Its creator names every hook (the facade's start: its operation queue, its collection
    // flag, the controller's purchase filter, the purchase reporter); with one missing the
    // observer reports nothing.
    static std::shared_ptr<VZAPaymentQueueObserver> create(Hooks hooks);

    // Adds the observer to `queue` (once; later calls do nothing).
    void startObserving(store::PaymentQueue& queue = store::PaymentQueue::defaultQueue());
    void stopObserving();

    void updatedTransactions(store::PaymentQueue& queue,
                             const std::vector<store::PaymentTransactionPtr>& transactions) override;

  private:
    explicit VZAPaymentQueueObserver(Hooks hooks);

    const Hooks hooks_;
    std::mutex mutex_;
    store::PaymentQueue* observedQueue_ = nullptr;
};
