#pragma once
// The audience filter predicates: stateless functions that decide one filter of an audience
// against one event or one user property, and the validity rules of number and string
// filters that the definitions update applies before a filter is stored.
//
// What a caller may rely on:
// - Every predicate answers true (matched), false (evaluated, not matched) or nothing (not
//   evaluable: the definition or the input is unusable, the reason has been logged through
//   the measurement monitor, and the caller leaves the filter's stored result as it is).
// - Integers and numeric strings compare as exact decimals; doubles compare in floating
//   point, with equality accepting the comparison value and its two nearest neighbours on
//   either side. Comparison texts are read the same way in every locale.
// - String matches ignore case unless the filter is case-sensitive; positions and lengths
//   count UTF-16 code units. A regular expression is searched for anywhere in the text and
//   within a match limit: an expression that would backtrack without end is stopped, logged
//   (9007) and answers nothing, so a server-sent pattern never stalls the worker queue.
// - Callable from any thread; nothing is cached, so a bad filter logs again each time.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "analytics/messages/VZAPBEventFilter.h"
#include "analytics/messages/VZAPBFilter.h"
#include "analytics/messages/VZAPBNumberFilter.h"
#include "analytics/messages/VZAPBPropertyFilter.h"
#include "analytics/messages/VZAPBStringFilter.h"
#include "analytics/model/VZADecimalNumber.h"
#include "analytics/model/VZAUserAttribute.h"
#include "analytics/model/VZAValue.h"
#include "analytics/store/VZAEventAggregates.h"
#include "platform/foundation/RegularExpression.h"

// Comparison types of a number filter and match types of a string filter.
enum VZANumberFilterComparisonType : int32_t {
    VZANumberFilterComparisonTypeUnknown = 0,
    VZANumberFilterComparisonTypeLessThan = 1,
    VZANumberFilterComparisonTypeGreaterThan = 2,
    VZANumberFilterComparisonTypeEqual = 3,
    VZANumberFilterComparisonTypeBetween = 4,
};
enum VZAStringFilterMatchType : int32_t {
    VZAStringFilterMatchTypeUnknown = 0,
    VZAStringFilterMatchTypeRegexp = 1,
    VZAStringFilterMatchTypeBeginsWith = 2,
    VZAStringFilterMatchTypeEndsWith = 3,
    VZAStringFilterMatchTypePartial = 4,
    VZAStringFilterMatchTypeExact = 5,
    VZAStringFilterMatchTypeInList = 6,
};

// Nothing means not evaluable.
using VZAFilterAnswer = std::optional<bool>;

// An empty event name counts as none. The aggregates already count the event itself.
VZAFilterAnswer VZAEvaluateEventFilter(const VZAPBEventFilter* filter, std::string_view eventName,
                                       const VZAParameters& parameters, const VZAEventAggregates* aggregates);
VZAFilterAnswer VZAEvaluatePropertyFilter(const VZAPBPropertyFilter* filter,
                                          const VZAUserAttribute* property);
// The complement, when set, inverts an evaluated answer.
VZAFilterAnswer VZAEvaluateFilter(const VZAPBFilter* filter, const VZAValue& value);
VZAFilterAnswer VZAEvaluateNumberFilterWithDecimal(const VZAPBNumberFilter* filter,
                                                   const VZADecimalNumber& value);
VZAFilterAnswer VZAEvaluateNumberFilterWithInt64(const VZAPBNumberFilter* filter, int64_t value);
VZAFilterAnswer VZAEvaluateNumberFilterWithDouble(const VZAPBNumberFilter* filter, double value);
// A null string counts as none (9005).
VZAFilterAnswer VZAEvaluateStringFilter(const VZAPBStringFilter* filter, const std::string* string);

bool VZAValidateNumberFilter(const VZAPBNumberFilter* filter);
// For a regular-expression filter the compiled expression is handed out through regex.
bool VZAValidateStringFilterParsingRegex(const VZAPBStringFilter* filter,
                                         std::shared_ptr<const fnd::RegularExpression>* regex);
bool VZAValidateStringFilter(const VZAPBStringFilter* filter);

// How a filter message reads in log contexts: its class name and its fields' encoding.
std::string VZAAudienceFilterLogDescription(const NANOMessageBase* message);
