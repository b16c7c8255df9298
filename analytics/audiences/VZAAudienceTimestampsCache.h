#pragma once
// VZAAudienceTimestampsCache — the evaluation times the audience evaluator keeps while one
// bundle is built: per audience, the last matching time of each dynamic or session-scoped
// filter and the matching times of each sequence filter. The bundle builder makes one per
// bundle; every evaluation of that bundle shares it.
//
// What a caller may rely on:
// - populateCachedTimestamps() reads an audience's stored times once per cache: all dynamic
//   times, and only the latest time of each sequence filter.
// - A dynamic time is kept only when it is later than the one held (else logged, 6037).
// - Times leave as whole seconds, filters in ascending ID order.

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "analytics/audiences/VZASequenceTimestampsCache.h"

class VZAAudienceFilter;
class VZAFilterResult;

class VZAAudienceTimestampsCache {
  public:
    void populateCachedTimestamps(const VZAFilterResult* result, int32_t audienceID);
    // isEventFilter: whether the filter is an event filter (else a property filter).
    void addEvaluationTimestamp(double timestamp, const VZAAudienceFilter& filter, bool isEventFilter);
    std::vector<std::pair<int32_t, int64_t>> dynamicTimestampsForAudienceID(int32_t audienceID) const;
    std::optional<std::vector<std::pair<int32_t, std::vector<int64_t>>>> sequenceTimestampsForAudienceID(
        int32_t audienceID) const;

  private:
    std::map<int32_t, std::map<int32_t, double>> cachedDynamicFilterEvaluationTimestamps_;
    std::map<int32_t, VZASequenceTimestampsCache> cachedSequenceEvaluationTimestamps_;
};
