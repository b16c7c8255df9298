/*
 * Reads a JSON test script into a StoreScript holding products, payment transactions, an optional
 * request failure and an optional receipt path. install then sets the catalogue and receipt
 * location from it, and post puts its transactions on a payment queue. Each helper reads one key
 * or object, returns false or null on a bad value and fills the shared fault with a dotted path,
 * so parse stops at the first fault and reports it as one error. A missing key is not a fault: it
 * leaves the output unset and the caller supplies the default.
 */
#include "platform/store/StoreScript.h"

#include <limits>

#include "platform/foundation/DateFormatter.h"
#include "platform/foundation/Json.h"
#include "platform/store/ReceiptLocation.h"
#include "platform/store/StoreCatalog.h"

namespace store {

namespace {

// What went wrong, and where: "transactions[1].date: not a date".
struct StoreScriptFault {
    // Dotted path to the bad value, extended as the helpers descend, such as
    // "products[0].introductory_price".
    std::string where;
    std::string what;
};

using StoreScriptDictionary = fnd::Dictionary;

fnd::Error StoreScriptError(const StoreScriptFault& fault) {
    // Every script fault uses code 1. The message carries the path and the reason.
    return fnd::Error(StoreScript::kErrorDomain, 1, fault.where + ": " + fault.what);
}

// Reads the optional string at `key`; a value of another kind is a fault.
bool StoreScriptString(const StoreScriptDictionary& object, const char* key, const std::string& where,
                       std::optional<std::string>& out, std::optional<StoreScriptFault>& fault) {
    const fnd::Value* value = object.find(key);
    // An absent key succeeds with out left unchanged, so defaults are the caller's business.
    if (!value) return true;
    if (!value->isString()) {
        fault = StoreScriptFault{where + "." + key, "not a string"};
        return false;
    }
    out = value->string();
    return true;
}

bool StoreScriptInteger(const StoreScriptDictionary& object, const char* key, const std::string& where,
                        int64_t low, int64_t high, std::optional<int64_t>& out,
                        std::optional<StoreScriptFault>& fault) {
    const fnd::Value* value = object.find(key);
    if (!value) return true;
    // Only the Int kind is accepted, so a value of any other kind, such as a string, is a fault.
    auto number = value->kind() == fnd::Value::Kind::Int ? value->optInteger() : std::nullopt;
    // Example: a payment_mode of 3 in the first product gives
    // "products[0].introductory_price.payment_mode: not an integer from 0 to 2".
    if (!number || *number < low || *number > high) {
        fault = StoreScriptFault{
            where + "." + key, "not an integer from " + std::to_string(low) + " to " + std::to_string(high)};
        return false;
    }
    out = number;
    return true;
}

bool StoreScriptDecimal(const StoreScriptDictionary& object, const char* key, const std::string& where,
                        std::optional<Decimal>& out, std::optional<StoreScriptFault>& fault) {
    std::optional<std::string> text;
    // Reuses the string reader, so a non-string price is reported as "not a string" and an absent
    // one succeeds with out unset.
    if (!StoreScriptString(object, key, where, text, fault)) return false;
    if (!text) return true;
    // Amounts are given as text such as "0.99", not JSON numbers, so they reach Decimal exactly.
    out = Decimal::parse(*text);
    if (!out) {
        fault = StoreScriptFault{where + "." + key, "not a decimal amount"};
        return false;
    }
    return true;
}

bool StoreScriptDateAt(const StoreScriptDictionary& object, const char* key, const std::string& where,
                       std::optional<fnd::Date>& out, std::optional<StoreScriptFault>& fault) {
    std::optional<std::string> text;
    if (!StoreScriptString(object, key, where, text, fault)) return false;
    if (!text) return true;
    out = StoreScript::parseDate(*text);
    if (!out) {
        fault = StoreScriptFault{where + "." + key, "not a date like 2024-03-01T10:00:00Z"};
        return false;
    }
    return true;
}

const StoreScriptDictionary* StoreScriptObject(const fnd::Value& value, const std::string& where,
                                               std::optional<StoreScriptFault>& fault) {
    if (!value.isDictionary()) {
        fault = StoreScriptFault{where, "not an object"};
        return nullptr;
    }
    return &value.dictionary();
}

const fnd::Array* StoreScriptList(const StoreScriptDictionary& object, const char* key,
                                  std::optional<StoreScriptFault>& fault) {
    // Shared empty list for an absent key; it is never freed, so the returned pointer stays valid.
    static const fnd::Array& kStoreScriptNone = *new fnd::Array;
    const fnd::Value* value = object.find(key);
    if (!value) return &kStoreScriptNone;
    if (!value->isArray()) {
        // This fault names only the key, such as "products", because lists are read from the root
        // object.
        fault = StoreScriptFault{key, "not a list"};
        return nullptr;
    }
    return &value->array();
}

std::optional<fnd::Error> StoreScriptErrorValue(const fnd::Value& value, const std::string& where,
                                                std::optional<StoreScriptFault>& fault) {
    const StoreScriptDictionary* object = StoreScriptObject(value, where, fault);
    if (!object) return std::nullopt;
    std::optional<std::string> domain, message;
    std::optional<int64_t> code;
    if (!StoreScriptString(*object, "domain", where, domain, fault) ||
        !StoreScriptInteger(*object, "code", where, std::numeric_limits<int64_t>::min(),
                            std::numeric_limits<int64_t>::max(), code, fault) ||
        !StoreScriptString(*object, "message", where, message, fault))
        return std::nullopt;
    // With these defaults an empty object {} is still a valid error.
    return fnd::Error(domain.value_or("SKErrorDomain"), code.value_or(0), message.value_or(""));
}

ProductPtr StoreScriptProduct(const fnd::Value& value, const std::string& where,
                              std::optional<StoreScriptFault>& fault) {
    const StoreScriptDictionary* object = StoreScriptObject(value, where, fault);
    if (!object) return nullptr;
    auto product = std::make_shared<Product>();
    std::optional<std::string> identifier;
    // The id is read as optional and checked below, so a wrong type reads "not a string" and an
    // absent or empty id reads "missing".
    if (!StoreScriptString(*object, "id", where, identifier, fault) ||
        !StoreScriptDecimal(*object, "price", where, product->price, fault) ||
        !StoreScriptString(*object, "currency", where, product->priceLocaleCurrencyCode, fault) ||
        !StoreScriptString(*object, "title", where, product->localizedTitle, fault))
        return nullptr;
    if (!identifier || identifier->empty()) {
        fault = StoreScriptFault{where + ".id", "missing"};
        return nullptr;
    }
    product->productIdentifier = *identifier;
    if (const fnd::Value* intro = object->find("introductory_price")) {
        const std::string introWhere = where + ".introductory_price";
        const StoreScriptDictionary* offer = StoreScriptObject(*intro, introWhere, fault);
        if (!offer) return nullptr;
        std::optional<Decimal> price;
        std::optional<int64_t> mode;
        if (!StoreScriptDecimal(*offer, "price", introWhere, price, fault) ||
            !StoreScriptInteger(*offer, "payment_mode", introWhere, 0, 2, mode, fault))
            return nullptr;
        if (!price) {
            fault = StoreScriptFault{introWhere + ".price", "missing"};
            return nullptr;
        }
        // payment_mode defaults to 0, PayAsYouGo. The 0 to 2 check above makes the cast land on a
        // named PaymentMode.
        product->introductoryPrice = ProductDiscount{*price, static_cast<PaymentMode>(mode.value_or(0))};
    }
    return product;
}

// A transaction, or (for "original") the purchase it goes back to; `depth` keeps an
// original's original from nesting without end.
PaymentTransactionPtr StoreScriptTransaction(const fnd::Value& value, const std::string& where, int depth,
                                             std::optional<StoreScriptFault>& fault) {
    const StoreScriptDictionary* object = StoreScriptObject(value, where, fault);
    if (!object) return nullptr;
    auto transaction = std::make_shared<PaymentTransaction>();
    std::optional<std::string> product;
    std::optional<int64_t> quantity, state;
    // The transaction id stays optional, since purchasing and failed transactions have none.
    if (!StoreScriptString(*object, "id", where, transaction->transactionIdentifier, fault) ||
        !StoreScriptString(*object, "product", where, product, fault) ||
        !StoreScriptInteger(*object, "quantity", where, std::numeric_limits<int64_t>::min(),
                            std::numeric_limits<int64_t>::max(), quantity, fault) ||
        !StoreScriptInteger(*object, "state", where, 0, 4, state, fault) ||
        !StoreScriptDateAt(*object, "date", where, transaction->transactionDate, fault))
        return nullptr;
    // A missing product gives an empty identifier, and a missing quantity gives 1, as in Payment's
    // default.
    transaction->payment.productIdentifier = product.value_or("");
    transaction->payment.quantity = quantity.value_or(1);
    transaction->transactionState = static_cast<TransactionState>(state.value_or(1));
    if (const fnd::Value* error = object->find("error")) {
        transaction->error = StoreScriptErrorValue(*error, where + ".error", fault);
        // StoreScriptErrorValue returns nullopt only after setting the fault, so parse can report
        // it.
        if (!transaction->error) return nullptr;
    }
    if (const fnd::Value* original = object->find("original")) {
        // Top-level transactions come in at depth 0 and their original at depth 1, so at most one
        // level of original is allowed.
        if (depth > 0) {
            fault = StoreScriptFault{where + ".original", "an original has no original"};
            return nullptr;
        }
        transaction->originalTransaction = StoreScriptTransaction(*original, where + ".original", 1, fault);
        if (!transaction->originalTransaction) return nullptr;
    }
    return transaction;
}

}  // namespace

std::optional<fnd::Date> StoreScript::parseDate(std::string_view text) {
    // Configured once, then only read: a formatter may be shared between threads.
    static const fnd::DateFormatter formatter("yyyy-MM-dd'T'HH:mm:ssZZZZZ", fnd::TimeZone::utc());
    return formatter.date(std::string(text));
}

fnd::Result<StoreScript> StoreScript::parse(std::string_view json) {
    auto parsed = fnd::json::parse(json);
    // JSON syntax errors are reported under "script" with the parser's own message.
    if (!parsed) return StoreScriptError({"script", parsed.error().localizedDescription()});
    std::optional<StoreScriptFault> fault;
    const StoreScriptDictionary* root = StoreScriptObject(*parsed, "script", fault);
    if (!root) return StoreScriptError(*fault);
    StoreScript script;
    // An absent list reads as empty, so a script may leave out products or transactions.
    const fnd::Array* products = StoreScriptList(*root, "products", fault);
    if (!products) return StoreScriptError(*fault);
    for (size_t i = 0; i < products->size(); ++i) {
        // Each entry's path carries its index, so a fault points at the exact item.
        auto product = StoreScriptProduct((*products)[i], "products[" + std::to_string(i) + "]", fault);
        if (!product) return StoreScriptError(*fault);
        script.products.push_back(std::move(product));
    }
    const fnd::Array* transactions = StoreScriptList(*root, "transactions", fault);
    if (!transactions) return StoreScriptError(*fault);
    for (size_t i = 0; i < transactions->size(); ++i) {
        auto transaction =
            StoreScriptTransaction((*transactions)[i], "transactions[" + std::to_string(i) + "]", 0, fault);
        if (!transaction) return StoreScriptError(*fault);
        script.transactions.push_back(std::move(transaction));
    }
    if (const fnd::Value* failure = root->find("request_failure")) {
        script.requestFailure = StoreScriptErrorValue(*failure, "request_failure", fault);
        if (!script.requestFailure) return StoreScriptError(*fault);
    }
    // An absent receipt leaves receiptPath unset, and install then restores the bundle's path.
    if (!StoreScriptString(*root, "receipt", "script", script.receiptPath, fault))
        return StoreScriptError(*fault);
    return script;
}

void StoreScript::install() const {
    // install replaces rather than merges. A script without a failure or receipt clears any set
    // before.
    StoreCatalog::setProducts(products);
    StoreCatalog::setRequestFailure(requestFailure);
    ReceiptLocation::setOverride(receiptPath);
}

void StoreScript::post(PaymentQueue& queue) const {
    // Posted in script order, so a later entry with an identifier already queued replaces the
    // earlier one.
    if (!transactions.empty()) queue.post(transactions);
}

}  // namespace store
