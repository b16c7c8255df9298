/*
 * Checks and rewrites an event's parameters, dropping refused ones and recording the first problem
 * met as the error parameters "_err", "_ev" and "_el". VZANormalizeEventParameters passes each
 * name through VZACheckParameterName, then converts and validates the value. It hands raw arrays
 * to VZANormalizeArrayParameter, which calls back into VZANormalizeEventParameters for each item
 * with isArrayItem set. Errors and converted values collect in a separate replacements dictionary,
 * which is merged over the surviving originals before custom parameters are trimmed to a limit.
 * VZARecordParameterError writes nothing once any error parameter exists, so callers may report
 * freely and the earliest report stands.
 */
#include "analytics/model/VZAEventParameterRules.h"

#include <algorithm>
#include <vector>

#include "analytics/config/VZAMeasurementSettings.h"
#include "analytics/engine/VZAMonitor.h"
#include "analytics/model/VZADataTypeValidator.h"
#include "analytics/model/VZANameTables.h"
#include "analytics/model/VZAStringAdditions.h"

namespace {

// Error texts built from names are shortened to this many characters; the 45-letter name row of
// the tests expects 40 letters kept.
constexpr size_t kVZAEventParameterRulesNameLength = kVZAMaxNameLength;
// Limit for the error text of value and currency problems and for a passed-in "_ev" string: 300
// characters become 256 plus "...", 259 in all.
constexpr size_t kVZAEventParameterRulesValueLength = 256;

// True once any of the three error parameters exists; this is how a later error is kept from
// replacing the first one.
bool VZAEventParameterRulesHasErrorParameters(const VZAParameters& parameters) {
    return parameters.contains("_ev") || parameters.contains("_el") || parameters.contains("_err");
}

}  // namespace

// Indexed directly by VZAEventErrorCode, so the array order must match the enum values 0 to 23.
std::string VZAEventErrorCodeName(int64_t code) {
    static const char* const names[] = {"NoError",
                                        "InvalidZAVAppID",
                                        "InvalidEventName",
                                        "InvalidParameterName",
                                        "InvalidParameterValue",
                                        "ParameterLimitReached",
                                        "InvalidUserPropertyName",
                                        "UserPropertyValueTooLong",
                                        "EventLimitReached",
                                        "UserPropertyLimitReached",
                                        "ConversionEventLimitReached",
                                        "EventIsBlacklisted",
                                        "UserPropertyIsBlacklisted",
                                        "EventNameIsReserved",
                                        "ParameterNameIsReserved",
                                        "UserPropertyNameIsReserved",
                                        "PublicEventLimitReached",
                                        "TooManyExtraParamEvents",
                                        "ValueIsNotNumeric",
                                        "CurrencyCodeIsMissingOrInvalid",
                                        "InvalidArrayParamName",
                                        "InvalidArrayParamEventName",
                                        "InvalidArrayParamNesting",
                                        "CustomParamsInArrayElement"};
    // Code 4 gives "InvalidParameterValue"; -1 or 24 give "" instead of reading outside the array.
    return code >= 0 && code <= 23 ? names[code] : "";
}

// The tests show this following the running remote configuration: 30 when a setting says so, 25
// without one.
int64_t VZAMaxPublicEventParams() {
    return VZAMeasurementSettings::running()->maxPublicEventParams();
}

std::string VZAShortenedErrorText(std::string_view text, size_t maxLength) {
    // Lengths count UTF-32 characters, not bytes: 45 characters with maxLength 40 give the first
    // 40 plus "...", 43 characters.
    if (VZAUTF32Length(text) <= maxLength) return std::string(text);
    return VZAUTF32Prefix(text, maxLength) + "...";
}

// Used after trimming, so an earlier error code stays and the trim code is added only when no code
// exists yet.
void VZASetErrorCodeIfAbsent(VZAParameters& parameters, int64_t code) {
    if (!parameters.contains("_err")) parameters.set("_err", VZAValue(code));
}

void VZASetErrorValue(VZAParameters& parameters, const fnd::Value& value, size_t maxLength,
                      const fnd::Value* lengthSource) {
    // Either parameter already present means a text was recorded, so nothing is overwritten;
    // "_err" is not consulted here, which lets the "_ev" rewrite in normalisation write text and
    // length without a code.
    if (parameters.contains("_ev") || parameters.contains("_el")) return;
    std::string text;
    // Non-string values are described rather than shown: null as "(nil)", anything else by its
    // class name, such as "NSNumber" for a number in the tests.
    if (value.isString())
        text = value.string();
    else if (value.isNull())
        text = "(nil)";
    else
        text = VZAObjectClassName(VZAObject(value));
    parameters.set("_ev", VZAValue(VZAShortenedErrorText(text, maxLength)));
    // Without a source, no "_el" is written; with one, types other than string and array give 0.
    if (lengthSource) {
        int64_t length = 0;
        if (lengthSource->isString())
            length = static_cast<int64_t>(VZAUTF32Length(lengthSource->string()));
        else if (lengthSource->isArray())
            length = static_cast<int64_t>(lengthSource->count());
        parameters.set("_el", VZAValue(length));
    }
}

void VZARecordParameterError(VZAParameters& parameters, int64_t code, const fnd::Value& value,
                             size_t maxLength, const fnd::Value* lengthSource) {
    // All three names are checked, so a second call, for example code 4 after code 3, leaves the
    // first code and text as they are.
    if (VZAEventParameterRulesHasErrorParameters(parameters)) return;
    parameters.set("_err", VZAValue(code));
    VZASetErrorValue(parameters, value, maxLength, lengthSource);
}

void VZARecordArrayParameterError(VZAParameters& parameters, int failureCode, std::string_view paramName,
                                  std::string_view eventName) {
    // Maps array-check codes to error codes: the recorded text is the event name for 10 and the
    // parameter name for 11 to 13, while 0 and any other code record nothing.
    switch (failureCode) {
        case 10:
            VZARecordParameterError(parameters, VZAEventErrorInvalidArrayParamEventName,
                                    fnd::Value(eventName), kVZAEventParameterRulesNameLength, nullptr);
            break;
        case 11:
            VZARecordParameterError(parameters, VZAEventErrorInvalidArrayParamName, fnd::Value(paramName),
                                    kVZAEventParameterRulesNameLength, nullptr);
            break;
        case 12:
            VZARecordParameterError(parameters, VZAEventErrorTooManyExtraParamEvents, fnd::Value(paramName),
                                    kVZAEventParameterRulesNameLength, nullptr);
            break;
        case 13:
            VZARecordParameterError(parameters, VZAEventErrorInvalidArrayParamNesting, fnd::Value(paramName),
                                    kVZAEventParameterRulesNameLength, nullptr);
            break;
        default:
            break;
    }
}

bool VZACheckParameterName(std::string_view name, bool isPublic, VZAParameters& replacements) {
    int code = 0;
    // Public names must pass both the public and the internal rule; code keeps whatever the
    // failing check set, and the internal check is skipped when the public one fails.
    bool valid = (!isPublic || VZADataTypeValidator::isValidPublicEventParameterName(name, &code)) &&
                 VZADataTypeValidator::isValidInternalEventParameterName(name, &code);
    // A failure without a code records nothing, and an error already present blocks a new one.
    if (!valid && code != 0 && !replacements.contains("_err")) {
        // Validator code 4 becomes ParameterNameIsReserved, as for "za_x" in the tests; any other
        // nonzero code becomes InvalidParameterName.
        int64_t error = code == 4 ? VZAEventErrorParameterNameIsReserved : VZAEventErrorInvalidParameterName;
        fnd::Value nameValue(name);
        // Only a name longer than the limit gets "_el", holding its full length: a 45-letter name
        // stores 45.
        bool tooLong = VZAUTF32Length(name) > kVZAEventParameterRulesNameLength;
        VZARecordParameterError(replacements, error, nameValue, kVZAEventParameterRulesNameLength,
                                tooLong ? &nameValue : nullptr);
    }
    return valid;
}

bool VZACheckValueAndCurrency(VZAParameters& parameters) {
    const VZAObject* value = parameters.find("value");
    // Without a "value" there is nothing to pair with a currency, so the check passes.
    if (!value) return true;
    int64_t error = 0;
    std::string name;
    // The numeric check runs first, so a non-numeric value reports code 18 even when the currency
    // is also bad.
    if (!VZADataTypeValidator::isValidNumericValue(value, nullptr)) {
        error = VZAEventErrorValueIsNotNumeric;
        name = "value";
    } else if (!VZADataTypeValidator::isValidCurrencyCode(parameters.find("currency"), nullptr)) {
        VZAMonitor::shared()->logWithLevel(
            3, 18014,
            "Value parameter discarded. You must also supply a 3-letter ISO_4217 "
            "currency code in the currency parameter.");
        error = VZAEventErrorCurrencyCodeIsMissingOrInvalid;
        name = "currency";
    } else {
        return true;
    }
    // Only "value" is removed; a bad "currency" stays. The recorded text is the parameter name,
    // "value" or "currency", not its content.
    parameters.remove("value");
    VZARecordParameterError(parameters, error, fnd::Value(name), kVZAEventParameterRulesValueLength, nullptr);
    return false;
}

// In item mode, item parameter names such as "item_name" are not counted as custom; internal names
// never count.
size_t VZACountCustomParameters(const VZAParameters& parameters, bool itemMode) {
    size_t count = 0;
    for (const auto& [name, object] : parameters)
        if (VZAIsCustomName(name) && !(itemMode && VZAIsItemParameterName(name))) ++count;
    return count;
}

void VZATrimCustomParameters(VZAParameters& parameters, size_t limit, bool itemMode) {
    size_t count = VZACountCustomParameters(parameters, itemMode);
    if (count <= limit) return;
    std::vector<std::string> names = parameters.names();
    // Sorting makes the choice independent of dictionary order: with limit 25 and names p00 to
    // p26, the walk from the end removes p26 and then p25.
    std::sort(names.begin(), names.end());
    for (auto it = names.rbegin(); it != names.rend() && count > limit; ++it) {
        if (!VZAIsCustomName(*it) || (itemMode && VZAIsItemParameterName(*it))) continue;
        parameters.remove(*it);
        --count;
    }
}

void VZATrimParametersToLimit(VZAParameters& parameters, size_t limit) {
    VZATrimCustomParameters(parameters, limit, false);
}

std::optional<VZAValue> VZANormalizeArrayParameter(const fnd::Array& items, std::string_view paramName,
                                                   std::string_view eventName, VZAParameters& replacements,
                                                   bool isArrayItem, bool isPublic, int* failureCode) {
    int code = 0;
    bool valid = VZADataTypeValidator::isValidArrayParamForEvent(eventName, paramName, items.size(),
                                                                 isArrayItem, &code);
    // The code is reported whether the array passes, is shortened or is refused, so the caller can
    // record the matching array error.
    if (failureCode) *failureCode = code;
    // Code 12 keeps the array, only shortened; any other failure refuses it.
    if (!valid && code != 12) return std::nullopt;
    // Caps the number of items kept; the tests expect 201 items to leave 200.
    size_t kept = std::min(items.size(), static_cast<size_t>(kVZAValidationLimits[0]));
    fnd::Array normalized;
    for (size_t index = 0; index < kept; ++index) {
        const fnd::Value& item = items[index];
        int itemCode = 0;
        // A valid item is normalised as a parameter set with isArrayItem true, which applies the
        // item limit on custom names inside it; an item that normalises to nothing is dropped
        // without an error.
        if (VZADataTypeValidator::isValidArrayParamItem(item, &itemCode)) {
            auto itemParameters = VZANormalizeEventParameters(
                VZAParameters::fromDictionary(item.dictionary()), eventName, isPublic, true);
            if (itemParameters) normalized.push_back(fnd::Value(itemParameters->toDictionary()));
        } else {
            // Invalid items are skipped and named by index, so a bad first element of "items"
            // records "items[0]".
            std::string label = std::string(paramName) + "[" + std::to_string(index) + "]";
            VZARecordParameterError(replacements, VZAEventErrorInvalidParameterValue, fnd::Value(label),
                                    kVZAEventParameterRulesNameLength, nullptr);
        }
    }
    // An array whose items were all dropped is still returned, empty, and counts as accepted.
    return VZAValue(std::move(normalized));
}

std::optional<VZAParameters> VZANormalizeEventParameters(const VZAParameters& parameters,
                                                         std::string_view eventName, bool isPublic,
                                                         bool isArrayItem) {
    // Empty input yields nullopt rather than an empty dictionary.
    if (parameters.empty()) return std::nullopt;
    std::vector<std::string> refused;
    VZAParameters replacements;
    for (const auto& [name, object] : parameters) {
        if (!VZACheckParameterName(name, isPublic, replacements)) {
            refused.push_back(name);
            continue;
        }
        // A value already held as VZAValue is used as is; only raw values are converted, and only
        // those are written into the replacements later.
        const VZAValue* given = VZAObjectValue(object);
        std::optional<VZAValue> converted;
        if (given) {
            converted = *given;
        } else {
            converted = VZAValue::valueFromObject(std::get<fnd::Value>(object), true);
        }
        // A value that cannot be converted is dropped and logged, but no error parameters are
        // recorded.
        if (!converted) {
            refused.push_back(name);
            VZAMonitor::shared()->logWithLevel(
                3, 18015, "Event parameter value must be of type NSString, NSNumber or NSArray. Type",
                VZAObjectClassName(object));
            continue;
        }
        const VZAObject convertedObject(*converted);
        int code = 0;
        bool accepted = true;
        // For public events the public value rule runs first; its code, such as 2, decides the
        // error recorded below.
        if (isPublic)
            accepted = VZADataTypeValidator::isValidPublicEventParameterValue(&convertedObject, &code);
        std::optional<VZAValue> replacement;
        // An "_ev" passed in by a caller skips the internal value check; only its length is
        // enforced.
        if (accepted && name == "_ev") {
            if (converted->isString()) {
                const std::string& text = converted->stringValue();
                size_t length = VZAUTF32Length(text);
                // A string of exactly 259 characters ending in "..." counts as already shortened,
                // so running the rules twice leaves it unchanged.
                bool alreadyShortened =
                    length == kVZAEventParameterRulesValueLength + 3 && text.ends_with("...");
                if (length > kVZAEventParameterRulesValueLength && !alreadyShortened) {
                    fnd::Value textValue(text);
                    // Writes the shortened text and the full length into the replacements: a
                    // 300-character value becomes 256 characters plus "..." with "_el" 300.
                    VZASetErrorValue(replacements, textValue, kVZAEventParameterRulesValueLength, &textValue);
                }
            }
        } else if (accepted) {
            accepted = VZADataTypeValidator::isValidInternalEventParameterValue(&convertedObject, &code);
            // Only raw arrays are normalised, and code is overwritten with the array check's
            // result.
            if (accepted && converted->isArray() && !given) {
                replacement = VZANormalizeArrayParameter(converted->arrayValue(), name, eventName,
                                                         replacements, isArrayItem, isPublic, &code);
                accepted = replacement.has_value();
            }
        }
        if (!accepted) refused.push_back(name);
        // Code 2 on a refused value records InvalidParameterValue with the name as text and, for
        // strings, the full length: a 101-character value for "p" gives "_ev" "p" and "_el" 101.
        if (code == 2 && !accepted && !replacements.contains("_err")) {
            fnd::Value lengthSource =
                converted->isString() ? fnd::Value(converted->stringValue()) : fnd::Value();
            VZARecordParameterError(replacements, VZAEventErrorInvalidParameterValue, fnd::Value(name),
                                    kVZAEventParameterRulesNameLength,
                                    converted->isString() ? &lengthSource : nullptr);
        }
        // Array errors are recorded after the value error, so when both apply the value error
        // already blocks them.
        if (converted->isArray() && code != 0)
            VZARecordArrayParameterError(replacements, code, name, eventName);
        if (!accepted) continue;
        // A normalised array replaces the original value, and a converted raw value is written so
        // that the merge below carries the converted form.
        if (replacement) {
            replacements.set(name, std::move(*replacement));
        } else if (!given && !replacements.contains(name)) {
            // A shortened "_ev" already written into the replacements stays.
            replacements.set(name, std::move(*converted));
        }
    }

    VZAParameters result;
    // When every name was refused, only the error parameters remain.
    if (refused.size() == parameters.size()) {
        result = std::move(replacements);
    } else {
        // Survivors keep their input order and the replacements follow, overwriting same-named
        // originals; this gives an order such as q, _err, _ev, _el.
        for (const auto& [name, object] : parameters)
            if (std::find(refused.begin(), refused.end(), name) == refused.end()) result.set(name, object);
        for (const auto& [name, object] : replacements) result.set(name, object);
    }

    // Item dictionaries use their own custom-parameter limit and error code; the item's error
    // stays inside the item, not on the event.
    if (isArrayItem) {
        if (VZACountCustomParameters(result, true) > static_cast<size_t>(kVZAValidationLimits[1])) {
            VZATrimCustomParameters(result, static_cast<size_t>(kVZAValidationLimits[1]), true);
            VZASetErrorCodeIfAbsent(result, VZAEventErrorCustomParamsInArrayElement);
            VZAMonitor::shared()->logWithLevel(0, 18016, "Item cannot contain custom parameters");
        }
    } else {
        // This limit also applies to events that are not public.
        int64_t limit = VZAMaxPublicEventParams();
        if (VZACountCustomParameters(result, false) > static_cast<size_t>(limit)) {
            VZATrimCustomParameters(result, static_cast<size_t>(limit), false);
            VZASetErrorCodeIfAbsent(result, VZAEventErrorParameterLimitReached);
            VZAMonitor::shared()->logWithLevel(
                1, 18017, "Event cannot contain more than " + std::to_string(limit) + " parameters");
        }
    }
    return result;
}

// Normalises without an event name and never as an array item, so any array parameter reaches the
// array check with an empty event name.
std::optional<VZAParameters> VZANormalizeParameters(const VZAParameters& parameters, bool isPublic) {
    return VZANormalizeEventParameters(parameters, "", isPublic, false);
}

// Only "_err" is set, with no text or length.
VZAParameters VZAErrorEventParameters(int64_t code) {
    VZAParameters parameters;
    parameters.set("_err", VZAObject(fnd::Value(code)));
    return parameters;
}

VZAParameters VZAErrorEventParameters(int64_t code, const fnd::Value& value, size_t maxLength,
                                      const fnd::Value* lengthSource) {
    VZAParameters parameters;
    parameters.set("_err", VZAValue(code));
    const fnd::Value* source = nullptr;
    // A missing or null source gives no "_el". Otherwise the source is used only for a string
    // longer than maxLength or for codes 4 and 7, so a 50-character source with code 4 gives "_el"
    // 50.
    if (lengthSource && !lengthSource->isNull()) {
        bool longer = lengthSource->isString() && VZAUTF32Length(lengthSource->string()) > maxLength;
        if (longer || code == VZAEventErrorInvalidParameterValue ||
            code == VZAEventErrorUserPropertyValueTooLong)
            source = lengthSource;
    }
    VZASetErrorValue(parameters, value, maxLength, source);
    return parameters;
}
