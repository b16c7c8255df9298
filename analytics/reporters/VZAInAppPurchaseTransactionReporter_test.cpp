// Purchase reporting on a scripted store: products from the store's catalogue, receipts
// written by the fixture tool into a per-test sandbox, everything on the virtual clock.

#include "analytics/reporters/VZAInAppPurchaseTransactionReporter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "analytics/engine/VZAMonitorCapture.h"
#include "analytics/identity/VZAAEU.h"
#include "analytics/purchases/VZAInAppPurchaseProductCache.h"
#include "analytics/purchases/VZAPaymentQueueObserver.h"
#include "analytics/purchases/VZAPurchaseEventParameters.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/FileManager.h"
#include "platform/store/StoreCatalog.h"
#include "tools/receipt-fixture/ReceiptFixture.h"

namespace {

using VZAPurchaseReporterTestJson = nlohmann::ordered_json;

// 2024-03-01T10:00:00Z and the days after it.
constexpr double kVZAPurchaseReporterTestDay0 = 1709287200.0;
// The day number is appended after a fixed "0", so only days 0 to 8 give a well-formed day of the
// month.
std::string VZAPurchaseReporterTestDate(int day) {
    return "2024-03-0" + std::to_string(day + 1) + "T10:00:00Z";
}

// Prices are given as mantissa and exponent, so {99, -2} is 0.99. A null currency produces the "no
// currency" case, and the introductory discount is optional.
store::ProductPtr VZAPurchaseReporterTestProduct(const std::string& identifier, store::Decimal price,
                                                 std::optional<std::string> currency = "USD",
                                                 std::optional<store::ProductDiscount> introductory = {}) {
    auto product = std::make_shared<store::Product>();
    product->productIdentifier = identifier;
    product->price = price;
    product->priceLocaleCurrencyCode = std::move(currency);
    product->localizedTitle = "Title of " + identifier;
    product->introductoryPrice = introductory;
    return product;
}

// The date is day × 86 400 s after the fixed day 0, so it matches the receipt entry written with
// the same day number. A non-empty original attaches a purchased first transaction with that
// identifier, which is how renewals and repeat purchases are modelled.
store::PaymentTransactionPtr VZAPurchaseReporterTestTransaction(
    const std::string& product, const std::string& identifier, int day, int64_t quantity = 1,
    const std::string& original = {}, store::TransactionState state = store::TransactionState::Purchased) {
    auto transaction = std::make_shared<store::PaymentTransaction>();
    transaction->transactionState = state;
    transaction->payment = {product, quantity};
    transaction->transactionIdentifier = identifier;
    transaction->transactionDate = fnd::Date::fromUnix(kVZAPurchaseReporterTestDay0 + day * 86400.0);
    if (!original.empty()) {
        auto first = std::make_shared<store::PaymentTransaction>();
        first->transactionState = store::TransactionState::Purchased;
        first->payment = {product, 1};
        first->transactionIdentifier = original;
        transaction->originalTransaction = first;
    }
    return transaction;
}

// Builds a minimal receipt entry; purchase_type is the receipt's integer type, 1 for a consumable,
// 0 for a non-consumable and 3 for a subscription in the cases below.
VZAPurchaseReporterTestJson VZAPurchaseReporterTestEntry(const std::string& product, int type,
                                                         const std::string& identifier,
                                                         const std::string& original, int day) {
    return {{"product_id", product},
            {"purchase_type", type},
            {"transaction_id", identifier},
            {"original_transaction_id", original},
            {"purchase_date", VZAPurchaseReporterTestDate(day)}};
}

struct VZAPurchaseReporterTestEvent {
    std::string origin;
    std::string name;
    VZAParameters parameters;
};

class VZAPurchaseReporterTest : public ::testing::Test {
  protected:
    // The sandbox root points file access at the per-test directory, and the catalogue is reset so
    // products and request counts start empty. The system version probe is fixed at "17.4".
    void SetUp() override {
        std::string templ = (std::filesystem::temp_directory_path() / "vza-iap-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        root_ = templ;
        fnd::FileManager::setSandboxRoot(root_);
        store::StoreCatalog::reset();
        store::registerStoreClasses();
        auto probes = VDUAppEnvironmentUtil::defaultProbes();
        probes.systemVersion = [] { return std::string("17.4"); };
        VZAAEU::setProbes(probes);
        cache_ = VZAInAppPurchaseProductCache::create();
        VZAInAppPurchaseTransactionReporter::Environment environment;
        // sandbox_ picks which of the two receipt files is read; writeReceipt writes both, so
        // either choice finds the same entries.
        environment.receiptPath = [this]() -> std::optional<std::string> {
            return root_ + (sandbox_ ? "/StoreKit/sandboxReceipt" : "/StoreKit/receipt");
        };
        environment.receiptValidated = [this] { return validated_; };
        environment.sandboxReceipt = [this] { return sandbox_; };
        // The sink may be called from the global queue or from the threads of the concurrency
        // test, hence the lock.
        environment.logEvent = [this](std::string origin, std::string name, VZAParameters parameters) {
            std::lock_guard lock(mutex_);
            events_.push_back({std::move(origin), std::move(name), std::move(parameters)});
        };
        environment.productCache = cache_;
        reporter_ = VZAInAppPurchaseTransactionReporter::create(std::move(environment));
    }
    void TearDown() override {
        // Lets any report still queued finish before the catalogue, probes and sandbox root it
        // depends on are reset.
        clock_.runUntilIdle();
        store::StoreCatalog::reset();
        VZAAEU::setProbes(std::nullopt);
        fnd::FileManager::setSandboxRoot("");
        (void)fnd::FileManager::defaultManager().removeItem(root_);
    }

    void writeReceipt(VZAPurchaseReporterTestJson entries) {
        VZAPurchaseReporterTestJson description = {
            {"bundle_id", "com.vodade.larkspan"}, {"envelope", "none"}, {"in_app", std::move(entries)}};
        auto bytes = receiptfixture::ReceiptFixture::make(description);
        std::filesystem::create_directories(root_ + "/StoreKit");
        // Both files get identical bytes, so a case differs only in which path and validation
        // flags the reporter sees.
        for (const char* name : {"/StoreKit/receipt", "/StoreKit/sandboxReceipt"}) {
            std::ofstream out(root_ + name, std::ios::binary);
            out.write(reinterpret_cast<const char*>(bytes.data()),
                      static_cast<std::streamsize>(bytes.size()));
        }
    }

    std::vector<VZAPurchaseReporterTestEvent> report(const std::vector<store::PaymentTransactionPtr>& batch) {
        {
            std::lock_guard lock(mutex_);
            events_.clear();
        }
        reporter_->paymentQueueUpdatedFilteredTransactions(batch);
        clock_.runUntilIdle();  // the store answers and the report runs on the global queue
        std::lock_guard lock(mutex_);
        return events_;
    }

    dispatch::VirtualClock clock_;
    std::string root_;
    bool validated_ = true;
    bool sandbox_ = false;
    std::mutex mutex_;
    std::vector<VZAPurchaseReporterTestEvent> events_;
    std::shared_ptr<VZAInAppPurchaseProductCache> cache_;
    std::shared_ptr<VZAInAppPurchaseTransactionReporter> reporter_;
};

// INT64_MIN marks a missing or non-integer value, so an expected 0 such as a free trial's price
// can't be met by an absent key.
int64_t VZAPurchaseReporterTestInt(const VZAParameters& parameters, const char* key) {
    const VZAValue* value = parameters.value(key);
    return value && value->isInt64() ? value->int64Value() : INT64_MIN;
}

// One purchase of the edge list: the receipt's entries, the transaction, and the event
// (name "" for none) with the integer parameters it must carry; keys listed in `absent`
// must not be there.
struct VZAPurchaseReporterTestCase {
    const char* what;
    VZAPurchaseReporterTestJson entries;  // null: no receipt file
    store::PaymentTransactionPtr transaction;
    // Also decides validation: the loop sets validated_ to the opposite of sandbox.
    bool sandbox;
    std::string name;
    std::vector<std::pair<const char*, int64_t>> expected;
    std::vector<const char*> absent;
};

TEST_F(VZAPurchaseReporterTest, PurchaseEdgeList) {
    store::StoreCatalog::setProducts({
        VZAPurchaseReporterTestProduct("coins", {99, -2}),
        VZAPurchaseReporterTestProduct("lifetime", {1999, -2}),
        VZAPurchaseReporterTestProduct("free-currency", {99, -2}, std::nullopt),
        VZAPurchaseReporterTestProduct("pro", {499, -2}),
        VZAPurchaseReporterTestProduct("plus", {499, -2}, "EUR",
                                       store::ProductDiscount{{199, -2}, store::PaymentMode::PayAsYouGo}),
        VZAPurchaseReporterTestProduct("pass", {299, -2}),
        VZAPurchaseReporterTestProduct("trialplus", {499, -2}, "USD",
                                       store::ProductDiscount{{0, 0}, store::PaymentMode::FreeTrial}),
    });
    // A consumable's dedupe ID is built from the transaction identifier with no order line item.
    const int64_t coinsDid = VZAPurchaseDedupeID("c1", std::nullopt, "coins");
    // One subscription chain: s1 is the free trial, and s2 and s3 are renewals that name s1 as
    // original; they drive the free trial, "_assc" and "_assr" cases.
    const auto proEntries = VZAPurchaseReporterTestJson::array({
        {{"product_id", "pro"},
         {"purchase_type", 3},
         {"transaction_id", "s1"},
         {"original_transaction_id", "s1"},
         {"purchase_date", VZAPurchaseReporterTestDate(0)},
         {"is_trial_period", 1},
         {"web_order_line_item_id", 11}},
        {{"product_id", "pro"},
         {"purchase_type", 3},
         {"transaction_id", "s2"},
         {"original_transaction_id", "s1"},
         {"purchase_date", VZAPurchaseReporterTestDate(1)},
         {"web_order_line_item_id", 12}},
        {{"product_id", "pro"},
         {"purchase_type", 3},
         {"transaction_id", "s3"},
         {"original_transaction_id", "s1"},
         {"purchase_date", VZAPurchaseReporterTestDate(2)},
         {"web_order_line_item_id", 13}},
    });
    // p2 is a renewal inside the introductory offer, billed at the 1.99 discount instead of the
    // 4.99 list price.
    const auto plusEntries = VZAPurchaseReporterTestJson::array({
        {{"product_id", "plus"},
         {"purchase_type", 3},
         {"transaction_id", "p1"},
         {"original_transaction_id", "p1"},
         {"purchase_date", VZAPurchaseReporterTestDate(0)},
         {"web_order_line_item_id", 21}},
        {{"product_id", "plus"},
         {"purchase_type", 3},
         {"transaction_id", "p2"},
         {"original_transaction_id", "p1"},
         {"purchase_date", VZAPurchaseReporterTestDate(1)},
         {"web_order_line_item_id", 22},
         {"is_in_intro_offer_period", 1}},
    });
    const auto coinsEntry =
        VZAPurchaseReporterTestJson::array({VZAPurchaseReporterTestEntry("coins", 1, "c1", "c1", 0)});
    auto coins = VZAPurchaseReporterTestTransaction("coins", "c1", 0, 2);

    // Amounts are in millionths: 0.99 gives a price of 990 000 and, for quantity 2, a value of 1
    // 980 000; 4.99 gives 4 990 000 and 1.99 gives 1 990 000. Without a receipt, validation is
    // still on, so "_iapx" must come from the removed "invalid" marker. A renewal's dedupe ID uses
    // the original identifier s1 and its own order line item. Two entries at one date, or none at
    // this date, also give "_iapx" without a dedupe ID.
    const VZAPurchaseReporterTestCase cases[] = {
        {"consumable, 0.99 x 2",
         coinsEntry,
         coins,
         false,
         "_iap",
         {{"price", 990'000}, {"value", 1'980'000}, {"quantity", 2}, {"_did", coinsDid}},
         {"invalid", "subscription", "sandbox"}},
        {"no receipt", nullptr, coins, false, "_iapx", {{"price", 990'000}}, {"invalid", "sandbox", "_did"}},
        {"no receipt, sandbox", nullptr, coins, true, "_iapx", {{"sandbox", 1}}, {"invalid"}},
        {"quantity 0",
         coinsEntry,
         VZAPurchaseReporterTestTransaction("coins", "c1", 0, 0),
         false,
         "",
         {},
         {}},
        {"no currency",
         VZAPurchaseReporterTestJson::array(
             {VZAPurchaseReporterTestEntry("free-currency", 1, "f1", "f1", 0)}),
         VZAPurchaseReporterTestTransaction("free-currency", "f1", 0),
         false,
         "",
         {},
         {}},
        {"non-consumable bought again",
         VZAPurchaseReporterTestJson::array({VZAPurchaseReporterTestEntry("lifetime", 0, "l2", "l1", 1)}),
         VZAPurchaseReporterTestTransaction("lifetime", "l2", 1, 1, "l1"),
         false,
         "_iapx",
         {},
         {"invalid", "_did"}},
        {"free trial",
         proEntries,
         VZAPurchaseReporterTestTransaction("pro", "s1", 0),
         false,
         "_iap",
         {{"subscription", 1},
          {"free_trial", 1},
          {"price_is_discounted", 1},
          {"original_price", 4'990'000},
          {"price", 0},
          {"value", 0},
          {"_did", VZAPurchaseDedupeID("s1", 11, "pro")}},
         {"invalid"}},
        {"first renewal after the trial",
         proEntries,
         VZAPurchaseReporterTestTransaction("pro", "s2", 1, 1, "s1"),
         false,
         "_assc",
         {{"price", 4'990'000}, {"_did", VZAPurchaseDedupeID("s1", 12, "pro")}},
         {"sub_convert", "sub_renew", "subscription", "free_trial"}},
        {"later renewal",
         proEntries,
         VZAPurchaseReporterTestTransaction("pro", "s3", 2, 1, "s1"),
         false,
         "_assr",
         {{"price", 4'990'000}},
         {"sub_renew", "sub_convert"}},
        {"renewal at the introductory price",
         plusEntries,
         VZAPurchaseReporterTestTransaction("plus", "p2", 1, 1, "p1"),
         false,
         "_assr",
         {{"price_is_discounted", 1},
          {"price", 1'990'000},
          {"value", 1'990'000},
          {"original_price", 4'990'000}},
         {"sub_renew"}},
        {"introductory offer paid as a free period",
         VZAPurchaseReporterTestJson::array({{{"product_id", "trialplus"},
                                              {"purchase_type", 3},
                                              {"transaction_id", "q1"},
                                              {"original_transaction_id", "q1"},
                                              {"purchase_date", VZAPurchaseReporterTestDate(0)},
                                              {"web_order_line_item_id", 31},
                                              {"is_in_intro_offer_period", 1}}}),
         VZAPurchaseReporterTestTransaction("trialplus", "q1", 0),
         false,
         "_iap",
         {{"subscription", 1},
          {"price_is_discounted", 1},
          {"price", 0},
          {"value", 0},
          {"original_price", 4'990'000}},
         {"free_trial", "sub_renew"}},
        {"two entries at the transaction's date",
         VZAPurchaseReporterTestJson::array({VZAPurchaseReporterTestEntry("pro", 3, "d1", "d1", 0),
                                             VZAPurchaseReporterTestEntry("pro", 3, "d2", "d1", 0)}),
         VZAPurchaseReporterTestTransaction("pro", "d2", 0, 1, "d1"),
         false,
         "_iapx",
         {{"subscription", 1}},
         {"invalid", "_did"}},
        {"product bought before, none of its entries at this date",
         VZAPurchaseReporterTestJson::array({VZAPurchaseReporterTestEntry("pass", 1, "o1", "o1", 0),
                                             VZAPurchaseReporterTestEntry("pass", 1, "o2", "o2", 1)}),
         VZAPurchaseReporterTestTransaction("pass", "o3", 2),
         false,
         "_iapx",
         {{"price", 2'990'000}},
         {"invalid", "_did", "subscription"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the previous case's receipt, so a case with null entries really runs without a
        // receipt file.
        std::filesystem::remove_all(root_ + "/StoreKit");
        if (!c.entries.is_null()) writeReceipt(c.entries);
        sandbox_ = c.sandbox;
        validated_ = !c.sandbox;
        // report() goes through the batch path, so each case also passes the reportable filter and
        // the product request.
        auto events = report({c.transaction});
        if (c.name.empty()) {
            EXPECT_TRUE(events.empty());
            continue;
        }
        ASSERT_EQ(1u, events.size());
        const auto& event = events.front();
        EXPECT_EQ("auto", event.origin);
        EXPECT_EQ(c.name, event.name);
        // Every reported event, whatever its name, must carry the product identifier, currency and
        // product name.
        EXPECT_NE(nullptr, event.parameters.value("product_id"));
        EXPECT_NE(nullptr, event.parameters.value("currency"));
        EXPECT_NE(nullptr, event.parameters.value("product_name"));
        for (const auto& [key, value] : c.expected)
            EXPECT_EQ(value, VZAPurchaseReporterTestInt(event.parameters, key)) << key;
        for (const char* key : c.absent) EXPECT_FALSE(event.parameters.contains(key)) << key;
    }
}

TEST_F(VZAPurchaseReporterTest, FailedProductRequestReportsNothing) {
    // The store answers every request with this error and no product, the case in which the
    // reporter gives up with 21027.
    store::StoreCatalog::setRequestFailure(fnd::Error("store", 7, "offline"));
    writeReceipt(
        VZAPurchaseReporterTestJson::array({VZAPurchaseReporterTestEntry("coins", 1, "c1", "c1", 0)}));
    VZAMonitorCapture capture;
    EXPECT_TRUE(report({VZAPurchaseReporterTestTransaction("coins", "c1", 0)}).empty());
    EXPECT_TRUE(capture.containsCode(21027));

    // Transactions that are not purchases, or name no product, ask the store nothing.
    store::StoreCatalog::reset();
    // A failed transaction and one with an empty product identifier are dropped by the reportable
    // filter, so the store sees no request at all.
    EXPECT_TRUE(
        report({VZAPurchaseReporterTestTransaction("coins", "c2", 0, 1, {}, store::TransactionState::Failed),
                VZAPurchaseReporterTestTransaction("", "c3", 0)})
            .empty());
    EXPECT_EQ(0u, store::StoreCatalog::answeredRequests());
}

TEST_F(VZAPurchaseReporterTest, ProductsAreAskedForOnceAndThenCached) {
    store::StoreCatalog::setProducts({VZAPurchaseReporterTestProduct("coins", {99, -2})});
    writeReceipt(
        VZAPurchaseReporterTestJson::array({VZAPurchaseReporterTestEntry("coins", 1, "c1", "c1", 0)}));
    EXPECT_EQ(1u, report({VZAPurchaseReporterTestTransaction("coins", "c1", 0)}).size());
    // The second report finds "coins" in the product cache and skips the store, leaving one
    // answered request.
    EXPECT_EQ(1u, report({VZAPurchaseReporterTestTransaction("coins", "c1", 0)}).size());
    EXPECT_EQ(1u, store::StoreCatalog::answeredRequests());
}

TEST_F(VZAPurchaseReporterTest, BatchesReportedAtOnceKeepTheirOwnEntries) {
    store::StoreCatalog::setProducts({VZAPurchaseReporterTestProduct("coins", {99, -2}),
                                      VZAPurchaseReporterTestProduct("gems", {199, -2})});
    writeReceipt(
        VZAPurchaseReporterTestJson::array({VZAPurchaseReporterTestEntry("coins", 1, "c1", "c1", 0),
                                            VZAPurchaseReporterTestEntry("gems", 1, "g1", "g1", 0)}));
    // This first report fills the product cache; the threads below call
    // reportTransactionsFromArray directly, which requests no products and relies on that cache.
    ASSERT_EQ(2u, report({VZAPurchaseReporterTestTransaction("coins", "c1", 0),
                          VZAPurchaseReporterTestTransaction("gems", "g1", 0)})
                      .size());
    {
        std::lock_guard lock(mutex_);
        events_.clear();
    }
    constexpr int kRounds = 50;
    auto coins = VZAPurchaseReporterTestTransaction("coins", "c1", 0);
    auto gems = VZAPurchaseReporterTestTransaction("gems", "g1", 0);
    // Two threads report at the same time, each reading its own copy of the receipt entries. Each
    // event's dedupe ID must match its own product's identifier, which would fail if one report
    // used the other's entries.
    std::thread first([&] {
        for (int i = 0; i < kRounds; ++i) reporter_->reportTransactionsFromArray({coins});
    });
    std::thread second([&] {
        for (int i = 0; i < kRounds; ++i) reporter_->reportTransactionsFromArray({gems});
    });
    first.join();
    second.join();
    std::lock_guard lock(mutex_);
    ASSERT_EQ(size_t(2 * kRounds), events_.size());
    for (const auto& event : events_) {
        ASSERT_EQ("_iap", event.name);
        const std::string product = event.parameters.value("product_id")->stringValue();
        const std::string identifier = product == "coins" ? "c1" : "g1";
        EXPECT_EQ(VZAPurchaseDedupeID(identifier, std::nullopt, product),
                  VZAPurchaseReporterTestInt(event.parameters, "_did"));
    }
}

TEST(VZAPurchaseReporterFingerprintTest, PurchasedTransactionsOnly) {
    struct Case {
        std::optional<std::string> identifier;
        store::TransactionState state;
        std::optional<std::string> fingerprint;
        int64_t code;
    };
    // The first case expects the digest as 32 lower-case hexadecimal digits. Restored and Failed
    // transactions give nothing and log nothing, because the state is checked before the
    // identifier, even when the identifier is missing.
    const Case cases[] = {
        {"1000000012345678", store::TransactionState::Purchased, "70a4266c16bf673650d84b116c37e7ee", 0},
        {"0-0", store::TransactionState::Purchased, std::nullopt, 21017},
        {"0000-0000", store::TransactionState::Purchased, std::nullopt, 21017},
        {"", store::TransactionState::Purchased, std::nullopt, 21016},
        {std::nullopt, store::TransactionState::Purchased, std::nullopt, 21015},
        {"1000000012345678", store::TransactionState::Restored, std::nullopt, 0},
        {std::nullopt, store::TransactionState::Failed, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identifier.value_or("(none)"));
        auto transaction = std::make_shared<store::PaymentTransaction>();
        transaction->transactionState = c.state;
        transaction->transactionIdentifier = c.identifier;
        VZAMonitorCapture capture;
        auto fingerprint = VZAInAppPurchaseTransactionReporter::transactionFingerprint(transaction);
        if (c.fingerprint) {
            EXPECT_EQ(c.fingerprint, fingerprint);
        } else {
            EXPECT_FALSE(fingerprint);
        }
        if (c.code)
            EXPECT_EQ(std::vector<int64_t>{c.code}, capture.codes());
        else
            EXPECT_TRUE(capture.codes().empty());
    }
    VZAMonitorCapture capture;
    // A null store transaction stops at the pointer check with 21014 before any conversion.
    EXPECT_FALSE(VZAInAppPurchaseTransactionReporter::transactionFingerprint(store::PaymentTransactionPtr()));
    EXPECT_TRUE(capture.containsCode(21014));
}

}  // namespace
