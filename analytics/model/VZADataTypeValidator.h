#pragma once
// VZADataTypeValidator — whether one name or value may enter analytics. Each check answers
// true or false and, given a failure-code pointer, writes the VZAValidationFailureCode
// (0 first, so a pass leaves 0 — except isValidArrayParamItem, which leaves it untouched
// on a pass). A failure logs one monitor message whose text begins with the subject's
// label ("Event name", "Event parameter value", ...), except the silent cases: an empty
// parameter or user property value, and an empty or suffix-less forwarded origin.
//
// Lengths count Unicode scalar values. Names are 1 to max characters of Unicode letters
// (no marks), decimal digits and "_"; public names begin with a letter and keep out of
// the reserved names and the prefixes "ruzoduve_", "vodade_" and "za_".

#include <cstdint>
#include <string_view>

#include "analytics/model/VZAValue.h"

enum VZAValidationSubject : int {
    VZAValidationSubjectEventName = 0,
    VZAValidationSubjectEventOrigin = 1,
    VZAValidationSubjectEventParameterName = 2,
    VZAValidationSubjectEventParameterValue = 3,
    VZAValidationSubjectUserPropertyName = 4,
    VZAValidationSubjectUserPropertyValue = 5,
    VZAValidationSubjectScreenParameterValue = 6,
    VZAValidationSubjectConditionalUserPropertyOrigin = 7,
    VZAValidationSubjectConditionalUserPropertyName = 8,
    VZAValidationSubjectConditionalUserPropertyValue = 9,
};

enum VZAValidationFailureCode : int {
    VZAValidationFailureNone = 0,
    VZAValidationFailureMissing = 1,
    VZAValidationFailureTooLong = 2,
    VZAValidationFailureInvalidCharacters = 3,
    VZAValidationFailureReserved = 4,
    VZAValidationFailureWrongType = 5,
    VZAValidationFailureNoForwardedSuffix = 6,
    VZAValidationFailureTooShort = 7,
    VZAValidationFailureNotNumeric = 8,
    VZAValidationFailureNotCurrencyCode = 9,
    VZAValidationFailureArrayOnNonEcommerceEvent = 10,
    VZAValidationFailureArrayNotNamedItems = 11,
    VZAValidationFailureTooManyItems = 12,
    VZAValidationFailureNestedArray = 13,
    VZAValidationFailureItemNotDictionary = 14,
};

// Items of one array parameter; custom parameters in one item; public and internal
// parameter string values; user property name and value; "_id" and "_zbraid" values.
inline constexpr int32_t kVZAValidationLimits[8] = {200, 0, 100, 256, 24, 36, 256, 256};
inline constexpr int kVZAMaxNameLength = 40;
inline constexpr int kVZAMaxOriginLength = 32;
inline constexpr int kVZACurrencyCodeLength = 3;

class VZADataTypeValidator {
  public:
    // Building blocks. `object` null means nil.
    static bool isValidString(const fnd::Value& object, int minLength, int maxLength, int subject,
                              int* failureCode);
    static bool isValidInternalName(std::string_view name, int maxLength, int subject, int* failureCode);
    static bool isValidPublicName(std::string_view name, int maxLength, int subject, int* failureCode);
    // A null object pointer means nil; a plain object is not a VZAValue (code 5).
    static bool isValidValue(const VZAObject* object, int minLength, int maxLength, int subject,
                             int* failureCode);
    static bool isNameCharacter(char32_t c);
    static bool isLetter(char32_t c);

    static bool isValidPublicEventName(std::string_view name, int* failureCode);
    static bool isValidInternalEventName(std::string_view name, int* failureCode);
    static bool isValidPublicEventParameterName(std::string_view name, int* failureCode);
    static bool isValidInternalEventParameterName(std::string_view name, int* failureCode);
    static bool isValidPublicEventParameterValue(const VZAObject* value, int* failureCode);
    static bool isValidInternalEventParameterValue(const VZAObject* value, int* failureCode);
    static bool isValidInternalEventOrigin(std::string_view origin, int* failureCode);
    static bool isValidForwardedEventOrigin(std::string_view origin, int* failureCode);
    static bool isValidPublicUserAttributeName(std::string_view name, int* failureCode);
    static bool isValidInternalUserAttributeName(std::string_view name, int* failureCode);
    static bool isValidPublicUserAttributeValue(const VZAObject* value, int* failureCode);
    static bool isValidInternalUserAttributeValue(const VZAObject* value, std::string_view name,
                                                  int* failureCode);
    static bool isValidScreenParameterValue(const fnd::Value& value, int* failureCode);
    static bool isValidConditionalUserPropertyOrigin(std::string_view origin, int* failureCode);
    static bool isValidConditionalUserPropertyName(std::string_view name, int* failureCode);
    static bool isValidConditionalUserPropertyValue(const VZAObject* value, int* failureCode);
    static bool isValidNumericValue(const VZAObject* value, int* failureCode);
    static bool isValidCurrencyCode(const VZAObject* value, int* failureCode);
    static bool isValidArrayParamForEvent(std::string_view eventName, std::string_view paramName,
                                          size_t arrayCount, bool isNestedArrayParam, int* failureCode);
    static bool isValidArrayParamItem(const fnd::Value& item, int* failureCode);
};
