// Product requests and the product cache on a scripted store.

#include "analytics/purchases/VZAInAppPurchaseProductCache.h"

#include <gtest/gtest.h>

#include "analytics/purchases/VZAStorePrice.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/store/StoreCatalog.h"

namespace {

// Decimal{99, -2} is mantissa 99 with exponent -2, which is 0.99, as the store-price test shows.
store::ProductPtr VZAProductCacheTestProduct(const std::string& identifier) {
    auto product = std::make_shared<store::Product>();
    product->productIdentifier = identifier;
    product->price = store::Decimal{99, -2};
    product->priceLocaleCurrencyCode = "USD";
    return product;
}

// Counts deliveries and keeps only the last call's arguments.
struct VZAProductCacheTestResult {
    int calls = 0;
    bool onQueue = false;
    VZAProductsRequest::ProductMap products;
    std::set<std::string> invalid;
    std::optional<fnd::Error> error;

    VZAProductsRequest::CompletionHandler handler(dispatch::Queue queue) {
        // Captures this, so the result must outlive every delivery; each test keeps it in its own
        // scope.
        return [this, queue](const VZAProductsRequest::ProductMap& p, const std::set<std::string>& i,
                             const std::optional<fnd::Error>& e) {
            ++calls;
            // Records whether the handler ran on the queue it was given.
            onQueue = queue.isCurrent();
            products = p;
            invalid = i;
            error = e;
        };
    }
};

class VZAProductCacheTest : public ::testing::Test {
  protected:
    // Resetting at both ends keeps catalog products, failures and held answers from carrying over
    // between tests.
    void SetUp() override { store::StoreCatalog::reset(); }
    void TearDown() override { store::StoreCatalog::reset(); }
    dispatch::VirtualClock clock;
    dispatch::Queue queue = dispatch::Queue::serial("caller");
};

TEST_F(VZAProductCacheTest, RequestThatCannotBeMadeFailsAsynchronouslyWithCodeOne) {
    VZAProductCacheTestResult result;
    queue.suspend();  // holds the delivery back while the test looks
    // An empty identifier set cannot make a request and yields error code 1.
    VZAProductsRequest::requestProducts({}, queue, result.handler(queue));
    clock.runUntilIdle();
    // No call while the queue is suspended shows the failure is posted to the queue, not run
    // inline.
    EXPECT_EQ(0, result.calls);  // never on the caller's stack
    queue.resume();
    clock.runUntilIdle();
    EXPECT_EQ(1, result.calls);
    EXPECT_TRUE(result.onQueue);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(1, result.error->code());
    EXPECT_EQ("Invalid product identifiers", result.error->localizedDescription());
    EXPECT_TRUE(result.products.empty());

    // Without a queue or a handler nothing happens at all.
    VZAProductsRequest::requestProducts({"a"}, dispatch::Queue(), result.handler(queue));
    VZAProductsRequest::requestProducts({"a"}, queue, nullptr);
    clock.runUntilIdle();
    EXPECT_EQ(1, result.calls);
    // A count of zero shows neither call reached the store.
    EXPECT_EQ(0u, store::StoreCatalog::answeredRequests());
}

TEST_F(VZAProductCacheTest, RequestDeliversOnceAndIsReleasedAfterwards) {
    store::StoreCatalog::setProducts({VZAProductCacheTestProduct("a")});
    VZAProductCacheTestResult result;
    auto request = VZAProductsRequest::create({"a", "b"});
    ASSERT_TRUE(request);
    std::weak_ptr<VZAProductsRequest> weak = request;
    // As requestProducts() does: the stored handler holds the request.
    queue.suspend();  // holds the delivery back while the test looks
    auto handler = result.handler(queue);
    // The handler owns the request, so the request stays alive after the test drops its own
    // pointer, until delivery.
    request->requestWithQueue(
        queue, [request, handler](const auto& p, const auto& i, const auto& e) { handler(p, i, e); });
    request.reset();
    clock.runUntilIdle();
    EXPECT_EQ(0, result.calls);
    EXPECT_FALSE(weak.expired());  // alive until its result is delivered
    queue.resume();
    clock.runUntilIdle();
    EXPECT_EQ(1, result.calls);
    EXPECT_TRUE(result.onQueue);
    EXPECT_EQ(1u, result.products.count("a"));
    // "b" is not in the catalog, so it comes back invalid.
    EXPECT_EQ(std::set<std::string>{"b"}, result.invalid);
    EXPECT_FALSE(result.error);
    // After delivery the request is gone, so the request must have let go of its stored handler.
    EXPECT_TRUE(weak.expired());  // released once delivered

    // A second answer from the store finds nothing stored.
    auto twice = VZAProductsRequest::create({"a"});
    twice->requestWithQueue(queue, result.handler(queue));
    auto storeRequest = store::ProductsRequest::create({"x"});
    // A manual response followed by a manual failure: only one delivery follows, with no error, so
    // later answers are ignored.
    twice->didReceiveResponse(*storeRequest,
                              {{VZAProductCacheTestProduct("a"), VZAProductCacheTestProduct("")}, {}});
    twice->didFailWithError(*storeRequest, fnd::Error("store", 3));
    clock.runUntilIdle();
    EXPECT_EQ(2, result.calls);
    EXPECT_FALSE(result.error);
    EXPECT_EQ(1u, result.products.size());  // the product without an identifier is dropped
}

TEST_F(VZAProductCacheTest, MergeKeepsEachIdentifierInOneCollection) {
    auto cache = VZAInAppPurchaseProductCache::create();
    store::StoreCatalog::setProducts({VZAProductCacheTestProduct("a"), VZAProductCacheTestProduct("b")});
    VZAProductCacheTestResult result;
    cache->requestProducts({"a", "b", "c"}, queue, result.handler(queue));
    clock.runUntilIdle();
    EXPECT_EQ((std::set<std::string>{"a", "b"}), cache->validProductIdentifiers());
    EXPECT_EQ(std::set<std::string>{"c"}, cache->invalidProductIdentifiers());
    ASSERT_TRUE(cache->cachedProductForProductIdentifier("a"));
    EXPECT_EQ(nullptr, cache->cachedProductForProductIdentifier("c"));
    EXPECT_EQ(1, result.calls);
    EXPECT_TRUE(result.onQueue);

    // The store now sells c and no longer a.
    store::StoreCatalog::setProducts({VZAProductCacheTestProduct("b"), VZAProductCacheTestProduct("c")});
    cache->requestProducts({"a", "c"}, queue, result.handler(queue));
    clock.runUntilIdle();
    // "b" was not requested but stays valid; merge touches only identifiers in the response,
    // moving a to invalid and c to valid.
    EXPECT_EQ((std::set<std::string>{"b", "c"}), cache->validProductIdentifiers());
    EXPECT_EQ(std::set<std::string>{"a"}, cache->invalidProductIdentifiers());
    // The handler sees the response unchanged, not the merged cache.
    EXPECT_EQ(std::set<std::string>{"a"}, result.invalid);
    // The handler saw only c, the one product of this response.
    EXPECT_EQ(1u, result.products.size());

    // A failed request changes nothing and passes the error on.
    store::StoreCatalog::setRequestFailure(fnd::Error("store", 7, "offline"));
    cache->requestProducts({"d"}, queue, result.handler(queue));
    clock.runUntilIdle();
    ASSERT_TRUE(result.error);
    EXPECT_EQ(7, result.error->code());
    // The failed request leaves both collections as they were.
    EXPECT_EQ((std::set<std::string>{"b", "c"}), cache->validProductIdentifiers());
}

TEST_F(VZAProductCacheTest, PastOneHundredEntriesOnlyTheLastResponseStays) {
    auto cache = VZAInAppPurchaseProductCache::create();
    std::set<std::string> first, second;
    // Only new0 is sold, so 60 old identifiers and 39 new ones come back invalid.
    for (int i = 0; i < 60; ++i) first.insert("old" + std::to_string(i));
    for (int i = 0; i < 40; ++i) second.insert("new" + std::to_string(i));
    store::StoreCatalog::addProduct(VZAProductCacheTestProduct("new0"));
    VZAProductCacheTestResult result;
    cache->requestProducts(first, queue, result.handler(queue));
    cache->requestProducts(second, queue, result.handler(queue));
    clock.runUntilIdle();
    // Exactly 100: both kept.
    EXPECT_EQ(99u, cache->invalidProductIdentifiers().size());
    EXPECT_EQ(1u, cache->validProductIdentifiers().size());

    // new0 is already valid; one-more adds a 101st entry, so only this response's two identifiers
    // remain.
    cache->requestProducts({"one-more", "new0"}, queue, result.handler(queue));
    clock.runUntilIdle();
    EXPECT_EQ(std::set<std::string>{"one-more"}, cache->invalidProductIdentifiers());
    EXPECT_EQ(std::set<std::string>{"new0"}, cache->validProductIdentifiers());
    // One delivery for each of the three requests.
    EXPECT_EQ(3, result.calls);
}

TEST_F(VZAProductCacheTest, CacheGoneBeforeTheAnswerCallsNothing) {
    auto cache = VZAInAppPurchaseProductCache::create();
    VZAProductCacheTestResult result;
    // The store keeps its answers back until the hold is released.
    store::StoreCatalog::holdAnswers(true);
    cache->requestProducts({"a"}, queue, result.handler(queue));
    // Without a queue, requestProducts() returns before asking the store, so only one request is
    // ever answered.
    cache->requestProducts({"a"}, dispatch::Queue(), result.handler(queue));  // no queue: nothing
    clock.runUntilIdle();
    // The cache dies while its answer is held; the callback's weak pointer then fails to lock, so
    // nothing is merged or delivered.
    cache.reset();
    store::StoreCatalog::holdAnswers(false);
    clock.runUntilIdle();
    EXPECT_EQ(1u, store::StoreCatalog::answeredRequests());
    EXPECT_EQ(0, result.calls);
    EXPECT_TRUE(VZAInAppPurchaseProductCache::sharedInstance());
    // The shared instance is the same object on every call.
    EXPECT_EQ(VZAInAppPurchaseProductCache::sharedInstance(), VZAInAppPurchaseProductCache::sharedInstance());
}

TEST(VZAStorePriceTest, StorePricesBecomeExactDecimals) {
    // A price is mantissa times ten to the exponent, kept exact: {99, -2} is 0.99 and {-1250, -2}
    // is -12.5.
    EXPECT_EQ("0.99", VZADecimalNumberFromStorePrice({99, -2})->description());
    EXPECT_EQ("-12.5", VZADecimalNumberFromStorePrice({-1250, -2})->description());
    EXPECT_EQ("0", VZADecimalNumberFromStorePrice({0, 400})->description());
    EXPECT_EQ("9223372036854775807", VZADecimalNumberFromStorePrice({INT64_MAX, 0})->description());
    EXPECT_TRUE(VZADecimalNumberFromStorePrice({1, 127}));
    // Exponents like -129 or 1000 yield no number, while 127 is still accepted; a zero mantissa
    // with exponent 400 still gives "0".
    EXPECT_FALSE(VZADecimalNumberFromStorePrice({1, -129}));
    EXPECT_FALSE(VZADecimalNumberFromStorePrice({1, 1000}));
}

}  // namespace
