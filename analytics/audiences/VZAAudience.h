#pragma once
// VZAAudience — the on-device audience evaluator over the measurement database. While a
// bundle is built it evaluates each event and user property against the stored filters of
// its name, merges each answer into the audience's stored result, and at the end hands out
// one result per audience for the bundle. At a new session it clears the results of
// session-scoped filters.
//
// What a caller may rely on (everything runs on the measurement worker queue):
// - create() answers null without a database.
// - An evaluation answers false only for a database failure (logged); results of that
//   evaluation are not saved. Filters whose data does not decode, or whose predicate
//   cannot be evaluated, keep their stored result.
// - A plain event filter that is true stays true; dynamic, sequence and session-scoped
//   filters are evaluated again each time. A dynamic, not session-scoped property filter
//   follows the property's value; other property filters keep a true result.
// - resultsForBundling() answers nothing on a database failure, else the audiences with a
//   result (new audience = no data sent before; no previous data when unchanged), and
//   stores each current data as the previous data.
// - A session clear that leaves an audience without any evaluated filter deletes its row.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/audiences/VZAAudienceTimestampsCache.h"
#include "analytics/messages/VZAPBAudienceLeafFilterResult.h"
#include "analytics/messages/VZAPBUserAttribute.h"
#include "analytics/model/VZAEvent.h"
#include "analytics/model/VZAUserAttribute.h"
#include "analytics/store/VZAEventAggregates.h"
#include "analytics/store/VZAFilterResult.h"

class VZADatabase;
class VZAEventFilter;
class VZAPropertyFilter;
struct VZABundleHooks;

class VZAAudience : public std::enable_shared_from_this<VZAAudience> {
  public:
    static std::shared_ptr<VZAAudience> create(VZADatabase* database);
    VZADatabase* database() const { return database_; }
    void setDatabase(VZADatabase* database) { database_ = database; }

    // A null cache uses one of its own for this call.
    bool evaluateFiltersForEvent(const VZAEvent& event, const VZAEventAggregates* aggregates,
                                 VZAAudienceTimestampsCache* cache);
    bool evaluateFiltersForEventName(const std::string& name, const VZAParameters& parameters,
                                     const VZAEventAggregates* aggregates, double timestamp,
                                     VZAAudienceTimestampsCache* cache);
    bool evaluateFiltersForUserProperty(const VZAUserAttribute& property, VZAAudienceTimestampsCache* cache,
                                        double evaluationTimestamp);
    // Without an evaluation time, the property's last-set time is used.
    bool evaluateFiltersForNanoUserProperty(const VZAPBUserAttribute& property,
                                            VZAAudienceTimestampsCache* cache,
                                            std::optional<double> evaluationTime);
    std::optional<std::vector<VZAPBAudienceLeafFilterResult>> resultsForBundling();
    bool clearEvaluationResultsForSessionScopedFilters();

    static bool isFilterResultTrueForFilterID(const VZAFilterResult* result, int32_t filterID);
    // value: nothing clears the filter's status; else sets it with the result bit = value.
    static VZAFilterResult updatedFilterResult(int32_t filterID, int32_t audienceID,
                                               const VZAFilterResult* currentResult,
                                               std::optional<bool> value,
                                               const VZAAudienceTimestampsCache& cache);

    // Fills the audience members of a bundle builder's hooks: one timestamp cache per bundle.
    void installBundleHooks(VZABundleHooks& hooks);

  private:
    explicit VZAAudience(VZADatabase* database) : database_(database) {}
    VZADatabase* database_;
    std::unique_ptr<VZAAudienceTimestampsCache> bundleCache_;
};

// The property a user-attribute message carries: no origin, the string value, else the
// double, else the integer; last set at field 1 (milliseconds). Nothing without a value.
std::optional<VZAUserAttribute> VZAUserAttributeFromNano(const VZAPBUserAttribute& property);
// Whether a filter is evaluated: when not yet true, or when dynamic, sequence or
// session-scoped.
bool VZAShouldEvaluateFilter(bool currentlyTrue, const class VZAAudienceFilter& filter);
// Whether a property filter takes its new answer: a match, or a dynamic filter that is not
// session-scoped.
bool VZAShouldTakePropertyEvaluation(bool answer, const class VZAAudienceFilter& filter);
