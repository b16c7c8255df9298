// The store's payment queue, product requests, catalogue, prices and receipt location.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/Bundle.h"
#include "platform/runtime/Runtime.h"
#include "platform/store/Decimal.h"
#include "platform/store/PaymentQueue.h"
#include "platform/store/ProductsRequest.h"
#include "platform/store/ReceiptLocation.h"
#include "platform/store/StoreCatalog.h"

namespace {

// Decimal::parse takes an optional sign, then digits with at most one point and a digit on at
// least one side of it. It takes no exponent, and any value past the int64 range fails.
TEST(StoreDecimal, ParsesAndPrintsExactly) {
    struct Case {
        const char* text;
        std::optional<store::Decimal> value;
        const char* printed;
    };
    // ".5" prints as "0.5" and "+7." as "7", because the "+" and a trailing point are not kept.
    // "-12.50" keeps its trailing zero because its exponent stays -2.
    const Case cases[] = {
        {"0.99", store::Decimal{99, -2}, "0.99"},
        {"-12.50", store::Decimal{-1250, -2}, "-12.50"},
        {"3", store::Decimal{3, 0}, "3"},
        {".5", store::Decimal{5, -1}, "0.5"},
        {"+7.", store::Decimal{7, 0}, "7"},
        {"9223372036854775807", store::Decimal{INT64_MAX, 0}, "9223372036854775807"},
        {"-9223372036854775808", store::Decimal{INT64_MIN, 0}, "-9223372036854775808"},
        {"9223372036854775808", std::nullopt, nullptr},
        {"1.2.3", std::nullopt, nullptr},
        {"1e5", std::nullopt, nullptr},
        {"", std::nullopt, nullptr},
        {"-", std::nullopt, nullptr},
        {".", std::nullopt, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = store::Decimal::parse(c.text);
        EXPECT_EQ(c.value, parsed);
        if (parsed && c.printed) {
            EXPECT_EQ(c.printed, parsed->description());
        }
    }
    // description() writes a positive exponent out as zeros, so 12 × 10^2 prints "1200". A
    // negative exponent places the point with zero padding, so -5 × 10^-3 prints "-0.005". Zero
    // prints "0" whatever its exponent.
    EXPECT_EQ("1200", (store::Decimal{12, 2}).description());
    EXPECT_EQ("-0.005", (store::Decimal{-5, -3}).description());
    EXPECT_EQ("0", (store::Decimal{0, -4}).description());
}

// For each update it records whether delivery ran on the main queue on the test's thread, plus the
// identifiers of updated and removed transactions. "?" stands for a transaction with no
// identifier.
class StorePaymentQueueObserver : public store::PaymentTransactionObserver {
  public:
    void updatedTransactions(store::PaymentQueue&,
                             const std::vector<store::PaymentTransactionPtr>& transactions) override {
        // Two checks must both pass: the main dispatch queue is current, and the thread is the one
        // that built the observer.
        onMain.push_back(dispatch::Queue::main().isCurrent() && std::this_thread::get_id() == mainThread);
        for (const auto& t : transactions) updated.push_back(t->transactionIdentifier.value_or("?"));
    }
    void removedTransactions(store::PaymentQueue&,
                             const std::vector<store::PaymentTransactionPtr>& transactions) override {
        for (const auto& t : transactions) removed.push_back(t->transactionIdentifier.value_or("?"));
    }
    std::thread::id mainThread = std::this_thread::get_id();
    std::vector<bool> onMain;
    std::vector<std::string> updated, removed;
};

// Builds a transaction with the given identifier and state, whose payment is for two of one
// product.
store::PaymentTransactionPtr StoreTestTransaction(std::string identifier, store::TransactionState state) {
    auto transaction = std::make_shared<store::PaymentTransaction>();
    transaction->transactionState = state;
    transaction->transactionIdentifier = std::move(identifier);
    transaction->payment = {"com.example.coins", 2};
    return transaction;
}

// Covers a post from another thread, a duplicate registration, replacement by identifier, replay
// to a late observer, finishing twice and the weak hold on observers.
TEST(StorePaymentQueue, ObserversHearOnTheMainThreadAndOnlyWhileTheyLive) {
    // The virtual clock makes runUntilIdle() drain the pending main-queue work in a fixed order.
    dispatch::VirtualClock clock;
    auto& queue = store::PaymentQueue::defaultQueue();
    queue.reset();
    EXPECT_TRUE(queue.transactions().empty());  // the default store posts nothing

    auto early = std::make_shared<StorePaymentQueueObserver>();
    queue.addTransactionObserver(early);
    // Adding the same observer twice must still deliver each update once, as the single "t1" below
    // shows.
    queue.addTransactionObserver(early);  // once only
    auto first = StoreTestTransaction("t1", store::TransactionState::Purchasing);
    // Posted from a worker thread: the observer still hears on the main thread.
    std::thread([&] { queue.post({first}); }).join();
    // Delivery waits for the main queue, so nothing arrives until the clock runs.
    EXPECT_TRUE(early->updated.empty());  // never on the poster's stack
    clock.runUntilIdle();
    EXPECT_EQ(std::vector<std::string>{"t1"}, early->updated);
    EXPECT_EQ(std::vector<bool>{true}, early->onMain);

    // A new state replaces the queued transaction of the same identifier.
    auto purchased = StoreTestTransaction("t1", store::TransactionState::Purchased);
    // The Purchased "t1" takes the place of the Purchasing one and stays at index 0; "t2" goes on
    // the end.
    queue.post({purchased, StoreTestTransaction("t2", store::TransactionState::Failed)});
    clock.runUntilIdle();
    ASSERT_EQ(2u, queue.transactions().size());
    EXPECT_EQ(purchased, queue.transactions()[0]);

    // A late observer first hears about what waits on the queue.
    auto late = std::make_shared<StorePaymentQueueObserver>();
    queue.addTransactionObserver(late);
    clock.runUntilIdle();
    // On registration the late observer is sent both waiting transactions, in queue order.
    EXPECT_EQ((std::vector<std::string>{"t1", "t2"}), late->updated);

    queue.finishTransaction(purchased);
    queue.finishTransaction(purchased);  // already gone: nothing more
    clock.runUntilIdle();
    // The single "t1" shows that the second finish on a transaction no longer queued reported
    // nothing.
    EXPECT_EQ(std::vector<std::string>{"t1"}, early->removed);
    EXPECT_EQ(1u, queue.transactions().size());

    // Observers are held weakly; a removed one hears nothing more.
    queue.removeTransactionObserver(late);
    std::weak_ptr<StorePaymentQueueObserver> gone = early;
    queue.post({StoreTestTransaction("t3", store::TransactionState::Purchased)});
    // This drops the only strong reference before delivery. The queue's weak hold must not revive
    // the observer, and the pending update must be skipped for it.
    early.reset();  // gone before the main thread delivers
    clock.runUntilIdle();
    EXPECT_TRUE(gone.expired());
    // late was removed before "t3" was posted, so its list still ends at "t2".
    EXPECT_EQ((std::vector<std::string>{"t1", "t2"}), late->updated);
    queue.reset();
}

// The answer count is atomic because answers come from a worker thread, whose id is also recorded.
class StoreRequestDelegate : public store::ProductsRequestDelegate {
  public:
    void didReceiveResponse(store::ProductsRequest&, const store::ProductsResponse& r) override {
        thread = std::this_thread::get_id();
        response = r;
        ++answers;
    }
    void didFailWithError(store::ProductsRequest&, const fnd::Error& e) override {
        error = e;
        ++answers;
    }
    std::atomic<int> answers{0};
    std::optional<store::ProductsResponse> response;
    std::optional<fnd::Error> error;
    std::thread::id thread;
};

// Runs requests against an empty catalogue, then one with a product, then a scripted failure, and
// last a cancel while answers are held.
TEST(StoreProductsRequest, AnswersFromTheCatalogueOnAnotherThread) {
    dispatch::VirtualClock clock;
    store::StoreCatalog::reset();
    // create() with no identifiers returns null instead of a request.
    EXPECT_EQ(nullptr, store::ProductsRequest::create({}));  // an empty set is refused
    EXPECT_TRUE(rt::classExists(store::kProductDiscountClassName));

    // The default store sells nothing: every identifier is invalid.
    auto delegate = std::make_shared<StoreRequestDelegate>();
    auto request = store::ProductsRequest::create({"a", "b"});
    request->setDelegate(delegate);
    request->start();
    // A second start() must not bring a second answer; the count of 1 below checks it.
    request->start();  // once only
    std::weak_ptr<store::ProductsRequest> weakRequest = request;
    // Once it answers, the request releases itself, which weakRequest.expired() confirms.
    request.reset();  // the request keeps itself alive until it answers
    clock.runUntilIdle();
    EXPECT_EQ(1, delegate->answers.load());
    ASSERT_TRUE(delegate->response);
    EXPECT_TRUE(delegate->response->products.empty());
    // Invalid identifiers come back in the order they were requested.
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), delegate->response->invalidProductIdentifiers);
    EXPECT_NE(std::this_thread::get_id(), delegate->thread);
    EXPECT_TRUE(weakRequest.expired());

    auto product = std::make_shared<store::Product>();
    product->productIdentifier = "a";
    product->price = store::Decimal{99, -2};
    product->priceLocaleCurrencyCode = "USD";
    // The introductory price is a free trial at a zero price, mantissa 0 and exponent 0.
    product->introductoryPrice = store::ProductDiscount{{0, 0}, store::PaymentMode::FreeTrial};
    store::StoreCatalog::setProducts({product});
    delegate = std::make_shared<StoreRequestDelegate>();
    request = store::ProductsRequest::create({"a", "b"});
    request->setDelegate(delegate);
    request->start();
    clock.runUntilIdle();
    ASSERT_TRUE(delegate->response);
    ASSERT_EQ(1u, delegate->response->products.size());
    EXPECT_EQ(product, delegate->response->products[0]);
    // Known identifiers go to products and the rest to invalidProductIdentifiers, so "a" is found
    // and "b" is not.
    EXPECT_EQ(std::vector<std::string>{"b"}, delegate->response->invalidProductIdentifiers);

    // While a request failure is set, the delegate gets didFailWithError with that error and never
    // a response.
    store::StoreCatalog::setRequestFailure(fnd::Error("store", 5, "offline"));
    delegate = std::make_shared<StoreRequestDelegate>();
    request = store::ProductsRequest::create({"a"});
    request->setDelegate(delegate);
    request->start();
    clock.runUntilIdle();
    ASSERT_TRUE(delegate->error);
    EXPECT_EQ(5, delegate->error->code());
    EXPECT_FALSE(delegate->response);

    // Cancelled before the answer: no answer.
    delegate = std::make_shared<StoreRequestDelegate>();
    request = store::ProductsRequest::create({"a"});
    request->setDelegate(delegate);
    // Holding answers keeps the catalogue from replying, so the cancel below lands before any
    // answer can.
    store::StoreCatalog::holdAnswers(true);
    request->start();
    clock.runUntilIdle();
    EXPECT_EQ(0, delegate->answers.load());  // held by the store
    request->cancel();
    store::StoreCatalog::holdAnswers(false);
    clock.runUntilIdle();
    // Even after the hold is released, the cancelled request stays silent.
    EXPECT_EQ(0, delegate->answers.load());
    store::StoreCatalog::reset();
}

// With no override the path ends in StoreKit/receipt. An override replaces it as written until
// nullopt clears it.
TEST(StoreReceiptLocation, BundleReceiptUnlessOverridden) {
    store::ReceiptLocation::setOverride(std::nullopt);
    std::filesystem::path path = store::ReceiptLocation::path();
    EXPECT_EQ("receipt", path.filename());
    EXPECT_EQ("StoreKit", path.parent_path().filename());
    EXPECT_FALSE(std::filesystem::exists(path));  // this platform installs no receipt
    store::ReceiptLocation::setOverride("/tmp/x/sandboxReceipt");
    EXPECT_EQ("/tmp/x/sandboxReceipt", store::ReceiptLocation::path());
    store::ReceiptLocation::setOverride(std::nullopt);
}

}  // namespace
