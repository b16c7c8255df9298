// A store described in JSON: what parses, the place a fault is named at, and what installing
// and posting a script does to the catalogue, the receipt location and the payment queue.

#include "platform/store/StoreScript.h"

#include <gtest/gtest.h>

#include "platform/store/ReceiptLocation.h"
#include "platform/store/StoreCatalog.h"

namespace {

// Parses one script that uses every key and checks that each part lands on its field. The second
// product leaves out "currency", and the third transaction leaves out "id", "quantity" and the
// error's domain, so the defaults and absences are checked as well.
TEST(StoreScript, ReadsEveryPartOfAScript) {
    auto script = store::StoreScript::parse(R"({
      "products": [{"id": "coins", "price": "0.99", "currency": "USD", "title": "Coins"},
                   {"id": "pro", "price": "9.99",
                    "introductory_price": {"price": "0.00", "payment_mode": 2}}],
      "request_failure": {"domain": "SKErrorDomain", "code": 0, "message": "offline"},
      "receipt": "/tmp/StoreKit/sandboxReceipt",
      "transactions": [
        {"id": "1000", "product": "coins", "quantity": 2, "date": "2024-03-01T10:00:00Z"},
        {"id": "1001", "product": "pro", "state": 3, "date": "2024-03-01T12:00:00+02:00",
         "original": {"id": "900", "date": "2024-02-01T10:00:00Z"}},
        {"product": "coins", "state": 2, "error": {"code": 2}}]})");
    ASSERT_TRUE(script) << script.error().localizedDescription();
    ASSERT_EQ(script->products.size(), 2u);
    EXPECT_EQ(script->products[0]->productIdentifier, "coins");
    // "0.99" is held exactly, as mantissa 99 with exponent -2 (99 × 10^-2), not as a binary
    // floating-point value.
    EXPECT_EQ(script->products[0]->price, (store::Decimal{99, -2}));
    EXPECT_EQ(script->products[0]->priceLocaleCurrencyCode, "USD");
    EXPECT_EQ(script->products[0]->localizedTitle, "Coins");
    // A product without "currency" carries no currency code at all, which is the case of a locale
    // without one.
    EXPECT_FALSE(script->products[1]->priceLocaleCurrencyCode);
    ASSERT_TRUE(script->products[1]->introductoryPrice);
    EXPECT_EQ(script->products[1]->introductoryPrice->paymentMode, store::PaymentMode::FreeTrial);
    ASSERT_TRUE(script->requestFailure);
    EXPECT_EQ(script->requestFailure->domain(), "SKErrorDomain");
    EXPECT_EQ(script->receiptPath, "/tmp/StoreKit/sandboxReceipt");

    ASSERT_EQ(script->transactions.size(), 3u);
    const auto& bought = *script->transactions[0];
    // The script gives no "state" here, so the default 1, Purchased, applies.
    EXPECT_EQ(bought.transactionState, store::TransactionState::Purchased);
    EXPECT_EQ(bought.payment.quantity, 2);
    // 1709287200 seconds after the Unix epoch is 2024-03-01 10:00:00 UTC: midnight that day is
    // 1709251200, plus 36000 seconds for ten hours.
    EXPECT_EQ(bought.transactionDate, fnd::Date::fromUnix(1709287200));
    const auto& restored = *script->transactions[1];
    EXPECT_EQ(restored.transactionState, store::TransactionState::Restored);
    // 12:00 at +02:00 is the same instant as 10:00 UTC.
    EXPECT_EQ(restored.transactionDate, bought.transactionDate);
    ASSERT_TRUE(restored.originalTransaction);
    EXPECT_EQ(restored.originalTransaction->transactionIdentifier, "900");
    const auto& failed = *script->transactions[2];
    // With no "quantity" key the payment's quantity defaults to 1.
    EXPECT_EQ(failed.payment.quantity, 1);
    // A transaction without "id" has no identifier at all, rather than an empty one.
    EXPECT_FALSE(failed.transactionIdentifier);
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(failed.error->code(), 2);
}

// Each bad script must fail in the script's own error domain, and its description must contain the
// path to the faulty value, for example "products[0].price". The match is a substring search, so
// the wording after the place may vary.
TEST(StoreScript, NamesThePlaceOfAFault) {
    struct Case {
        const char* json;
        const char* where;
    };
    // "[" is not JSON at all, so only the "script: " prefix is checked. Both 1.5 and
    // 18446744073709551615, which is beyond a signed 64-bit integer, fail as a quantity. "1e2" is
    // refused because exponents are not decimals here, and an original nested in an original is
    // refused.
    const Case cases[] = {
        {"[", "script: "},
        {"[]", "script: not an object"},
        {R"({"products": {}})", "products: not a list"},
        {R"({"products": [{"price": "1"}]})", "products[0].id: missing"},
        {R"({"products": [{"id": "a", "price": 0.99}]})", "products[0].price: not a string"},
        {R"({"products": [{"id": "a", "price": "1e2"}]})", "products[0].price: not a decimal"},
        {R"({"products": [{"id": "a", "introductory_price": {"price": "1", "payment_mode": 3}}]})",
         "products[0].introductory_price.payment_mode: not an integer from 0 to 2"},
        {R"({"products": [{"id": "a", "introductory_price": {}}]})", "products[0].introductory_price.price"},
        {R"({"transactions": [{"state": 5}]})", "transactions[0].state: not an integer from 0 to 4"},
        {R"({"transactions": [{"quantity": 1.5}]})", "transactions[0].quantity"},
        {R"({"transactions": [{"quantity": 18446744073709551615}]})", "transactions[0].quantity"},
        {R"({"transactions": [{"date": "2024-03-01 10:00:00"}]})", "transactions[0].date: not a date"},
        {R"({"transactions": [{"original": {"original": {}}}]})",
         "transactions[0].original.original: an original has no original"},
        {R"({"transactions": [{"error": "x"}]})", "transactions[0].error: not an object"},
        {R"({"request_failure": {"code": "2"}})", "request_failure.code"},
        {R"({"receipt": 1})", "script.receipt: not a string"},
    };
    for (const auto& c : cases) {
        auto script = store::StoreScript::parse(c.json);
        // ASSERT stops the test at the first case that parses by mistake, before error() is read
        // on a success.
        ASSERT_FALSE(script) << c.json;
        EXPECT_EQ(script.error().domain(), store::StoreScript::kErrorDomain);
        EXPECT_NE(script.error().localizedDescription().find(c.where), std::string::npos)
            << c.json << " gave " << script.error().localizedDescription();
    }
}

// Clears the shared queue, the catalogue and the receipt override first, so that state left by
// other tests cannot leak in.
TEST(StoreScript, InstallsTheCatalogueAndReceiptAndPostsInOrder) {
    store::PaymentQueue::defaultQueue().reset();
    store::StoreCatalog::reset();
    store::ReceiptLocation::setOverride(std::nullopt);
    // Read with no override set, this is the bundle's own receipt path, which the empty install
    // below must restore.
    const std::string bundleReceipt = store::ReceiptLocation::path();

    auto script = store::StoreScript::parse(R"({
      "products": [{"id": "coins", "price": "0.99", "currency": "USD"}],
      "request_failure": {"code": 0},
      "receipt": "/nowhere/receipt",
      "transactions": [{"id": "2", "product": "coins"}, {"id": "1", "product": "coins"}]})");
    ASSERT_TRUE(script);
    // install() swaps in the catalogue, the failure and the receipt path; post() then hands both
    // transactions to the default queue as one update.
    script->install();
    script->post();
    EXPECT_TRUE(store::StoreCatalog::product("coins"));
    EXPECT_FALSE(store::StoreCatalog::product("other"));
    EXPECT_TRUE(store::StoreCatalog::requestFailure());
    EXPECT_EQ(store::ReceiptLocation::path(), "/nowhere/receipt");
    auto queued = store::PaymentQueue::defaultQueue().transactions();
    ASSERT_EQ(queued.size(), 2u);
    // The identifiers come back as "2" then "1": the queue keeps the script's order and does not
    // sort by identifier.
    EXPECT_EQ(queued[0]->transactionIdentifier, "2");
    EXPECT_EQ(queued[1]->transactionIdentifier, "1");

    // A script without a receipt puts the bundle's location back; one without products
    // leaves the store selling nothing.
    auto empty = store::StoreScript::parse("{}");
    ASSERT_TRUE(empty);
    // Installing "{}" replaces the old values rather than merging with them. The catalogue
    // empties, the request failure clears and the receipt override goes.
    empty->install();
    EXPECT_EQ(store::ReceiptLocation::path(), bundleReceipt);
    EXPECT_FALSE(store::StoreCatalog::product("coins"));
    EXPECT_FALSE(store::StoreCatalog::requestFailure());

    // Leaves the shared singletons empty for later tests; the receipt override was already dropped
    // by the empty install.
    store::PaymentQueue::defaultQueue().reset();
    store::StoreCatalog::reset();
}

}  // namespace
