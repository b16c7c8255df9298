#pragma once
// The event-parameter rules: turn an event's parameter dictionary into checked VZAValue
// parameters, check and shorten "items" arrays of ecommerce events, cap custom parameters
// at the remote limit, and record an event's first problem as the error parameters
// "_err" (VZAEventErrorCode), "_ev" (the offending name or value, shortened to a length in
// characters with "..." appended) and "_el" (the offending length or count). The first
// recorded error wins. Nothing is thrown and no event is refused here: refused parameters
// are dropped. Safe on any thread: only the dictionaries passed in are changed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "analytics/model/VZAValue.h"

enum VZAEventErrorCode : int64_t {
    VZAEventErrorNone = 0,
    VZAEventErrorInvalidZAVAppID = 1,
    VZAEventErrorInvalidEventName = 2,
    VZAEventErrorInvalidParameterName = 3,
    VZAEventErrorInvalidParameterValue = 4,
    VZAEventErrorParameterLimitReached = 5,
    VZAEventErrorInvalidUserPropertyName = 6,
    VZAEventErrorUserPropertyValueTooLong = 7,
    VZAEventErrorEventLimitReached = 8,
    VZAEventErrorUserPropertyLimitReached = 9,
    VZAEventErrorConversionEventLimitReached = 10,
    VZAEventErrorEventIsBlacklisted = 11,
    VZAEventErrorUserPropertyIsBlacklisted = 12,
    VZAEventErrorEventNameIsReserved = 13,
    VZAEventErrorParameterNameIsReserved = 14,
    VZAEventErrorUserPropertyNameIsReserved = 15,
    VZAEventErrorPublicEventLimitReached = 16,
    VZAEventErrorTooManyExtraParamEvents = 17,
    VZAEventErrorValueIsNotNumeric = 18,
    VZAEventErrorCurrencyCodeIsMissingOrInvalid = 19,
    VZAEventErrorInvalidArrayParamName = 20,
    VZAEventErrorInvalidArrayParamEventName = 21,
    VZAEventErrorInvalidArrayParamNesting = 22,
    VZAEventErrorCustomParamsInArrayElement = 23,
};

// The error code's name ("InvalidParameterValue"), or "" for a code without one.
std::string VZAEventErrorCodeName(int64_t code);

// Checked parameters, or nullopt for an empty input. eventName "" means none (default
// event parameters); isArrayItem normalises one item of an "items" array.
std::optional<VZAParameters> VZANormalizeEventParameters(const VZAParameters& parameters,
                                                         std::string_view eventName, bool isPublic,
                                                         bool isArrayItem);
std::optional<VZAParameters> VZANormalizeParameters(const VZAParameters& parameters, bool isPublic);
// The normalised items (possibly none) of a plain array, or nullopt when the array is
// refused; *failureCode receives the array check's code (12 keeps the first 200 items).
std::optional<VZAValue> VZANormalizeArrayParameter(const fnd::Array& items, std::string_view paramName,
                                                   std::string_view eventName, VZAParameters& replacements,
                                                   bool isArrayItem, bool isPublic, int* failureCode);
bool VZACheckParameterName(std::string_view name, bool isPublic, VZAParameters& replacements);
// A "value" must be numeric and come with a valid "currency"; on failure "value" is
// removed, the error recorded and false answered.
bool VZACheckValueAndCurrency(VZAParameters& parameters);

size_t VZACountCustomParameters(const VZAParameters& parameters, bool itemMode);
// Removes the custom names that sort last until at most `limit` remain; internal ("_")
// names are never removed, nor, in item mode, item parameter names.
void VZATrimCustomParameters(VZAParameters& parameters, size_t limit, bool itemMode);
void VZATrimParametersToLimit(VZAParameters& parameters, size_t limit);

void VZASetErrorCodeIfAbsent(VZAParameters& parameters, int64_t code);
// "_ev" from the value (a string as it is, "(nil)" for null, else its class name),
// shortened to maxLength characters plus "..."; "_el" from the length source (a string's
// length in characters, an array's count, else 0) when one is given. Nothing when "_ev"
// or "_el" is present.
void VZASetErrorValue(VZAParameters& parameters, const fnd::Value& value, size_t maxLength,
                      const fnd::Value* lengthSource);
// Only when none of "_err", "_ev", "_el" is present: "_err" = code and VZASetErrorValue.
void VZARecordParameterError(VZAParameters& parameters, int64_t code, const fnd::Value& value,
                             size_t maxLength, const fnd::Value* lengthSource);
void VZARecordArrayParameterError(VZAParameters& parameters, int failureCode, std::string_view paramName,
                                  std::string_view eventName);
// The shortened text VZASetErrorValue writes.
std::string VZAShortenedErrorText(std::string_view text, size_t maxLength);

// The parameters of the error event "_err" (VZAAnalytics::logErrorEvent queues it): the
// code, and with a value, the value as VZASetErrorValue writes it, its length taken from
// lengthSource when that is longer than maxLength or the code is one of the invalid-value
// codes.
VZAParameters VZAErrorEventParameters(int64_t code);
VZAParameters VZAErrorEventParameters(int64_t code, const fnd::Value& value, size_t maxLength,
                                      const fnd::Value* lengthSource);

// The most custom parameters an event keeps, from the remote configuration in force.
int64_t VZAMaxPublicEventParams();
