/*
 * Evaluates the audience filters stored in the database against events and user properties. Each
 * audience keeps one filter-result row holding encoded result data: status and results bits plus
 * dynamic and sequence timestamps, with the previously bundled data beside it. The event and
 * property paths fetch their filter records and then share VZAAudienceEvaluate. It reads each
 * audience's stored row at most once, skips filters that are already true and cannot change, and
 * writes every changed audience in one update. resultsForBundling turns the stored rows into leaf
 * messages and moves current data into previous, and clearEvaluationResultsForSessionScopedFilters
 * wipes session-scoped bits. installBundleHooks connects all of this to the bundle builder through
 * a per-bundle timestamps cache.
 */
#include "analytics/audiences/VZAAudience.h"

#include <algorithm>
#include <map>
#include <set>

#include "analytics/audiences/VZAAudienceFilterEvaluation.h"
#include "analytics/audiences/VZAAudienceResultData.h"
#include "analytics/engine/VZABundleBuilder.h"
#include "analytics/engine/VZAMonitor.h"
#include "analytics/messages/NanoAccessors.h"
#include "analytics/model/VZADebugNames.h"
#include "analytics/store/VZADatabase.h"

namespace {

namespace VZAAudienceLeaf = VZAPBSlot::AudienceLeafFilterResult;
namespace VZAAudienceUA = VZAPBSlot::UserAttribute;

// The log codes of one evaluation path.
struct VZAAudiencePathCodes {
    // These codes are for, in order, a failed filter query, a failed stored-result query and a
    // failed save; each *Text is the message logged with the matching code.
    int64_t queryFilters, queryResult, save;
    const char* queryFiltersText;
    const char* queryResultText;
    const char* saveText;
};

const VZAAudiencePathCodes kVZAAudienceEventCodes{
    6000,
    6001,
    6003,
    "Unable to query event filters for event. Event will not be evaluated. Event name, error",
    "Unable to query filter result for audience. Event will not be evaluated. Event name, error",
    "Unable to save updated Audience filter results. Event will not be evaluated. Event name, error"};
const VZAAudiencePathCodes kVZAAudiencePropertyCodes{
    6004,
    6005,
    6007,
    "Unable to query property filters for property. Property will not be evaluated. Property name, error",
    "Unable to query filter result for audience. Property will not be evaluated. Property name, error",
    "Unable to save updated Audience filter results. User property will not be evaluated. User property "
    "name, error"};

// A default error counts as no error, so a null result with an unset error means nothing is stored
// rather than a failure.
bool VZAAudienceHasError(const fnd::Error& error) {
    return !error.domain().empty() || error.code() != 0;
}

// A missing or empty stored blob reads as empty result data, not as nothing; nullopt comes only
// from a decode that fails.
std::optional<VZAAudienceResultData> VZAAudienceCurrentData(const VZAFilterResult& result) {
    if (!result.currentResults() || result.currentResults()->empty()) return VZAAudienceResultData{};
    return VZAAudienceResultData::decode(&*result.currentResults());
}

}  // namespace

std::shared_ptr<VZAAudience> VZAAudience::create(VZADatabase* database) {
    if (!database) return nullptr;
    return std::shared_ptr<VZAAudience>(new VZAAudience(database));
}

// A filter already true is evaluated again only if it can change: dynamic, sequence or
// session-scoped. For example, currentlyTrue=false is always evaluated, while true on a plain
// filter is skipped.
bool VZAShouldEvaluateFilter(bool currentlyTrue, const VZAAudienceFilter& filter) {
    return !currentlyTrue || filter.isDynamic() || filter.isSequence() || filter.isSessionScoped();
}

// A false answer is kept only for a dynamic filter that is not session-scoped; otherwise a false
// answer leaves the current value in place.
bool VZAShouldTakePropertyEvaluation(bool answer, const VZAAudienceFilter& filter) {
    return answer || (filter.isDynamic() && !filter.isSessionScoped());
}

std::optional<VZAUserAttribute> VZAUserAttributeFromNano(const VZAPBUserAttribute& property) {
    std::optional<VZAValue> value;
    // The value is read as string, then double, then int. If the string field is present but
    // unreadable, no other field is tried and the conversion fails.
    if (NanoHasField(&property, VZAAudienceUA::kStringValue)) {
        if (auto text = NanoGetString(&property, VZAAudienceUA::kStringValue)) value = VZAValue(*text);
    } else if (NanoHasField(&property, VZAAudienceUA::kDoubleValue)) {
        value = VZAValue(NanoGetDouble(&property, VZAAudienceUA::kDoubleValue));
    } else if (NanoHasField(&property, VZAAudienceUA::kIntValue)) {
        value = VZAValue(NanoGetInt64(&property, VZAAudienceUA::kIntValue));
    }
    if (!value) return std::nullopt;
    const std::string name = NanoGetString(&property, VZAAudienceUA::kName).value_or(std::string());
    // Milliseconds become seconds, so 1500 becomes 1.5.
    const double lastSet = double(NanoGetInt64(&property, VZAAudienceUA::kSetTimestampMillis)) / 1000.0;
    return VZAUserAttribute::make(std::string(), name, *value, lastSet);
}

// True only when the stored data decodes with non-empty status and results and has this filter's
// bit set. No stored data gives false silently, while stored data that is malformed gives false
// and is logged.
bool VZAAudience::isFilterResultTrueForFilterID(const VZAFilterResult* result, int32_t filterID) {
    if (!result || !result->currentResults() || result->currentResults()->empty()) return false;
    auto data = VZAAudienceResultData::decode(&*result->currentResults());
    if (!data || data->status.empty() || data->results.empty()) {
        VZAMonitor::shared()->logWithLevel(
            2, 6023,
            "Audience filter result is non-nil and is missing status or results array. Audience result will "
            "not be bundled. Audience ID, result data",
            result->audienceID(), *result->currentResults());
        return false;
    }
    return data->isFilterTrue(filterID);
}

// Builds one audience's new row. It keeps the stored status and results, applies value to this
// filter, takes timestamps from the cache and carries the stored previous data over unchanged.
VZAFilterResult VZAAudience::updatedFilterResult(int32_t filterID, int32_t audienceID,
                                                 const VZAFilterResult* currentResult,
                                                 std::optional<bool> value,
                                                 const VZAAudienceTimestampsCache& cache) {
    VZAAudienceResultData data;
    if (currentResult) {
        if (auto current = VZAAudienceCurrentData(*currentResult)) {
            data.status = std::move(current->status);
            data.results = std::move(current->results);
        }
    }
    data.setFilter(filterID, value);
    // Dynamic timestamps are replaced wholesale from the cache, while sequence timestamps are
    // replaced only when the cache has some for this audience.
    data.dynamicTimestamps = cache.dynamicTimestampsForAudienceID(audienceID);
    if (auto sequence = cache.sequenceTimestampsForAudienceID(audienceID))
        data.sequenceTimestamps = std::move(*sequence);
    return VZAFilterResult(audienceID, data.encode(),
                           currentResult ? currentResult->previousResults() : std::nullopt);
}

namespace {

// The evaluation both paths share. `answer(r)` decodes and evaluates one filter record
// (nothing: skip it); `store(answer, currentlyTrue, r)` is the value to keep. Each audience's
// result is decoded once and encoded once per call: the timestamps it carries are the
// cache's, which change for an audience only together with an update of that audience.
template <class Filter, class Answer, class Store>
bool VZAAudienceEvaluate(VZADatabase& database, const std::vector<Filter>& filters,
                         const std::string& debugName, double timestamp,
                         VZAAudienceTimestampsCache* givenCache, bool isEvent,
                         const VZAAudiencePathCodes& codes, Answer answer, Store store) {
    auto& monitor = *VZAMonitor::shared();
    VZAAudienceTimestampsCache ownCache;
    VZAAudienceTimestampsCache& cache = givenCache ? *givenCache : ownCache;
    struct Working {
        VZAAudienceResultData data;
        std::optional<fnd::Data> previous;
    };
    // updated holds the audiences changed during this call. fetched remembers every database read,
    // including audiences with no row, so each audience is queried at most once.
    std::map<int32_t, Working> updated;
    std::map<int32_t, std::optional<VZAFilterResult>> fetched;
    for (const auto& record : filters) {
        const int32_t audienceID = record.audienceID();
        auto working = updated.find(audienceID);
        const VZAFilterResult* stored = nullptr;
        // The stored row is consulted only until the audience has a working copy; after that the
        // working copy is authoritative.
        if (working == updated.end()) {
            auto found = fetched.find(audienceID);
            if (found == fetched.end()) {
                fnd::Error error;
                auto result = database.audiences().filterResultForAudienceID(audienceID, &error);
                // A null result with no error means the audience has no row. A query error aborts
                // the whole call before anything is written.
                if (!result && VZAAudienceHasError(error)) {
                    monitor.logWithLevel(1, codes.queryResult, codes.queryResultText, debugName, error);
                    return false;
                }
                found = fetched.emplace(audienceID, std::move(result)).first;
            }
            if (found->second) stored = &*found->second;
        }
        // Reading from the working copy lets a later filter of the same audience see bits set
        // earlier in this call.
        const bool currentlyTrue =
            working != updated.end() ? working->second.data.isFilterTrue(record.filterID())
                                     : VZAAudience::isFilterResultTrueForFilterID(stored, record.filterID());
        if (!VZAShouldEvaluateFilter(currentlyTrue, record)) continue;
        const std::optional<bool> result = answer(record);
        if (!result) continue;
        // The stored row is null here once the audience has a working copy.
        cache.populateCachedTimestamps(stored, audienceID);
        // Only a true answer records an evaluation timestamp.
        if (*result) cache.addEvaluationTimestamp(timestamp, record, isEvent);
        const bool value = store(*result, currentlyTrue, record);
        if (working == updated.end()) {
            // The first change to an audience seeds its working data from the stored bits and
            // keeps the stored previous bytes.
            Working next;
            if (stored) {
                if (auto current = VZAAudienceCurrentData(*stored)) {
                    next.data.status = std::move(current->status);
                    next.data.results = std::move(current->results);
                }
                next.previous = stored->previousResults();
            }
            working = updated.emplace(audienceID, std::move(next)).first;
        }
        working->second.data.setFilter(record.filterID(), value);
    }
    // When no filter changed anything, nothing is written and the call succeeds.
    if (updated.empty()) return true;
    std::vector<VZAFilterResult> toSave;
    for (auto& [audienceID, working] : updated) {
        // Timestamps are taken from the cache only now, after every filter has added its own.
        working.data.dynamicTimestamps = cache.dynamicTimestampsForAudienceID(audienceID);
        if (auto sequence = cache.sequenceTimestampsForAudienceID(audienceID))
            working.data.sequenceTimestamps = std::move(*sequence);
        toSave.emplace_back(audienceID, working.data.encode(), std::move(working.previous));
    }
    fnd::Error error;
    // All changed audiences are saved in one call. On failure the call logs and returns false, and
    // nothing from this call is stored.
    if (!database.audiences().updateFilterResults(toSave, &error)) {
        monitor.logWithLevel(1, codes.save, codes.saveText, debugName, error);
        return false;
    }
    return true;
}

// The log context is an array of the name, filter ID, audience ID and dynamic flag.
fnd::Value VZAAudienceFilterContext(const std::string& name, int32_t filterID, int32_t audienceID,
                                    bool dynamic) {
    return fnd::Value(fnd::Array{fnd::Value(name), fnd::Value(int64_t(filterID)),
                                 fnd::Value(int64_t(audienceID)), fnd::Value(dynamic)});
}

}  // namespace

bool VZAAudience::evaluateFiltersForEvent(const VZAEvent& event, const VZAEventAggregates* aggregates,
                                          VZAAudienceTimestampsCache* cache) {
    return evaluateFiltersForEventName(event.name(), event.parameters(), aggregates, event.timestamp(),
                                       cache);
}

bool VZAAudience::evaluateFiltersForEventName(const std::string& name, const VZAParameters& parameters,
                                              const VZAEventAggregates* aggregates, double timestamp,
                                              VZAAudienceTimestampsCache* cache) {
    auto& monitor = *VZAMonitor::shared();
    fnd::Error error;
    auto filters = database_->audiences().eventFiltersForEventName(name, &error);
    // No filter list with no error means there is nothing to evaluate, which counts as success.
    if (!filters) {
        if (!VZAAudienceHasError(error)) return true;
        monitor.logWithLevel(1, kVZAAudienceEventCodes.queryFilters, kVZAAudienceEventCodes.queryFiltersText,
                             VZADebugEventName(name), error);
        return false;
    }
    if (filters->empty()) return true;
    return VZAAudienceEvaluate(
        *database_, *filters, VZADebugEventName(name), timestamp, cache, true, kVZAAudienceEventCodes,
        [&](const VZAEventFilter& record) -> std::optional<bool> {
            auto message = VZAPBEventFilter::withBuffer(&record.data());
            // A filter with empty or unreadable data is logged and skipped through nullopt; the
            // other filters are still evaluated.
            if (!message || record.data().empty()) {
                monitor.logWithLevel(
                    1, 6035,
                    "Event filter contains no data or corrupt data. Event will not be evaluated. "
                    "Event name, filter ID, audience ID, dynamic",
                    VZAAudienceFilterContext(VZADebugEventName(name), record.filterID(), record.audienceID(),
                                             record.isDynamic()));
                return std::nullopt;
            }
            return VZAEvaluateEventFilter(message.get(), record.eventName(), parameters, aggregates);
        },
        [](bool answer, bool currentlyTrue, const VZAEventFilter&) { return answer || currentlyTrue; });
}

bool VZAAudience::evaluateFiltersForUserProperty(const VZAUserAttribute& property,
                                                 VZAAudienceTimestampsCache* cache,
                                                 double evaluationTimestamp) {
    auto& monitor = *VZAMonitor::shared();
    const std::string debugName = VZADebugUserPropertyName(property.name());
    fnd::Error error;
    auto filters = database_->audiences().propertyFiltersForPropertyName(property.name(), &error);
    if (!filters) {
        if (!VZAAudienceHasError(error)) return true;
        monitor.logWithLevel(1, kVZAAudiencePropertyCodes.queryFilters,
                             kVZAAudiencePropertyCodes.queryFiltersText, debugName, error);
        return false;
    }
    if (filters->empty()) return true;
    return VZAAudienceEvaluate(
        *database_, *filters, debugName, evaluationTimestamp, cache, false, kVZAAudiencePropertyCodes,
        [&](const VZAPropertyFilter& record) -> std::optional<bool> {
            auto message = VZAPBPropertyFilter::withBuffer(&record.data());
            if (!message || record.data().empty()) {
                monitor.logWithLevel(
                    1, 6036,
                    "User property filter contains no data or corrupt data. User property will "
                    "not be evaluated. User property name, filter ID, audience ID, dynamic",
                    VZAAudienceFilterContext(debugName, record.filterID(), record.audienceID(),
                                             record.isDynamic()));
                return std::nullopt;
            }
            return VZAEvaluatePropertyFilter(message.get(), &property);
        },
        [](bool answer, bool currentlyTrue, const VZAPropertyFilter& record) {
            // A dynamic filter that is not session-scoped can clear a bit, so false replaces true;
            // any other filter keeps its current value when the answer is false.
            return VZAShouldTakePropertyEvaluation(answer, record) ? answer : currentlyTrue;
        });
}

bool VZAAudience::evaluateFiltersForNanoUserProperty(const VZAPBUserAttribute& property,
                                                     VZAAudienceTimestampsCache* cache,
                                                     std::optional<double> evaluationTime) {
    // A property with no readable value fails before any filter is queried.
    auto attribute = VZAUserAttributeFromNano(property);
    if (!attribute) {
        VZAMonitor::shared()->logWithLevel(2, 6039, "Could not convert user property from nano format.");
        return false;
    }
    // Without an explicit time, the evaluation is stamped with the property's last-set time.
    return evaluateFiltersForUserProperty(*attribute, cache,
                                          evaluationTime.value_or(attribute->lastSetTimestamp()));
}

std::optional<std::vector<VZAPBAudienceLeafFilterResult>> VZAAudience::resultsForBundling() {
    auto& monitor = *VZAMonitor::shared();
    fnd::Error error;
    auto all = database_->audiences().allFilterResults(&error);
    // No rows and no error gives an empty list; a query error gives nullopt so the caller bundles
    // nothing.
    if (!all) {
        if (!VZAAudienceHasError(error)) return std::vector<VZAPBAudienceLeafFilterResult>{};
        monitor.logWithLevel(
            1, 6019, "Unable to query Audience filter results. Audience results will not be bundled. Error",
            error);
        return std::nullopt;
    }
    std::vector<VZAPBAudienceLeafFilterResult> leaves;
    std::vector<VZAFilterResult> toSave;
    for (const auto& [audienceID, result] : *all) {
        auto current = VZAAudienceCurrentData(result);
        if (!current) {
            monitor.logWithLevel(
                2, 6020, "Current result data is nil. Audience result will not be bundled. Audience ID",
                int64_t(audienceID));
            continue;
        }
        // An audience with no status bit set is skipped and its row is left untouched.
        if (!VZAAnyResultWordSet(current->status)) {
            monitor.logWithLevel(
                2, 6021, "Current result status is 0. Audience result will not be bundled. Audience ID",
                int64_t(audienceID));
            continue;
        }
        VZAPBAudienceLeafFilterResult leaf;
        NanoSetInt32(&leaf, VZAAudienceLeaf::kAudienceId, audienceID);
        std::optional<VZAPBResultData> previousMessage;
        // A non-empty previous blob marks the audience as already sent.
        if (result.previousResults() && !result.previousResults()->empty()) {
            NanoSetBool(&leaf, VZAAudienceLeaf::kNewAudience, false);
            auto previous = VZAAudienceResultData::decode(&*result.previousResults());
            // Encoded bytes are compared. When they are equal, no previous data is attached and
            // the first sequence filter's times are cut to the latest one, e.g. [t1, t2, t3]
            // becomes [t3].
            if (previous && previous->encode() == current->encode()) {
                // Unchanged since the last bundle: only the latest time of the first
                // sequence filter needs to travel again.
                if (!current->sequenceTimestamps.empty() &&
                    current->sequenceTimestamps.front().second.size() >= 2) {
                    auto& times = current->sequenceTimestamps.front().second;
                    times.erase(times.begin(), times.end() - 1);
                }
            } else if (previous) {
                // Changed data sends the previous data too. If the previous blob does not decode,
                // the leaf carries current data only.
                previousMessage = previous->message();
            }
        } else {
            NanoSetBool(&leaf, VZAAudienceLeaf::kNewAudience, true);
        }
        const VZAPBResultData currentMessage = current->message();
        NanoSetMessage(&leaf, VZAAudienceLeaf::kCurrentData, &currentMessage);
        if (previousMessage) NanoSetMessage(&leaf, VZAAudienceLeaf::kPreviousData, &*previousMessage);
        leaves.push_back(std::move(leaf));
        // The stored current bytes from before this call become the new previous, and the current
        // data, after any trimming, becomes the new current.
        toSave.emplace_back(audienceID, current->encode(), result.currentResults());
    }
    // The save covers every bundled audience at once; if it fails, the leaves already built are
    // discarded and nullopt is returned.
    if (!toSave.empty() && !database_->audiences().updateFilterResults(toSave, &error)) {
        monitor.logWithLevel(
            1, 6022,
            "Unable to save updated Audience filter results. Audience results will not be bundled. Error",
            error);
        return std::nullopt;
    }
    return leaves;
}

bool VZAAudience::clearEvaluationResultsForSessionScopedFilters() {
    auto& monitor = *VZAMonitor::shared();
    fnd::Error error;
    auto scoped = database_->audiences().allSessionScopedFilters(&error);
    if (!scoped) {
        monitor.logWithLevel(
            1, 6040,
            "Unable to query all session scoped filters. Session scoped results will not be cleared. Error",
            error);
        return false;
    }
    auto all = database_->audiences().allFilterResults(&error);
    if (!all) {
        monitor.logWithLevel(
            1, 6041, "Unable to query all filter results. Session scoped results will not be cleared. Error",
            error);
        return false;
    }
    for (const auto& [audienceID, filterIDs] : *scoped) {
        auto stored = all->find(audienceID);
        // An audience with session-scoped filters but no stored row has nothing to clear.
        if (stored == all->end()) continue;
        const VZAFilterResult& result = stored->second;
        VZAAudienceResultData data = VZAAudienceCurrentData(result).value_or(VZAAudienceResultData{});
        // The set removes duplicate filter IDs and serves as the lookup for dropping timestamps
        // below.
        const std::set<int32_t> cleared(filterIDs.begin(), filterIDs.end());
        for (int32_t filterID : cleared) {
            // Negative IDs and IDs whose word lies beyond the stored status are left alone; with
            // two status words, any filter whose word index is 2 or more is skipped.
            if (filterID < 0) continue;
            const size_t word = size_t(VZAFilterWordIndex(filterID));
            if (word >= data.status.size()) continue;
            data.setFilter(filterID, std::nullopt);
        }
        // If any bit survives, the cleared filters' timestamps are dropped and the row is saved
        // with the old current data as previous. Otherwise the whole row is deleted.
        if (VZAAnyResultWordSet(data.status)) {
            std::erase_if(data.dynamicTimestamps,
                          [&](const auto& entry) { return cleared.count(entry.first) > 0; });
            std::erase_if(data.sequenceTimestamps,
                          [&](const auto& entry) { return cleared.count(entry.first) > 0; });
            VZAFilterResult next(audienceID, data.encode(), result.currentResults());
            // The loop stops at the first failure, and audiences already written stay written.
            if (!database_->audiences().updateFilterResults({next}, &error)) {
                monitor.logWithLevel(
                    2, 6043,
                    "Unable to update filter results. Session scoped results will not be cleared. Error",
                    error);
                return false;
            }
        } else if (!database_->audiences().deleteFilterResults({result}, &error)) {
            monitor.logWithLevel(
                1, 6042, "Unable to delete filter results. Session scoped results will not be cleared. Error",
                error);
            return false;
        }
    }
    return true;
}

void VZAAudience::installBundleHooks(VZABundleHooks& hooks) {
    // The hooks capture a weak reference, so they do not keep the audience alive. Once it is gone,
    // the evaluation hooks report success and the results hook returns an empty list.
    std::weak_ptr<VZAAudience> weak = weak_from_this();
    hooks.beginAudienceEvaluation = [weak] {
        // Starting a bundle replaces the cache, dropping any timestamps gathered before.
        if (auto self = weak.lock()) self->bundleCache_ = std::make_unique<VZAAudienceTimestampsCache>();
    };
    hooks.clearSessionScopedResults = [weak] {
        if (auto self = weak.lock()) (void)self->clearEvaluationResultsForSessionScopedFilters();
    };
    hooks.evaluateUserProperty = [weak](const VZAPBUserAttribute& property, std::optional<double> time,
                                        bool useCache) {
        auto self = weak.lock();
        if (!self) return true;
        // Without useCache, each call builds its own short-lived cache inside the evaluation.
        return self->evaluateFiltersForNanoUserProperty(property,
                                                        useCache ? self->bundleCache_.get() : nullptr, time);
    };
    hooks.evaluateEvent = [weak](const VZAEvent& event, const VZAEventAggregates& aggregates) {
        auto self = weak.lock();
        if (!self) return true;
        // The event hook creates the cache if the begin hook has not run.
        if (!self->bundleCache_) self->bundleCache_ = std::make_unique<VZAAudienceTimestampsCache>();
        return self->evaluateFiltersForEvent(event, &aggregates, self->bundleCache_.get());
    };
    hooks.resultsForBundling = [weak]() -> std::optional<std::vector<VZAPBAudienceLeafFilterResult>> {
        auto self = weak.lock();
        if (!self) return std::vector<VZAPBAudienceLeafFilterResult>{};
        auto results = self->resultsForBundling();
        // The cache is released after results are read, whether or not the read succeeded, so the
        // next bundle starts fresh.
        self->bundleCache_.reset();
        return results;
    };
}
