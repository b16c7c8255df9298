/*
 * Keeps one bundle's evaluation times per audience. populateCachedTimestamps seeds an audience
 * from its stored result data, addEvaluationTimestamp records new matches, and the two getters
 * hand the times back as whole seconds for storing. Dynamic and session-scoped times sit in a map
 * of per-filter times, and sequence times sit in one VZASequenceTimestampsCache per audience. A
 * dynamic time is kept only for an audience that has already been seeded, so population must come
 * first.
 */
#include "analytics/audiences/VZAAudienceTimestampsCache.h"

#include "analytics/audiences/VZAAudienceResultData.h"
#include "analytics/engine/VZAMonitor.h"
#include "analytics/store/VZAAudienceFilter.h"
#include "analytics/store/VZAFilterResult.h"

void VZAAudienceTimestampsCache::populateCachedTimestamps(const VZAFilterResult* result, int32_t audienceID) {
    const bool needDynamic = !cachedDynamicFilterEvaluationTimestamps_.count(audienceID);
    const bool needSequence = !cachedSequenceEvaluationTimestamps_.count(audienceID);
    if (!needDynamic && !needSequence) return;
    std::optional<VZAAudienceResultData> data;
    // No result, no current data, empty bytes or bytes that do not decode all leave data empty;
    // the audience is still marked as seeded below.
    if (result && result->currentResults() && !result->currentResults()->empty())
        data = VZAAudienceResultData::decode(&*result->currentResults());
    if (needDynamic) {
        // operator[] creates the audience's entry even without data. That makes later calls skip
        // this audience and lets addEvaluationTimestamp accept its times.
        auto& dynamic = cachedDynamicFilterEvaluationTimestamps_[audienceID];
        if (data)
            for (const auto& [filterID, time] : data->dynamicTimestamps) dynamic[filterID] = double(time);
    }
    if (needSequence) {
        auto [it, inserted] = cachedSequenceEvaluationTimestamps_.try_emplace(audienceID, audienceID);
        if (data)
            for (const auto& [filterID, times] : data->sequenceTimestamps)
                if (!times.empty()) it->second.addEventFilterTimestamp(double(times.back()), filterID);
    }
}

void VZAAudienceTimestampsCache::addEvaluationTimestamp(double timestamp, const VZAAudienceFilter& filter,
                                                        bool isEventFilter) {
    const int32_t audienceID = filter.audienceID();
    if (filter.isSequence()) {
        auto [it, inserted] = cachedSequenceEvaluationTimestamps_.try_emplace(audienceID, audienceID);
        if (isEventFilter)
            it->second.addEventFilterTimestamp(timestamp, filter.filterID());
        else
            it->second.setUserPropertyTimestamp(timestamp, filter.filterID());
        return;
    }
    if (!filter.isDynamic() && !filter.isSessionScoped()) return;
    auto dynamic = cachedDynamicFilterEvaluationTimestamps_.find(audienceID);
    // A time for an audience that has not been seeded is dropped without a log.
    if (dynamic == cachedDynamicFilterEvaluationTimestamps_.end()) return;
    auto held = dynamic->second.find(filter.filterID());
    const double current = held == dynamic->second.end() ? 0 : held->second;
    // An absent filter compares against 0. A time equal to the held one is refused and logged as
    // well.
    if (timestamp > current) {
        dynamic->second[filter.filterID()] = timestamp;
    } else {
        VZAMonitor::shared()->logWithLevel(
            5, 6037, "Candidate evaluation timestamp is earlier than cached evaluation timestamp");
    }
}

std::vector<std::pair<int32_t, int64_t>> VZAAudienceTimestampsCache::dynamicTimestampsForAudienceID(
    int32_t audienceID) const {
    std::vector<std::pair<int32_t, int64_t>> out;
    auto it = cachedDynamicFilterEvaluationTimestamps_.find(audienceID);
    if (it == cachedDynamicFilterEvaluationTimestamps_.end()) return out;
    for (const auto& [filterID, time] : it->second) out.emplace_back(filterID, static_cast<int64_t>(time));
    return out;
}

std::optional<std::vector<std::pair<int32_t, std::vector<int64_t>>>>
VZAAudienceTimestampsCache::sequenceTimestampsForAudienceID(int32_t audienceID) const {
    auto it = cachedSequenceEvaluationTimestamps_.find(audienceID);
    if (it == cachedSequenceEvaluationTimestamps_.end()) return std::nullopt;
    return it->second.sequenceFilterResultTimestamps();
}
