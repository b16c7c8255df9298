/*
 * Keeps a running total per currency as a user property. Each purchase event is checked for a
 * three-character currency and a numeric value. The value is turned into a signed 64-bit amount
 * and added to the property named "_ltv_" plus the upper-cased code. Malformed events are logged
 * and answer true. Amounts or sums outside the 64-bit range, and database failures, are logged and
 * answer false. When a new currency arrives and the tracked list is full, the last entry of the
 * queried list is deleted before the new property is written.
 */
#include "analytics/purchases/VZALifetimeValueRecorder.h"

#include <algorithm>
#include <cmath>
#include <locale>
#include <optional>
#include <string>

#include "analytics/config/VZAMeasurementSettings.h"
#include "analytics/engine/VZAMonitor.h"
#include "analytics/model/VZADebugNames.h"
#include "analytics/model/VZAEvent.h"
#include "analytics/store/VZADatabase.h"
#include "platform/foundation/Utf8.h"

namespace {

// The currency code in characters (UTF-16 units, as the code's length is counted); nothing
// for bytes that are not UTF-8.
std::optional<size_t> VZALifetimeValueRecorderLength(const std::string& code) {
    // Counts decoded code points and adds two for each one above 0xFFFF, since such a character
    // needs a surrogate pair in UTF-16; "EUR" counts 3.
    size_t pos = 0, units = 0;
    while (pos < code.size()) {
        auto c = fnd::utf8::decode(code, pos);
        // An undecodable sequence makes the whole length absent, which never equals 3, so the
        // caller treats the currency as invalid.
        if (!c) return std::nullopt;
        units += *c > 0xFFFF ? 2 : 1;
    }
    return units;
}

// The code in upper case, character by character, with the Unicode case mapping of the
// process-independent UTF-8 locale (ASCII letters only where that locale is missing).
std::string VZALifetimeValueRecorderUpper(const std::string& code) {
    // Kept for the process: the worker queue may still upper-case a code at exit.
    static const std::locale* utf8 = []() -> const std::locale* {
        // Constructing a named locale throws when the platform lacks it; the null result then
        // leaves only the ASCII mapping below.
        try {
            return new std::locale("C.UTF-8");
        } catch (const std::exception&) {
            return nullptr;
        }
    }();
    const auto* ctype = utf8 ? &std::use_facet<std::ctype<wchar_t>>(*utf8) : nullptr;
    std::string out;
    size_t pos = 0;
    while (pos < code.size()) {
        auto c = fnd::utf8::decode(code, pos);
        // Codes that reach here passed the length check, which decoded the whole string, so this
        // break is not reached for them.
        if (!c) break;
        char32_t upper = *c;
        // ASCII letters are shifted directly, so "usd" becomes "USD" even without the locale;
        // other non-ASCII characters go through the wide facet, and the rest of ASCII is kept as
        // it is.
        if (upper >= U'a' && upper <= U'z')
            upper -= U'a' - U'A';
        else if (ctype && upper > 0x7F)
            upper = static_cast<char32_t>(ctype->toupper(static_cast<wchar_t>(upper)));
        fnd::utf8::append(out, upper);
    }
    return out;
}

}  // namespace

bool VZALifetimeValueRecorder::isEcommercePurchaseEvent(const VZAEvent& event) {
    const auto& name = event.name();
    return name == "ecommerce_purchase" || name == "purchase" || name == "refund";
}

bool VZALifetimeValueRecorder::isPurchaseEvent(const VZAEvent& event) {
    return event.name() == "_iap" || isEcommercePurchaseEvent(event);
}

bool VZALifetimeValueRecorder::recordLifetimeValueToDatabase(VZADatabase& database, const VZAEvent& event) {
    // An event that is not a purchase must not roll back its transaction, so it answers true
    // untouched.
    if (!isPurchaseEvent(event)) return true;
    auto& monitor = *VZAMonitor::shared();
    const VZAValue* currency = event.parameters().value("currency");
    // The comparison with 3u is false both for a wrong length and for an absent one, so "EU",
    // "EURO" and non-UTF-8 bytes all log 22000 here.
    if (!currency || !currency->isString() || VZALifetimeValueRecorderLength(currency->stringValue()) != 3u) {
        monitor.logWithLevel(1, 22000, "Cannot record transaction with invalid currency code",
                             currency ? VZALogContext(currency->description()) : VZALogContext());
        return true;
    }
    const VZAValue* value = event.parameters().value("value");
    if (!value || !(value->isDouble() || value->isInt64())) {
        monitor.logWithLevel(1, 22001, "Cannot record transaction with invalid transaction value",
                             value ? VZALogContext(value->description()) : VZALogContext());
        return true;
    }
    int64_t amount = 0;
    if (isEcommercePurchaseEvent(event)) {
        // E-commerce values are in currency units and are scaled to micros: 9.99 becomes
        // 9'990'000, and an integer 2 becomes 2'000'000.
        double number = value->isDouble() ? value->doubleValue() : static_cast<double>(value->int64Value());
        double micros = std::round(number * 1'000'000.0);  // half away from zero
        // 2^63 is exactly representable; anything at or beyond it does not fit.
        if (!std::isfinite(micros) || micros >= 9223372036854775808.0 || micros < -9223372036854775808.0) {
            monitor.logWithLevel(1, 22002, "Cannot record transaction with value that is out of bounds");
            return false;
        }
        amount = static_cast<int64_t>(micros);
        if (event.name() == "refund") {
            // A refund adds the negated amount, so a purchase of 9.99 followed by its refund
            // brings the sum back to 0.
            if (amount == INT64_MIN) {  // its negation does not fit
                monitor.logWithLevel(1, 22002, "Cannot record transaction with value that is out of bounds");
                return false;
            }
            amount = -amount;
        }
    } else if (value->isInt64()) {
        // An integer "_iap" value is taken as already in micros and is not scaled, so 990'000 adds
        // 990'000.
        amount = value->int64Value();
    } else {
        // A double "_iap" value is cut toward zero, also without scaling: 1'500'000.9 adds
        // 1'500'000.
        double micros = std::trunc(value->doubleValue());
        if (!std::isfinite(micros) || micros >= 9223372036854775808.0 || micros < -9223372036854775808.0) {
            monitor.logWithLevel(1, 22002, "Cannot record transaction with value that is out of bounds");
            return false;
        }
        amount = static_cast<int64_t>(micros);
    }
    // Upper-casing makes "usd" and "USD" update the same property.
    const std::string name = "_ltv_" + VZALifetimeValueRecorderUpper(currency->stringValue());

    fnd::Error error;
    // The list serves both to find the current sum and to decide on eviction, so a failed query
    // stops the update.
    auto existing = database.userProperties().allLifetimeValueUserAttributes(&error);
    if (!existing) {
        monitor.logWithLevel(1, 22003, "Failed to query all Lifetime Value User properties. Error", error);
        return false;
    }
    int64_t newValue = amount;
    auto found = std::find_if(existing->begin(), existing->end(),
                              [&](const VZAUserAttribute& attribute) { return attribute.name() == name; });
    if (found != existing->end()) {
        // A sum past the 64-bit range would wrap into a wrong value or, cut off, silently
        // stop counting: the event is refused instead and its transaction rolled back.
        if (__builtin_add_overflow(found->value().int64Value(), amount, &newValue)) {
            monitor.logWithLevel(1, 22002, "Cannot record transaction with value that is out of bounds",
                                 VZADebugUserPropertyName(name));
            return false;
        }
    } else {
        int32_t maxTracked = VZAMeasurementSettings::running()->maxTrackedCurrencies();
        // The limit applies only to a currency not yet tracked: with a limit of four and four
        // tracked, the last listed entry is deleted first, so the count stays at four.
        if (!existing->empty() && static_cast<int64_t>(existing->size()) >= maxTracked) {
            const auto& oldest = existing->back();
            if (!database.userProperties().deleteUserAttributeWithName(oldest.name(), &error)) {
                monitor.logWithLevel(1, 22004, "Unable to delete Lifetime Value User property. Name, error",
                                     VZADebugUserPropertyName(oldest.name()), error);
                return false;
            }
        }
    }
    // One write serves both new and existing currencies, stamped with origin "auto" and the
    // database's current time.
    auto attribute = VZAUserAttribute::make("auto", name, VZAValue(newValue), VZADatabase::now());
    if (!attribute || !database.userProperties().updateUserAttribute(*attribute, &error)) {
        monitor.logWithLevel(1, 22005,
                             "Unable to upsert Lifetime Value User Attribute in database. Name, error",
                             VZADebugUserPropertyName(name), error);
        return false;
    }
    monitor.logWithLevel(7, 22006, "Lifetime value has been updated in database", name);
    return true;
}
