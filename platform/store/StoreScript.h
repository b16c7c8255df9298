#pragma once
// store::StoreScript — a store described in JSON, for test builds of the app and for trying
// purchases by hand: what the catalogue sells, whether product requests fail, where the
// receipt is, and the transactions the store hands the payment queue.
//
//   {
//     "products": [{"id": "com.larkspan.Larkspan.coins", "price": "0.99",
//                   "currency": "USD", "title": "Coins",
//                   "introductory_price": {"price": "0.00", "payment_mode": 2}}],
//     "request_failure": {"domain": "SKErrorDomain", "code": 0, "message": "…"},
//     "receipt": "/path/to/StoreKit/receipt",
//     "transactions": [{"id": "1000", "product": "com.larkspan.Larkspan.coins",
//                       "quantity": 2, "state": 1, "date": "2024-03-01T10:00:00Z",
//                       "original": {"id": "900", "date": "2024-02-01T10:00:00Z"},
//                       "error": {"domain": "SKErrorDomain", "code": 2}}]
//   }
//
// Every key is optional. Prices are decimal text (exact); "currency" may be left out (a
// locale without one); "payment_mode" is 0 pay as you go, 1 up front, 2 free trial.
// "state" is 0 purchasing, 1 purchased (default), 2 failed, 3 restored, 4 deferred;
// "quantity" defaults to 1. Dates are "yyyy-MM-dd'T'HH:mm:ss" in UTC followed by "Z" or
// "±hh:mm". An "original" is the purchase a restore or renewal goes back to.
//
// What a caller may rely on:
// - parse() takes any text: what is not a script as above (not JSON, a key of the wrong
//   kind, a price that is no decimal, a state outside 0–4, a date in another form) gives
//   an error whose description names the place; nothing is half-read.
// - install() replaces the catalogue's products and request failure and the receipt
//   location (back to the bundle's when the script names none); post() hands the
//   transactions to the payment queue in the script's order, one update.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/store/PaymentQueue.h"
#include "platform/store/Product.h"

namespace store {

struct StoreScript {
    static constexpr const char* kErrorDomain = "LarkspanStoreScriptErrorDomain";

    std::vector<ProductPtr> products;
    std::optional<fnd::Error> requestFailure;
    std::optional<std::string> receiptPath;
    std::vector<PaymentTransactionPtr> transactions;

    static fnd::Result<StoreScript> parse(std::string_view json);
    // "2024-03-01T10:00:00Z" or "2024-03-01T12:00:00+02:00"; nullopt for anything else.
    static std::optional<fnd::Date> parseDate(std::string_view text);

    void install() const;
    void post(PaymentQueue& queue = PaymentQueue::defaultQueue()) const;
};

}  // namespace store
