#pragma once
// VZAAudienceStore — the audience evaluator's state in the measurement database: the
// audiences' event and property filters from the remote configuration, and the
// evaluator's results per audience. Owned by VZADatabase.
//
// What a caller may rely on:
// - A filter's session-scoped, dynamic and sequence flags come from its stored message
//   (all false when the bytes do not decode).
// - Updating filters or results writes them in order and stops at the first invalid one;
//   rows already written stay unless the caller's transaction rolls back.
// - Empty previous results are stored as NULL.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "analytics/store/VZAEventFilter.h"
#include "analytics/store/VZAFilterResult.h"
#include "analytics/store/VZAPropertyFilter.h"
#include "analytics/store/VZASqliteStore.h"
#include "platform/foundation/Error.h"

class VZADatabase;

class VZAAudienceStore {
  public:
    explicit VZAAudienceStore(VZADatabase& database) : database_(database) {}

    std::optional<std::vector<int32_t>> allAudienceIDs(fnd::Error* error);
    std::optional<std::vector<VZAEventFilter>> eventFiltersForEventName(const std::string& eventName,
                                                                        fnd::Error* error);
    std::optional<std::vector<VZAPropertyFilter>> propertyFiltersForPropertyName(
        const std::string& propertyName, fnd::Error* error);
    // Audience ID to the IDs of its session-scoped filters, in row order.
    std::optional<std::map<int32_t, std::vector<int32_t>>> allSessionScopedFilters(fnd::Error* error);
    bool updateEventFilters(const std::vector<VZAEventFilter>& filters, fnd::Error* error);
    bool updatePropertyFilters(const std::vector<VZAPropertyFilter>& filters, fnd::Error* error);
    bool deleteAllEventFilters(fnd::Error* error);
    bool deleteAllPropertyFilters(fnd::Error* error);

    std::optional<std::map<int32_t, VZAFilterResult>> allFilterResults(fnd::Error* error);
    std::optional<VZAFilterResult> filterResultForAudienceID(int32_t audienceID, fnd::Error* error);
    bool updateFilterResults(const std::vector<VZAFilterResult>& results, fnd::Error* error);
    bool deleteFilterResults(const std::vector<VZAFilterResult>& results, fnd::Error* error);
    // The condition deleteFilterResults() uses: "audience_id IN (3,7)".
    static std::string filterResultsDeleteCondition(const std::vector<VZAFilterResult>& results);

  private:
    VZADatabase& database_;
};
