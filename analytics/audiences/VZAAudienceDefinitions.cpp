/*
 * Checks the audiences of a new configuration and replaces the stored audience filters with them.
 * updateAudiences validates each audience against the ones already accepted and drops the invalid
 * ones. It rewrites public names to short names inside each filter message and collects one record
 * per filter before the database is touched. Then, in order, it prunes stale filter results,
 * deletes all event and property filters, and inserts the new records. Any database failure is
 * logged and answers false at once, leaving the later steps undone.
 */
#include "analytics/audiences/VZAAudienceDefinitions.h"

#include "analytics/audiences/VZAAudienceFilterEvaluation.h"
#include "analytics/config/VZAMeasurementSettings.h"
#include "analytics/engine/VZAMonitor.h"
#include "analytics/messages/NanoAccessors.h"
#include "analytics/model/VZAMeasurementError.h"
#include "analytics/model/VZANameTables.h"
#include "analytics/store/VZADatabase.h"

namespace {

namespace AU = VZAPBSlot::Audience;
namespace EF = VZAPBSlot::EventFilter;
namespace PF = VZAPBSlot::PropertyFilter;
namespace FL = VZAPBSlot::Filter;
namespace NF = VZAPBSlot::NumberFilter;

// Sets *error and answers false, so that each check can fail and return in a single statement.
bool audienceDefsFail(fnd::Error* error, int64_t code, std::string_view text) {
    VZASetError(error, code, text);
    return false;
}

// Linear scan of the (public, short) pairs; answers a pointer into the table for the first public
// name equal to name, or null when none matches.
const std::string* audienceDefsShortName(const VZANameTable& table, const std::string& name) {
    for (const auto& [publicName, shortName] : table)
        if (publicName == name) return &shortName;
    return nullptr;
}

// True only when the string field is present and not empty; an empty name counts as missing.
bool audienceDefsHasName(const NANOMessageBase* message, int slot) {
    auto name = NanoGetString(message, slot);
    return name && !name->empty();
}

// The checks of one parameter filter (a Filter of an event filter).
bool audienceDefsValidParameterFilter(const VZAPBFilter& filter, fnd::Error* error) {
    constexpr int64_t code = kVZAAudienceEventFilterErrorCode;
    if (!audienceDefsHasName(&filter, FL::kParamName))
        return audienceDefsFail(error, code, "Event filter missing parameter name");
    bool hasNumber = NanoHasField(&filter, FL::kNumberFilter);
    bool hasString = NanoHasField(&filter, FL::kStringFilter);
    // Equal flags reject both cases at once: neither filter set, and both set.
    if (hasNumber == hasString)
        return audienceDefsFail(error, code, "Event filter must have exactly one of number or string filter");
    if (hasNumber) {
        auto number = NanoGetMessage<VZAPBNumberFilter>(&filter, FL::kNumberFilter);
        if (!VZAValidateNumberFilter(number.get()))
            return audienceDefsFail(error, code, "Event filter has invalid number filter");
    } else {
        auto string = NanoGetMessage<VZAPBStringFilter>(&filter, FL::kStringFilter);
        if (!VZAValidateStringFilter(string.get()))
            return audienceDefsFail(error, code, "Event filter has invalid string filter");
    }
    return true;
}

}  // namespace

// The checks run in a fixed order and the first failure decides the error code and text. The
// audience is checked first, then its event filters, then its property filters.
bool VZAValidateAudience(const VZAPBAudience* audience, const std::set<int32_t>& acceptedAudienceIDs,
                         VZAMeasurementSettings& remoteConfig, fnd::Error* error) {
    constexpr int64_t audienceCode = kVZAAudienceErrorCode;
    constexpr int64_t eventCode = kVZAAudienceEventFilterErrorCode;
    constexpr int64_t propertyCode = kVZAAudiencePropertyFilterErrorCode;
    if (!audience || !NanoHasField(audience, AU::kAudienceId))
        return audienceDefsFail(error, audienceCode, "Missing audience ID");
    int32_t audienceID = NanoGetInt32(audience, AU::kAudienceId);
    if (audienceID < 0) return audienceDefsFail(error, audienceCode, "Audience ID is negative");
    // acceptedAudienceIDs grows as updateAudiences accepts audiences, so a later audience reusing
    // an ID is rejected while the first one is kept.
    if (acceptedAudienceIDs.count(audienceID))
        return audienceDefsFail(error, audienceCode, "Duplicate audience ID");

    auto eventFilters = NanoGetMessageArray<VZAPBEventFilter>(audience, AU::kEventFilters);
    auto propertyFilters = NanoGetMessageArray<VZAPBPropertyFilter>(audience, AU::kPropertyFilters);
    const int64_t maxFilters = remoteConfig.maxFiltersPerAudience();
    const int64_t filterCount = int64_t(eventFilters.size()) + int64_t(propertyFilters.size());
    // Needs at least one filter, counting event and property filters together. With maxFilters =
    // 5, three event filters and three property filters give 6 and fail.
    if (filterCount < 1 || filterCount > maxFilters)
        return audienceDefsFail(error, audienceCode, "Audience filter count out of range");

    // Shared by event and property filters, so filter IDs must be unique across both kinds within
    // one audience. An event filter 3 and a property filter 3 fail as a duplicate property filter
    // ID.
    std::set<int32_t> filterIDs;
    for (const auto& eventFilter : eventFilters) {
        if (!audienceDefsHasName(eventFilter.get(), EF::kEventName))
            return audienceDefsFail(error, eventCode, "Event filter missing event name");
        if (!NanoHasField(eventFilter.get(), EF::kFilterId))
            return audienceDefsFail(error, eventCode, "Missing event filter ID");
        int32_t filterID = NanoGetInt32(eventFilter.get(), EF::kFilterId);
        // IDs lie in [0, maxFilters): with maxFilters = 100, ID 100 is out of range while 99
        // passes.
        if (filterID < 0 || filterID >= maxFilters)
            return audienceDefsFail(error, eventCode, "Event filter ID is out of range");
        if (!filterIDs.insert(filterID).second)
            return audienceDefsFail(error, eventCode, "Duplicate event filter ID");
        // The event count filter is optional; when present it must be a valid number filter that
        // does not match as a float.
        if (auto countFilter = NanoGetMessage<VZAPBNumberFilter>(eventFilter.get(), EF::kEventCountFilter)) {
            if (NanoGetBool(countFilter.get(), NF::kMatchAsFloat))
                return audienceDefsFail(error, eventCode, "Event filter has float event count filter");
            if (!VZAValidateNumberFilter(countFilter.get()))
                return audienceDefsFail(error, eventCode, "Event filter has invalid event count filter");
        }
        auto parameterFilters = NanoGetMessageArray<VZAPBFilter>(eventFilter.get(), EF::kFilters);
        // A count equal to maxParametersPerFilter still passes.
        if (int64_t(parameterFilters.size()) > remoteConfig.maxParametersPerFilter())
            return audienceDefsFail(error, eventCode, "Event filter parameters filters count out of range");
        for (const auto& parameterFilter : parameterFilters)
            if (!audienceDefsValidParameterFilter(*parameterFilter, error)) return false;
    }

    for (const auto& propertyFilter : propertyFilters) {
        if (!audienceDefsHasName(propertyFilter.get(), PF::kPropertyName))
            return audienceDefsFail(error, propertyCode, "Property filter missing property name");
        if (!NanoHasField(propertyFilter.get(), PF::kFilterId))
            return audienceDefsFail(error, propertyCode, "Missing property filter ID");
        int32_t filterID = NanoGetInt32(propertyFilter.get(), PF::kFilterId);
        if (filterID < 0 || filterID >= maxFilters)
            return audienceDefsFail(error, propertyCode, "Property filter ID is out of range");
        if (!filterIDs.insert(filterID).second)
            return audienceDefsFail(error, propertyCode, "Duplicate property filter ID");
        auto filter = NanoGetMessage<VZAPBFilter>(propertyFilter.get(), PF::kFilter);
        if (!filter) return audienceDefsFail(error, propertyCode, "Property filter has no filter");
        bool hasNumber = NanoHasField(filter.get(), FL::kNumberFilter);
        bool hasString = NanoHasField(filter.get(), FL::kStringFilter);
        // numberGood is only computed when the number filter is the sole one. An invalid number
        // filter therefore reports through the same "exactly one" text as a wrong combination.
        bool numberGood =
            hasNumber && !hasString &&
            VZAValidateNumberFilter(NanoGetMessage<VZAPBNumberFilter>(filter.get(), FL::kNumberFilter).get());
        if (hasNumber == hasString || (hasNumber && !numberGood))
            return audienceDefsFail(error, propertyCode,
                                    "Property filter must have exactly one of number or string filter");
        // String validation runs only when a string filter is present; the number-only case was
        // settled above.
        if (hasString && !VZAValidateStringFilter(
                             NanoGetMessage<VZAPBStringFilter>(filter.get(), FL::kStringFilter).get()))
            return audienceDefsFail(error, propertyCode, "Property filter has invalid string filter");
    }
    return true;
}

// Falls back to the default settings both when no provider is set and when the provider answers
// null.
std::shared_ptr<VZAMeasurementSettings> VZAAudienceDefinitions::remoteConfig() const {
    auto config = remoteConfig_ ? remoteConfig_() : nullptr;
    return config ? config : VZAMeasurementSettings::defaults();
}

bool VZAAudienceDefinitions::acceptsAudienceCount(size_t count, VZAMeasurementSettings& settings) {
    // A count equal to maxAudienceCount is accepted; only a larger count is refused.
    if (int64_t(count) <= settings.maxAudienceCount()) return true;
    VZAMonitor::shared()->logWithLevel(
        2, 6008, "Configuration contains too many audiences. Audiences will not be saved. Audience count",
        fnd::Value(int64_t(count)));
    return false;
}

bool VZAAudienceDefinitions::updateAudiences(const std::vector<std::unique_ptr<VZAPBAudience>>& audiences) {
    auto& monitor = *VZAMonitor::shared();
    auto config = remoteConfig();
    // Too many audiences answers true, so the transaction commits unchanged and the stored
    // definitions stay.
    if (!acceptsAudienceCount(audiences.size(), *config)) return true;

    std::set<int32_t> accepted;
    std::vector<VZAEventFilter> eventRecords;
    std::vector<VZAPropertyFilter> propertyRecords;
    for (const auto& audience : audiences) {
        fnd::Error error;
        // An invalid audience is logged and skipped; the others are still stored. A null audience
        // is logged without a description.
        if (!VZAValidateAudience(audience.get(), accepted, *config, &error)) {
            monitor.logWithLevel(
                2, 6009, "Audience definition is invalid. Audience will not be saved. Audience, error",
                audience ? VZALogContext(VZAAudienceFilterLogDescription(audience.get())) : VZALogContext(),
                error);
            continue;
        }
        // Read only after validation, which guarantees the ID is present and non-negative.
        const int32_t audienceID = NanoGetInt32(audience.get(), AU::kAudienceId);
        accepted.insert(audienceID);

        for (auto& eventFilter : NanoGetMessageArray<VZAPBEventFilter>(audience.get(), AU::kEventFilters)) {
            // Dereferencing is sound because validation required a non-empty event name.
            std::string eventName = *NanoGetString(eventFilter.get(), EF::kEventName);
            // The short name goes into both the record and the message. This keeps the record's
            // name and its serialized filter matching what evaluation looks up.
            if (auto* shortName = audienceDefsShortName(VZAPublicToInternalEventNames(), eventName)) {
                eventName = *shortName;
                NanoSetString(eventFilter.get(), EF::kEventName, fnd::Value(eventName));
            }
            auto parameterFilters = NanoGetMessageArray<VZAPBFilter>(eventFilter.get(), EF::kFilters);
            bool renamed = false;
            for (auto& parameterFilter : parameterFilters) {
                auto name = NanoGetString(parameterFilter.get(), FL::kParamName);
                // Validation required each parameter name, so *name is present here.
                if (auto* shortName = audienceDefsShortName(VZAEventParameterShortNames(), *name)) {
                    NanoSetString(parameterFilter.get(), FL::kParamName, fnd::Value(*shortName));
                    renamed = true;
                }
            }
            // The edited array is written back into the event filter only when some name changed.
            // The elements are moved out of parameterFilters, which is not used afterwards.
            if (renamed) {
                NanoObjectArray array;
                for (auto& parameterFilter : parameterFilters)
                    array.push_back(std::shared_ptr<NANOMessageBase>(std::move(parameterFilter)));
                NanoSetArray(eventFilter.get(), EF::kFilters, array);
            }
            // The record is built after all renames, so the serialized bytes hold the short names.
            // A failed serialization stores empty data.
            eventRecords.emplace_back(audienceID, NanoGetInt32(eventFilter.get(), EF::kFilterId), eventName,
                                      eventFilter->protoBuffer().value_or(fnd::Data{}),
                                      NanoGetBool(eventFilter.get(), EF::kSessionScoped),
                                      NanoGetBool(eventFilter.get(), EF::kDynamic),
                                      NanoGetBool(eventFilter.get(), EF::kSequence));
        }
        for (auto& propertyFilter :
             NanoGetMessageArray<VZAPBPropertyFilter>(audience.get(), AU::kPropertyFilters)) {
            std::string propertyName = *NanoGetString(propertyFilter.get(), PF::kPropertyName);
            if (auto* shortName = audienceDefsShortName(VZAUserPropertyShortNames(), propertyName)) {
                propertyName = *shortName;
                NanoSetString(propertyFilter.get(), PF::kPropertyName, fnd::Value(propertyName));
            }
            propertyRecords.emplace_back(audienceID, NanoGetInt32(propertyFilter.get(), PF::kFilterId),
                                         propertyName, propertyFilter->protoBuffer().value_or(fnd::Data{}),
                                         NanoGetBool(propertyFilter.get(), PF::kSessionScoped),
                                         NanoGetBool(propertyFilter.get(), PF::kDynamic),
                                         NanoGetBool(propertyFilter.get(), PF::kSequence));
        }
    }

    // Pruning runs before the filters are deleted, while allAudienceIDs still sees the old
    // definitions. Its failure returns false so the caller rolls back.
    if (!maybeDeleteStaleFilterResults(accepted)) return false;

    auto& store = database_.audiences();
    fnd::Error error;
    // The old filters are all deleted even when no audience was valid. In that case no new filters
    // follow, and the store ends with no audience filters.
    if (!store.deleteAllEventFilters(&error)) {
        monitor.logWithLevel(
            1, 6010, "Unable to delete existing Audience event filters. Audiences will not be saved. Error",
            error);
        return false;
    }
    if (!store.deleteAllPropertyFilters(&error)) {
        monitor.logWithLevel(
            1, 6011,
            "Unable to delete existing Audience user property filters. Audiences will not be saved. Error",
            error);
        return false;
    }
    // An empty record list skips the update call instead of asking the store to insert nothing.
    if (!eventRecords.empty() && !store.updateEventFilters(eventRecords, &error)) {
        monitor.logWithLevel(
            1, 6012, "Unable to save Audience event filters. Audiences will not be saved. Error", error);
        return false;
    }
    if (!propertyRecords.empty() && !store.updatePropertyFilters(propertyRecords, &error)) {
        monitor.logWithLevel(
            1, 6013, "Unable to save Audience user property filters. Audiences will not be saved. Error",
            error);
        return false;
    }
    return true;
}

// Does nothing unless the stored results exceed maxFilterResultCount. Past the limit, it deletes
// only results whose audience is neither among the stored audience IDs nor among audienceIDs.
bool VZAAudienceDefinitions::maybeDeleteStaleFilterResults(const std::set<int32_t>& audienceIDs) {
    auto& monitor = *VZAMonitor::shared();
    auto& store = database_.audiences();
    fnd::Error error;
    auto results = store.allFilterResults(&error);
    if (!results) {
        monitor.logWithLevel(
            1, 6015, "Unable to query Audience filter results. Audiences will not be saved. Error", error);
        return false;
    }
    const int64_t maximum = remoteConfig()->maxFilterResultCount();
    // A count equal to the maximum is still accepted without pruning.
    if (int64_t(results->size()) <= maximum) return true;
    monitor.logWithLevel(
        3, 6016,
        "Too many Audience filter results. Deleting filter results for deleted Audiences. Filter "
        "result count, max filter result count",
        fnd::Value(int64_t(results->size())), fnd::Value(maximum));
    auto stored = store.allAudienceIDs(&error);
    if (!stored) {
        monitor.logWithLevel(
            1, 6017, "Unable to query current Audience IDs. Audiences will not be saved. Error", error);
        return false;
    }
    // Example: 12 results with a limit of 10, stored audiences {1, 2}, new audiences {2, 3}. The
    // kept set is {1, 2, 3}, so only results of other audiences, such as 4, are deleted; audience
    // 1 keeps its results.
    std::set<int32_t> kept(stored->begin(), stored->end());
    kept.insert(audienceIDs.begin(), audienceIDs.end());
    std::vector<VZAFilterResult> stale;
    // Each entry pairs an audience ID with one of its filter results.
    for (const auto& [audienceID, result] : *results)
        if (!kept.count(audienceID)) stale.push_back(result);
    // Every result still belongs to an audience: there is nothing to delete, and asking the
    // store to delete nothing would fail and roll back every later configuration.
    if (stale.empty()) return true;
    // Deleting fewer results than needed still returns true; the count is not checked again after
    // deletion.
    if (!store.deleteFilterResults(stale, &error)) {
        monitor.logWithLevel(
            1, 6018, "Unable to delete stale Audience filter results. Audiences will not be saved. Error",
            error);
        return false;
    }
    return true;
}
