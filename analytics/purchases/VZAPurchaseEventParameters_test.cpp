// Purchase amounts in micros and the dedupe ID of a purchase.

#include "analytics/purchases/VZAPurchaseEventParameters.h"

#include <gtest/gtest.h>

#include "analytics/engine/VZAMonitorCapture.h"
#include "platform/dispatch/VirtualClock.h"

namespace {

TEST(VZAPurchaseEventParametersTest, MicrosAreExactCutTowardZeroAndRangeChecked) {
    struct Case {
        store::Decimal price;
        int64_t quantity;
        std::optional<int64_t> micros;
    };
    const Case cases[] = {
        {{99, -2}, 1, 990'000},
        {{99, -2}, 2, 1'980'000},
        {{999, -2}, 3, 29'970'000},  // 29.97 has no exact double; the decimal product is exact
        {{19, -7}, 1, 1},            // 1.9 micros
        {{-19, -7}, 1, -1},
        {{5, 0}, 0, 0},
        {{9'223'372'036'854, 0}, 1, 9'223'372'036'854'000'000},
        {{9'223'372'036'855, 0}, 1, std::nullopt},  // past 2^63 micros
        {{INT64_MAX, 0}, INT64_MAX, std::nullopt},
        {{-9'223'372'036'854, 0}, 1, -9'223'372'036'854'000'000},
        {{-9'223'372'036'855, 0}, 1, std::nullopt},
        {{1, -300}, 5, 0},            // below the decimal type's exponents
        {{1, 300}, 1, std::nullopt},  // above them
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.price.description() + " x " + std::to_string(c.quantity));
        EXPECT_EQ(c.micros, VZAPurchaseValueMicros(c.price, c.quantity));
    }
}

TEST(VZAPurchaseEventParametersTest, AnAmountOutOfRangeDescribesNoPurchase) {
    dispatch::VirtualClock clock;
    auto product = std::make_shared<store::Product>();
    product->productIdentifier = "vault";
    product->price = store::Decimal{INT64_MAX, 0};
    product->priceLocaleCurrencyCode = "USD";
    auto transaction = std::make_shared<store::PaymentTransaction>();
    transaction->transactionState = store::TransactionState::Purchased;
    transaction->payment = {"vault", 1};
    transaction->transactionIdentifier = "v1";
    VZAMonitorCapture capture;
    EXPECT_FALSE(VZAPurchaseEventParameters(product, transaction, {}));
    EXPECT_TRUE(capture.containsCode(22002));

    // A price that fits but a value that does not (quantity) is refused as well.
    product->price = store::Decimal{1'000'000, 0};
    transaction->payment.quantity = 10'000'000;
    EXPECT_FALSE(VZAPurchaseEventParameters(product, transaction, {}));
    transaction->payment.quantity = 2;
    auto parameters = VZAPurchaseEventParameters(product, transaction, {});
    ASSERT_TRUE(parameters);
    EXPECT_EQ(2'000'000'000'000, parameters->value("value")->int64Value());
}

TEST(VZAPurchaseEventParametersTest, DedupeIDNeedsBothIdentifiers) {
    EXPECT_EQ(-1, VZAPurchaseDedupeID("", 7, "pro"));
    EXPECT_EQ(-1, VZAPurchaseDedupeID("1000", 7, ""));
    // The low eight bytes of MD5("1000pro"), big-endian.
    EXPECT_EQ(3266206823989138171, VZAPurchaseDedupeID("1000", std::nullopt, "pro"));
    // The line item's digits sit between the two identifiers.
    EXPECT_EQ(VZAPurchaseDedupeID("10007", std::nullopt, "pro"), VZAPurchaseDedupeID("1000", 7, "pro"));
    EXPECT_NE(VZAPurchaseDedupeID("1000", std::nullopt, "pro"), VZAPurchaseDedupeID("1000", 7, "pro"));
}

}  // namespace
