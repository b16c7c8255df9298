// The payment-queue observer: store updates queued, filtered like the controller does and
// reported; nothing while collection is off, and nothing from the default store.

#include "analytics/purchases/VZAPaymentQueueObserver.h"

#include <gtest/gtest.h>

#include <set>

#include "analytics/purchases/VZAInAppPurchaseProductCache.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/store/StoreCatalog.h"

namespace {

store::PaymentTransactionPtr VZAPaymentQueueObserverTestPurchase(const std::string& product,
                                                                 const std::string& identifier) {
    auto transaction = std::make_shared<store::PaymentTransaction>();
    transaction->transactionState = store::TransactionState::Purchased;
    transaction->payment = {product, 1};
    transaction->transactionIdentifier = identifier;
    transaction->transactionDate = fnd::Date::fromUnix(1'709'287'200.0);
    return transaction;
}

class VZAPaymentQueueObserverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        store::PaymentQueue::defaultQueue().reset();
        store::StoreCatalog::reset();
        VZAInAppPurchaseTransactionReporter::Environment environment;
        environment.receiptPath = [] { return std::optional<std::string>(); };
        environment.receiptValidated = [] { return true; };
        environment.sandboxReceipt = [] { return false; };
        environment.logEvent = [this](std::string, std::string name, VZAParameters) {
            std::lock_guard lock(mutex_);
            names_.push_back(std::move(name));
        };
        environment.productCache = VZAInAppPurchaseProductCache::create();
        reporter_ = VZAInAppPurchaseTransactionReporter::create(std::move(environment));

        VZAPaymentQueueObserver::Hooks hooks;
        hooks.enqueue = [this](std::function<void()> block) {
            std::lock_guard lock(mutex_);
            queued_.push_back(std::move(block));
        };
        hooks.collectionEnabled = [this] { return enabled_; };
        // As the controller's filter: each fingerprint once, the answer on the global queue.
        hooks.filter = [this](std::vector<VZAPurchaseTransaction> transactions,
                              VZAPaymentQueueObserver::FilterCallback callback) {
            std::vector<VZAPurchaseTransaction> kept;
            for (auto& transaction : transactions) {
                auto fingerprint = VZAInAppPurchaseTransactionReporter::transactionFingerprint(transaction);
                if (fingerprint && seen_.insert(*fingerprint).second) kept.push_back(std::move(transaction));
            }
            dispatch::Queue::global().async([callback, kept] { callback(kept); });
        };
        hooks.reporter = reporter_;
        observer_ = VZAPaymentQueueObserver::create(std::move(hooks));
        observer_->startObserving();
    }
    void TearDown() override {
        clock_.runUntilIdle();
        store::PaymentQueue::defaultQueue().reset();
        store::StoreCatalog::reset();
    }
    // Runs the facade's queue (start-up done) and everything after it.
    std::vector<std::string> run() {
        clock_.runUntilIdle();  // the observer is told on the main queue
        std::vector<std::function<void()>> blocks;
        {
            std::lock_guard lock(mutex_);
            blocks.swap(queued_);
        }
        for (auto& block : blocks) block();
        clock_.runUntilIdle();
        std::lock_guard lock(mutex_);
        return std::exchange(names_, {});
    }

    dispatch::VirtualClock clock_;
    std::mutex mutex_;
    std::vector<std::function<void()>> queued_;
    std::vector<std::string> names_;
    std::set<std::string> seen_;
    bool enabled_ = true;
    std::shared_ptr<VZAInAppPurchaseTransactionReporter> reporter_;
    std::shared_ptr<VZAPaymentQueueObserver> observer_;
};

TEST_F(VZAPaymentQueueObserverTest, PurchasesAreQueuedFilteredAndReportedOnce) {
    auto product = std::make_shared<store::Product>();
    product->productIdentifier = "coins";
    product->price = store::Decimal{99, -2};
    product->priceLocaleCurrencyCode = "USD";
    store::StoreCatalog::setProducts({product});
    auto& queue = store::PaymentQueue::defaultQueue();

    queue.post({VZAPaymentQueueObserverTestPurchase("coins", "t1")});
    clock_.runUntilIdle();
    {
        std::lock_guard lock(mutex_);
        EXPECT_EQ(1u, queued_.size());  // waits for the facade's queue
        EXPECT_TRUE(names_.empty());
    }
    EXPECT_EQ(std::vector<std::string>{"_iapx"}, run());  // no receipt here

    // The same purchase again is filtered out.
    queue.post({VZAPaymentQueueObserverTestPurchase("coins", "t1")});
    EXPECT_TRUE(run().empty());

    // While collection is off an update is dropped, not kept for later.
    enabled_ = false;
    queue.post({VZAPaymentQueueObserverTestPurchase("coins", "t2")});
    EXPECT_TRUE(run().empty());
    enabled_ = true;
    EXPECT_TRUE(run().empty());

    // A stopped observer hears nothing.
    observer_->stopObserving();
    queue.post({VZAPaymentQueueObserverTestPurchase("coins", "t3")});
    EXPECT_TRUE(run().empty());
}

TEST_F(VZAPaymentQueueObserverTest, TheDefaultStoreReportsNoPurchase) {
    // The store sells nothing: no transaction ever arrives, and a purchase of a product it
    // does not know finds no product to describe.
    EXPECT_TRUE(run().empty());
    store::PaymentQueue::defaultQueue().post({VZAPaymentQueueObserverTestPurchase("coins", "t1")});
    EXPECT_TRUE(run().empty());
    EXPECT_EQ(1u, store::StoreCatalog::answeredRequests());
}

}  // namespace
