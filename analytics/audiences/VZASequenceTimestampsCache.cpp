/*
 * Records each sequence filter's matching times as doubles, keyed by filter ID. Event filters add
 * times, property filters keep a single time, and the listing turns them into sorted whole
 * seconds.
 */
#include "analytics/audiences/VZASequenceTimestampsCache.h"

#include <algorithm>

#include "analytics/engine/VZAMonitor.h"

void VZASequenceTimestampsCache::addEventFilterTimestamp(double timestamp, int32_t filterID) {
    auto& times = allSequenceTimestampsByFilterID_[filterID];
    if (!times.empty() && timestamp < times.back())
        VZAMonitor::shared()->logWithLevel(5, 42000,
                                           "Adding a sequence timestamp less than the last added timestamp");
    // Only the last time is compared: 1000.1 then 1000.9 keeps just 1000.1, while an earlier time
    // in another second is still appended.
    if (!times.empty() && static_cast<int64_t>(times.back()) == static_cast<int64_t>(timestamp)) return;
    times.push_back(timestamp);
}

void VZASequenceTimestampsCache::setUserPropertyTimestamp(double timestamp, int32_t filterID) {
    auto& times = allSequenceTimestampsByFilterID_[filterID];
    if (!times.empty() && timestamp < times.back())
        VZAMonitor::shared()->logWithLevel(5, 42001,
                                           "Setting a sequence timestamp less than the last set timestamp");
    times.assign(1, timestamp);
}

std::vector<std::pair<int32_t, std::vector<int64_t>>>
VZASequenceTimestampsCache::sequenceFilterResultTimestamps() const {
    std::vector<std::pair<int32_t, std::vector<int64_t>>> out;
    for (const auto& [filterID, times] : allSequenceTimestampsByFilterID_) {
        std::vector<int64_t> whole;
        for (double t : times) whole.push_back(static_cast<int64_t>(t));
        // Sorting is needed because out-of-order times are appended. Truncation comes first, so
        // 1003.7 sorts as 1003.
        std::sort(whole.begin(), whole.end());
        out.emplace_back(filterID, std::move(whole));
    }
    return out;
}

std::vector<double> VZASequenceTimestampsCache::sequenceTimestampsForFilterID(int32_t filterID) const {
    auto it = allSequenceTimestampsByFilterID_.find(filterID);
    // An unknown filter gives an empty list without creating an entry.
    return it == allSequenceTimestampsByFilterID_.end() ? std::vector<double>{} : it->second;
}
