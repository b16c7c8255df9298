/*
 * Builds the nano messages that audience tests store as filter and audience definitions. Each
 * builder starts from an empty message and sets a slot only when its argument is given: an engaged
 * optional, a non-null pointer, a non-empty vector or a true flag. A left-out argument therefore
 * leaves its slot unset rather than holding a default, so tests can build incomplete messages.
 * filter() nests number and string filters as sub-messages, eventFilter() nests those filters as
 * parameter filters, and audience() nests event and property filters, with each array element
 * wrapped in its own shared message.
 */
#pragma once
// Builders of audience filter messages for the audience tests and fuzz target.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/messages/NanoAccessors.h"
#include "analytics/messages/VZAPBAudience.h"
#include "analytics/messages/VZAPBEventFilter.h"
#include "analytics/messages/VZAPBFilter.h"
#include "analytics/messages/VZAPBNumberFilter.h"
#include "analytics/messages/VZAPBPropertyFilter.h"
#include "analytics/messages/VZAPBStringFilter.h"

namespace vza_audience_test {

// The comparison value, minimum and maximum are all stored as strings; this builder does not check
// that they read as numbers.
inline VZAPBNumberFilter numberFilter(std::optional<int> type, std::optional<std::string> value,
                                      std::optional<std::string> minimum = std::nullopt,
                                      std::optional<std::string> maximum = std::nullopt) {
    namespace NF = VZAPBSlot::NumberFilter;
    VZAPBNumberFilter filter;
    if (type) NanoSetInt32(&filter, NF::kComparisonType, *type);
    if (value) NanoSetString(&filter, NF::kComparisonValue, fnd::Value(*value));
    if (minimum) NanoSetString(&filter, NF::kMinComparisonValue, fnd::Value(*minimum));
    if (maximum) NanoSetString(&filter, NF::kMaxComparisonValue, fnd::Value(*maximum));
    return filter;
}

inline VZAPBStringFilter stringFilter(std::optional<int> type, std::optional<std::string> expression,
                                      std::optional<bool> caseSensitive = std::nullopt,
                                      std::vector<std::string> list = {}) {
    namespace SF = VZAPBSlot::StringFilter;
    VZAPBStringFilter filter;
    if (type) NanoSetInt32(&filter, SF::kMatchType, *type);
    if (expression) NanoSetString(&filter, SF::kExpression, fnd::Value(*expression));
    if (caseSensitive) NanoSetBool(&filter, SF::kCaseSensitive, *caseSensitive);
    // An empty list and no list give the same message, since the list slot is set only when
    // entries exist.
    if (!list.empty()) {
        NanoObjectArray array;
        // std::in_place_type selects the fnd::Value alternative of the array element, so each
        // entry is held as a string.
        for (auto& entry : list) array.emplace_back(std::in_place_type<fnd::Value>, entry);
        NanoSetArray(&filter, SF::kExpressionList, array);
    }
    return filter;
}

// A number filter and a string filter may both be set at once; nothing here keeps them exclusive.
// complement is written only when true, so false leaves the slot unset.
inline VZAPBFilter filter(const VZAPBNumberFilter* number, const VZAPBStringFilter* string,
                          std::optional<std::string> parameterName = std::nullopt, bool complement = false) {
    namespace FL = VZAPBSlot::Filter;
    VZAPBFilter out;
    if (number) NanoSetMessage(&out, FL::kNumberFilter, number);
    if (string) NanoSetMessage(&out, FL::kStringFilter, string);
    if (parameterName) NanoSetString(&out, FL::kParamName, fnd::Value(*parameterName));
    if (complement) NanoSetBool(&out, FL::kComplement, true);
    return out;
}

inline VZAPBEventFilter eventFilter(std::optional<int> filterID, std::optional<std::string> eventName,
                                    std::vector<VZAPBFilter> parameterFilters = {},
                                    const VZAPBNumberFilter* countFilter = nullptr,
                                    bool sessionScoped = false) {
    namespace EF = VZAPBSlot::EventFilter;
    VZAPBEventFilter out;
    if (filterID) NanoSetInt32(&out, EF::kFilterId, *filterID);
    if (eventName) NanoSetString(&out, EF::kEventName, fnd::Value(*eventName));
    if (!parameterFilters.empty()) {
        NanoObjectArray array;
        // Each parameter filter is copied into its own shared message, so later changes to the
        // caller's filters do not reach the array.
        for (auto& f : parameterFilters)
            array.emplace_back(std::in_place_type<std::shared_ptr<NANOMessageBase>>,
                               std::make_shared<VZAPBFilter>(f));
        NanoSetArray(&out, EF::kFilters, array);
    }
    if (countFilter) NanoSetMessage(&out, EF::kEventCountFilter, countFilter);
    // Only session scope has a flag here; the test fixture sets the dynamic and sequence slots on
    // the returned message itself.
    if (sessionScoped) NanoSetBool(&out, EF::kSessionScoped, true);
    return out;
}

inline VZAPBPropertyFilter propertyFilter(std::optional<int> filterID, std::optional<std::string> name,
                                          const VZAPBFilter* condition) {
    namespace PF = VZAPBSlot::PropertyFilter;
    VZAPBPropertyFilter out;
    if (filterID) NanoSetInt32(&out, PF::kFilterId, *filterID);
    if (name) NanoSetString(&out, PF::kPropertyName, fnd::Value(*name));
    if (condition) NanoSetMessage(&out, PF::kFilter, condition);
    return out;
}

inline std::unique_ptr<VZAPBAudience> audience(std::optional<int> audienceID,
                                               std::vector<VZAPBEventFilter> eventFilters,
                                               std::vector<VZAPBPropertyFilter> propertyFilters = {}) {
    namespace AU = VZAPBSlot::Audience;
    auto out = std::make_unique<VZAPBAudience>();
    if (audienceID) NanoSetInt32(out.get(), AU::kAudienceId, *audienceID);
    NanoObjectArray events, properties;
    for (auto& f : eventFilters)
        events.emplace_back(std::in_place_type<std::shared_ptr<NANOMessageBase>>,
                            std::make_shared<VZAPBEventFilter>(f));
    for (auto& f : propertyFilters)
        properties.emplace_back(std::in_place_type<std::shared_ptr<NANOMessageBase>>,
                                std::make_shared<VZAPBPropertyFilter>(f));
    // Unlike the other builders, audience() always sets both filter arrays, even when they are
    // empty.
    NanoSetArray(out.get(), AU::kEventFilters, events);
    NanoSetArray(out.get(), AU::kPropertyFilters, properties);
    return out;
}

}  // namespace vza_audience_test
