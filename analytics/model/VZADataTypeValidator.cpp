/*
 * Implements the checks in a chain of building blocks. isValidString tests nil, type and length.
 * isValidInternalName adds the character rule with a minimum of 1, and isValidPublicName adds the
 * leading-letter rule. The per-subject checks pick a subject and limits, then apply reserved-name
 * tables and prefixes. Value checks go through isValidValue, which unwraps a VZAObject to a
 * VZAValue and length-checks only strings. Each failing step writes its code, logs unless silent,
 * and returns false at once, so the first rule that fails in the chain decides the code the caller
 * sees.
 */
#include "analytics/model/VZADataTypeValidator.h"

#include <string>

#include "analytics/engine/VZAMonitor.h"
#include "analytics/model/VZANameTables.h"
#include "analytics/model/VZAStringAdditions.h"
#include "platform/foundation/UnicodeCategory.h"
#include "platform/foundation/Utf8.h"

namespace {

// Maps a VZAValidationSubject to the label that every log message begins with. The table is
// indexed by the enum's values 0 to 9, so its order must follow the enum. Any other number, such
// as 10 or -1, falls back to "Object".
std::string VZADataTypeValidatorLabel(int subject) {
    static const char* const labels[] = {"Event name",
                                         "Event origin",
                                         "Event parameter name",
                                         "Event parameter value",
                                         "User property name",
                                         "User property value",
                                         "Screen parameter value",
                                         "Conditional user property origin",
                                         "Conditional user property name",
                                         "Conditional user property value"};
    return subject >= 0 && subject < 10 ? labels[subject] : "Object";
}

// Only event parameter values and user property values log at level 3 and skip the empty-string
// message in isValidString. Screen parameter values and conditional user property values keep
// level 0 and still log when empty.
bool VZADataTypeValidatorIsValueSubject(int subject) {
    return subject == VZAValidationSubjectEventParameterValue ||
           subject == VZAValidationSubjectUserPropertyValue;
}

// Both this helper and the reset below accept a null failureCode, so callers that want only the
// boolean can pass nullptr.
void VZADataTypeValidatorFail(int* failureCode, int code) {
    if (failureCode) *failureCode = code;
}

void VZADataTypeValidatorReset(int* failureCode) {
    if (failureCode) *failureCode = 0;
}

// Uses the monitor overload without a context argument when the context is nil, and moves the
// context into the other overload otherwise.
void VZADataTypeValidatorLog(int64_t level, int64_t code, const std::string& text,
                             VZALogContext context = {}) {
    if (context.isNil())
        VZAMonitor::shared()->logWithLevel(level, code, text);
    else
        VZAMonitor::shared()->logWithLevel(level, code, text, std::move(context));
}

// Walks the UTF-8 text one scalar at a time. decode advances pos and yields nothing on a malformed
// sequence, which fails the name just like a forbidden character. An empty name passes here, but
// its only caller has already rejected it through the minimum length of 1.
bool VZADataTypeValidatorHasOnlyNameCharacters(std::string_view name) {
    size_t pos = 0;
    while (pos < name.size()) {
        auto c = fnd::utf8::decode(name, pos);
        if (!c || !VZADataTypeValidator::isNameCharacter(*c)) return false;
    }
    return true;
}

}  // namespace

bool VZADataTypeValidator::isLetter(char32_t c) {
    return fnd::unicode::isLetter(c);
}

// Accepts "_", Unicode letters and decimal digits only. A combining mark such as U+0301 after
// "cafe", or an emoji, therefore makes a name invalid.
bool VZADataTypeValidator::isNameCharacter(char32_t c) {
    return c == U'_' || fnd::unicode::isLetter(c) || fnd::unicode::isDecimalDigit(c);
}

bool VZADataTypeValidator::isValidString(const fnd::Value& object, int minLength, int maxLength, int subject,
                                         int* failureCode) {
    VZADataTypeValidatorReset(failureCode);
    const std::string label = VZADataTypeValidatorLabel(subject);
    // The label and level are fixed before any check, so every branch below logs with the same
    // prefix and severity.
    const int64_t level = VZADataTypeValidatorIsValueSubject(subject) ? 3 : 0;
    if (object.isNull()) {
        VZADataTypeValidatorFail(failureCode, VZAValidationFailureMissing);
        VZADataTypeValidatorLog(level, 13001, label + " is required and can't be nil");
        return false;
    }
    if (!object.isString()) {
        VZADataTypeValidatorFail(failureCode, VZAValidationFailureWrongType);
        VZADataTypeValidatorLog(level, 13000, label + " must be of type NSString", object);
        return false;
    }
    const std::string& text = object.string();
    // An empty string fails as missing rather than too short whenever a minimum applies. With
    // minLength 0, as for event parameter values, it falls through and passes, because length 0 is
    // within every range.
    if (text.empty() && minLength > 0) {
        VZADataTypeValidatorFail(failureCode, VZAValidationFailureMissing);
        if (!VZADataTypeValidatorIsValueSubject(subject))
            VZADataTypeValidatorLog(level, 13001, label + " is required and can't be empty");
        return false;
    }
    // Length is measured in scalars, not bytes. For example, 100 emoji of four UTF-8 bytes each
    // measure 100, not 400, so they pass a limit of 100.
    size_t length = VZAUTF32Length(text);
    if (length > static_cast<size_t>(maxLength)) {
        VZADataTypeValidatorFail(failureCode, VZAValidationFailureTooLong);
        VZADataTypeValidatorLog(
            level, 13000,
            label + " is too long. The maximum supported length is " + std::to_string(maxLength), text);
        return false;
    }
    if (length < static_cast<size_t>(minLength)) {
        VZADataTypeValidatorFail(failureCode, VZAValidationFailureTooShort);
        VZADataTypeValidatorLog(
            level, 13000,
            label + " is too short. The minimum supported length is " + std::to_string(minLength), text);
        return false;
    }
    return true;
}

// Names always need at least one character.
bool VZADataTypeValidator::isValidInternalName(std::string_view name, int maxLength, int subject,
                                               int* failureCode) {
    // The view is wrapped in an fnd::Value and goes through the string checks first. An empty or
    // over-long name therefore reports code 1 or 2 before the character rule is tried.
    if (!isValidString(fnd::Value(name), 1, maxLength, subject, failureCode)) return false;
    // Character failures always log at level 0, whatever the subject.
    if (!VZADataTypeValidatorHasOnlyNameCharacters(name)) {
        VZADataTypeValidatorFail(failureCode, VZAValidationFailureInvalidCharacters);
        VZADataTypeValidatorLog(
            0, 13002,
            VZADataTypeValidatorLabel(subject) + " must contain only letters, numbers, or underscores", name);
        return false;
    }
    return true;
}

bool VZADataTypeValidator::isValidPublicName(std::string_view name, int maxLength, int subject,
                                             int* failureCode) {
    if (!isValidInternalName(name, maxLength, subject, failureCode)) return false;
    size_t pos = 0;
    // The first scalar is decoded separately because the internal rule allows any name character
    // in front. "_abc" and "1abc" pass isValidInternalName but fail here with code 3 and log
    // 13003.
    auto first = fnd::utf8::decode(name, pos);
    if (!first || !isLetter(*first)) {
        VZADataTypeValidatorFail(failureCode, VZAValidationFailureInvalidCharacters);
        VZADataTypeValidatorLog(0, 13003, VZADataTypeValidatorLabel(subject) + " must start with a letter",
                                name);
        return false;
    }
    return true;
}

bool VZADataTypeValidator::isValidValue(const VZAObject* object, int minLength, int maxLength, int subject,
                                        int* failureCode) {
    VZADataTypeValidatorReset(failureCode);
    // A null pointer and an object holding a null fnd::Value both count as nil. Either is logged
    // at level 3 whatever the subject.
    if (!object || (std::holds_alternative<fnd::Value>(*object) && std::get<fnd::Value>(*object).isNull())) {
        VZADataTypeValidatorFail(failureCode, VZAValidationFailureMissing);
        VZADataTypeValidatorLog(3, 13004, VZADataTypeValidatorLabel(subject) + " cannot be nil");
        return false;
    }
    // VZAObjectValue gives null for anything that is not a VZAValue, such as a plain fnd::Value
    // string. The object's class name then goes into the log as context.
    const VZAValue* value = VZAObjectValue(*object);
    if (!value) {
        VZADataTypeValidatorFail(failureCode, VZAValidationFailureWrongType);
        VZADataTypeValidatorLog(3, 13005,
                                VZADataTypeValidatorLabel(subject) + " must be a VZAValue instance. value",
                                VZAObjectClassName(*object));
        return false;
    }
    // Only string values get length checks; numbers and other VZAValue kinds pass without them.
    // The string is checked through its boxed form, and isValidString resets the failure code
    // again.
    if (value->isString()) return isValidString(value->boxed(), minLength, maxLength, subject, failureCode);
    return true;
}

bool VZADataTypeValidator::isValidPublicEventName(std::string_view name, int* failureCode) {
    if (!isValidPublicName(name, kVZAMaxNameLength, VZAValidationSubjectEventName, failureCode)) return false;
    // screen_view returns before the reserved-name lookup, so neither the tables nor the prefixes
    // can reject it.
    if (name == "screen_view") return true;
    // A name is reserved when it is in the public-to-internal event table but not among the
    // aliases. The tests expect "first_open" to fail here with code 4, while "ad_impression"
    // passes.
    if (VZANameTableHasPublicName(VZAPublicToInternalEventNames(), name) &&
        !VZANameTableHasPublicName(VZAEventNameAliases(), name)) {
        VZADataTypeValidatorFail(failureCode, VZAValidationFailureReserved);
        VZADataTypeValidatorLog(0, 13006, "Event name is reserved. Ignoring event", name);
        return false;
    }
    // The prefix check runs after the table check, so a name that is both reserved and prefixed
    // logs 13006, not 13007.
    if (VZAHasReservedPrefixes(name)) {
        VZADataTypeValidatorFail(failureCode, VZAValidationFailureReserved);
        VZADataTypeValidatorLog(0, 13007, "Event name uses reserved prefix. Ignoring event", name);
        return false;
    }
    return true;
}

bool VZADataTypeValidator::isValidInternalEventName(std::string_view name, int* failureCode) {
    // Internal event names skip the leading-letter, reserved-name and prefix rules, so "_s" is
    // accepted.
    return isValidInternalName(name, kVZAMaxNameLength, VZAValidationSubjectEventName, failureCode);
}

bool VZADataTypeValidator::isValidPublicEventParameterName(std::string_view name, int* failureCode) {
    if (!isValidPublicName(name, kVZAMaxNameLength, VZAValidationSubjectEventParameterName, failureCode))
        return false;
    if (VZAHasReservedPrefixes(name)) {
        VZADataTypeValidatorFail(failureCode, VZAValidationFailureReserved);
        VZADataTypeValidatorLog(0, 13008, "Parameter name uses reserved prefix. Ignoring parameter", name);
        return false;
    }
    return true;
}

bool VZADataTypeValidator::isValidInternalEventParameterName(std::string_view name, int* failureCode) {
    return isValidInternalName(name, kVZAMaxNameLength, VZAValidationSubjectEventParameterName, failureCode);
}

bool VZADataTypeValidator::isValidPublicEventParameterValue(const VZAObject* value, int* failureCode) {
    // Public parameter strings may be empty (minimum 0) and hold up to 100 scalars. The internal
    // variant below allows up to 256.
    return isValidValue(value, 0, kVZAValidationLimits[2], VZAValidationSubjectEventParameterValue,
                        failureCode);
}

bool VZADataTypeValidator::isValidInternalEventParameterValue(const VZAObject* value, int* failureCode) {
    return isValidValue(value, 0, kVZAValidationLimits[3], VZAValidationSubjectEventParameterValue,
                        failureCode);
}

bool VZADataTypeValidator::isValidInternalEventOrigin(std::string_view origin, int* failureCode) {
    return isValidInternalName(origin, kVZAMaxOriginLength, VZAValidationSubjectEventOrigin, failureCode);
}

bool VZADataTypeValidator::isValidForwardedEventOrigin(std::string_view origin, int* failureCode) {
    VZADataTypeValidatorReset(failureCode);
    if (origin.empty()) {
        VZADataTypeValidatorFail(failureCode, VZAValidationFailureMissing);
        return false;
    }
    // Only the part before the suffix is validated as a name, so the 32-scalar origin limit
    // excludes the suffix. For example, 32 'o' plus "+ztm" passes, while 33 fails with code 2.
    if (!origin.ends_with("+ztm")) {
        VZADataTypeValidatorFail(failureCode, VZAValidationFailureNoForwardedSuffix);
        return false;
    }
    // substr drops exactly the four bytes of "+ztm". "+ztm" alone leaves an empty name, which then
    // fails as missing (code 1) and logs 13001.
    return isValidInternalName(origin.substr(0, origin.size() - 4), kVZAMaxOriginLength,
                               VZAValidationSubjectEventOrigin, failureCode);
}

bool VZADataTypeValidator::isValidPublicUserAttributeName(std::string_view name, int* failureCode) {
    // User property names are capped at 24 scalars.
    if (!isValidPublicName(name, kVZAValidationLimits[4], VZAValidationSubjectUserPropertyName, failureCode))
        return false;
    // The user property short-name table acts as the reserved list here; a name such as "user_id"
    // fails with code 4.
    if (VZANameTableHasPublicName(VZAUserPropertyShortNames(), name)) {
        VZADataTypeValidatorFail(failureCode, VZAValidationFailureReserved);
        VZADataTypeValidatorLog(0, 13009, "User property name is reserved. Ignoring user property", name);
        return false;
    }
    if (VZAHasReservedPrefixes(name)) {
        VZADataTypeValidatorFail(failureCode, VZAValidationFailureReserved);
        VZADataTypeValidatorLog(0, 13010, "User property name uses reserved prefix. Ignoring user property",
                                name);
        return false;
    }
    return true;
}

bool VZADataTypeValidator::isValidInternalUserAttributeName(std::string_view name, int* failureCode) {
    return isValidInternalName(name, kVZAValidationLimits[4], VZAValidationSubjectUserPropertyName,
                               failureCode);
}

bool VZADataTypeValidator::isValidPublicUserAttributeValue(const VZAObject* value, int* failureCode) {
    // Public user property strings must hold 1 to 36 scalars. An empty one fails with code 1 but
    // logs nothing, since this is a value subject.
    return isValidValue(value, 1, kVZAValidationLimits[5], VZAValidationSubjectUserPropertyValue,
                        failureCode);
}

bool VZADataTypeValidator::isValidInternalUserAttributeValue(const VZAObject* value, std::string_view name,
                                                             int* failureCode) {
    // The limit depends on the property name: "_id" and "_zbraid" allow 256 scalars and every
    // other name allows 36. A 37-character value under "_x" therefore fails with code 2.
    int maxLength = kVZAValidationLimits[5];
    if (name == "_id") maxLength = kVZAValidationLimits[6];
    if (name == "_zbraid") maxLength = kVZAValidationLimits[7];
    return isValidValue(value, 1, maxLength, VZAValidationSubjectUserPropertyValue, failureCode);
}

bool VZADataTypeValidator::isValidScreenParameterValue(const fnd::Value& value, int* failureCode) {
    // Takes a raw fnd::Value rather than a VZAObject, so a non-string fails as wrong type (code
    // 5). Strings need 1 to 100 scalars and log at level 0.
    return isValidString(value, 1, kVZAValidationLimits[2], VZAValidationSubjectScreenParameterValue,
                         failureCode);
}

bool VZADataTypeValidator::isValidConditionalUserPropertyOrigin(std::string_view origin, int* failureCode) {
    // The conditional user property checks reuse the origin, user property name and user property
    // value limits (32, 24, 36) under their own labels. Because they are not value subjects, an
    // empty conditional value is logged at level 0.
    return isValidInternalName(origin, kVZAMaxOriginLength, VZAValidationSubjectConditionalUserPropertyOrigin,
                               failureCode);
}

bool VZADataTypeValidator::isValidConditionalUserPropertyName(std::string_view name, int* failureCode) {
    return isValidInternalName(name, kVZAValidationLimits[4], VZAValidationSubjectConditionalUserPropertyName,
                               failureCode);
}

bool VZADataTypeValidator::isValidConditionalUserPropertyValue(const VZAObject* value, int* failureCode) {
    return isValidValue(value, 1, kVZAValidationLimits[5], VZAValidationSubjectConditionalUserPropertyValue,
                        failureCode);
}

bool VZADataTypeValidator::isValidNumericValue(const VZAObject* value, int* failureCode) {
    VZADataTypeValidatorReset(failureCode);
    const VZAValue* v = value ? VZAObjectValue(*value) : nullptr;
    // Int64 and double values pass at once.
    if (v && (v->isInt64() || v->isDouble())) return true;
    // When the object is not a VZAValue, isValidValue runs only to produce its code and log
    // message. It reaches the same VZAObjectValue lookup and so always fails, which keeps the v
    // dereference below from running on null.
    if (!v && !isValidValue(value, 0, kVZAValidationLimits[3], VZAValidationSubjectEventParameterValue,
                            failureCode))
        return false;
    // From here v is a non-numeric VZAValue. A string such as "9.99" fails with code 8 and its
    // text goes into the log; other kinds log no context.
    VZADataTypeValidatorFail(failureCode, VZAValidationFailureNotNumeric);
    VZADataTypeValidatorLog(3, 13011, "Event parameter value must be specified with a numeric type. value",
                            v->isString() ? VZALogContext(v->stringValue()) : VZALogContext());
    return false;
}

bool VZADataTypeValidator::isValidCurrencyCode(const VZAObject* value, int* failureCode) {
    VZADataTypeValidatorReset(failureCode);
    const VZAValue* v = value ? VZAObjectValue(*value) : nullptr;
    // The same guard as in isValidNumericValue: when v is null, isValidValue fails and this
    // returns early, so v is non-null from here on.
    if (!v && !isValidValue(value, 0, kVZAValidationLimits[3], VZAValidationSubjectEventParameterValue,
                            failureCode))
        return false;
    if (v->isString()) {
        const std::string& text = v->stringValue();
        size_t pos = 0, utf16Units = 0;
        bool letters = true;
        while (pos < text.size()) {
            auto c = fnd::utf8::decode(text, pos);
            if (!c) {
                letters = false;
                break;
            }
            // The code must be exactly three UTF-16 units, so a scalar above U+FFFF counts twice.
            // Every scalar must be a letter, with no case rule. "usd" measures 3 and passes,
            // "EURO" measures 4 and fails, and "US1" fails on the digit; a malformed byte fails
            // the whole string.
            utf16Units += *c > 0xFFFF ? 2 : 1;
            letters = letters && isLetter(*c);
        }
        if (letters && utf16Units == static_cast<size_t>(kVZACurrencyCodeLength)) return true;
    }
    // Non-string values, such as the integer 840, also end here with code 9 and log their boxed
    // value.
    VZADataTypeValidatorFail(failureCode, VZAValidationFailureNotCurrencyCode);
    VZADataTypeValidatorLog(3, 13012,
                            "Event parameter value must contain a " + std::to_string(kVZACurrencyCodeLength) +
                                "-letter ISO_4217 currency code. value",
                            v->boxed());
    return false;
}

bool VZADataTypeValidator::isValidArrayParamForEvent(std::string_view eventName, std::string_view paramName,
                                                     size_t arrayCount, bool isNestedArrayParam,
                                                     int* failureCode) {
    VZADataTypeValidatorReset(failureCode);
    // The checks run in a fixed order and the first failure wins: nesting, then the event name,
    // then the parameter name, then the item count. All of them log 13013 at level 0, so only the
    // failure code tells them apart.
    if (isNestedArrayParam) {
        VZADataTypeValidatorFail(failureCode, VZAValidationFailureNestedArray);
        VZADataTypeValidatorLog(0, 13013, "Nested array parameters are not allowed. Name", paramName);
        return false;
    }
    if (!VZAIsEcommerceEventName(eventName)) {
        VZADataTypeValidatorFail(failureCode, VZAValidationFailureArrayOnNonEcommerceEvent);
        VZADataTypeValidatorLog(
            0, 13013, "Only ecommerce events are allowed to contain array parameters. Invalid ecommerce name",
            eventName);
        return false;
    }
    if (paramName != "items") {
        VZADataTypeValidatorFail(failureCode, VZAValidationFailureArrayNotNamedItems);
        VZADataTypeValidatorLog(
            0, 13013,
            "Event parameter name is an invalid ecommerce items. The name of array parameters for "
            "ecommerce should be \"items\". Invalid parameter name",
            paramName);
        return false;
    }
    // kVZAValidationLimits[0] allows 200 items, so 200 passes and 201 fails with code 12.
    if (arrayCount > static_cast<size_t>(kVZAValidationLimits[0])) {
        VZADataTypeValidatorFail(failureCode, VZAValidationFailureTooManyItems);
        VZADataTypeValidatorLog(
            0, 13013,
            "Array parameter has too many items. The maximum number of supported items is " +
                std::to_string(kVZAValidationLimits[0]) + ". Invalid array size",
            static_cast<int64_t>(arrayCount));
        return false;
    }
    return true;
}

// Unlike the other checks, this one never resets the failure code, so a pass leaves the caller's
// previous value in place. Only a dictionary item passes.
bool VZADataTypeValidator::isValidArrayParamItem(const fnd::Value& item, int* failureCode) {
    if (item.isDictionary()) return true;
    VZADataTypeValidatorFail(failureCode, VZAValidationFailureItemNotDictionary);
    VZADataTypeValidatorLog(0, 13014, "Array param must be a dictionary. Parameters", item);
    return false;
}
