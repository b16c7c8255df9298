/*
 * Keeps the audience evaluator's filters and per-audience results in three tables: event_filters,
 * property_filters and audience_filter_values. Readers turn each row into a value through the
 * helpers in the anonymous namespace, which read a missing or wrongly typed column as 0, an empty
 * string or empty data. A filter's three flags are decoded from its stored message bytes rather
 * than from a column. Writers check each item and upsert in order, returning false at the first
 * invalid item or failed upsert, so rows written before it stay. List readers return nullopt on
 * failure, while an empty vector or map just means no rows.
 */
#include "analytics/store/VZAAudienceStore.h"

#include <set>

#include "analytics/messages/NanoAccessors.h"
#include "analytics/messages/VZAPBEventFilter.h"
#include "analytics/messages/VZAPBPropertyFilter.h"
#include "analytics/model/VZAMeasurementError.h"
#include "analytics/store/VZADatabase.h"

namespace {

// A missing column or a value VZASqlInt64 gives nothing for reads as 0, and the 64-bit value is
// narrowed with static_cast, so values outside the int32_t range do not come back as stored.
int32_t VZAAudienceStoreInt(const VZASqlRow& row, const char* column) {
    auto* value = VZASqlColumn(row, column);
    return static_cast<int32_t>(value ? VZASqlInt64(*value).value_or(0) : 0);
}

// A missing or non-text column gives an empty string, so a caller cannot tell an absent name from
// an empty one.
std::string VZAAudienceStoreText(const VZASqlRow& row, const char* column) {
    auto* value = VZASqlColumn(row, column);
    return value && VZASqlText(*value) ? *VZASqlText(*value) : std::string();
}

// A missing or non-blob column gives empty data, which the filter decoders below treat as "flags
// all false".
fnd::Data VZAAudienceStoreBlob(const VZASqlRow& row, const char* column) {
    auto* value = VZASqlColumn(row, column);
    return value && VZASqlBlob(*value) ? *VZASqlBlob(*value) : fnd::Data();
}

// Unlike VZAAudienceStoreBlob, this keeps absence distinct; the test checks that the NULL written
// for empty previous results reads back as nullopt.
std::optional<fnd::Data> VZAAudienceStoreOptionalBlob(const VZASqlRow& row, const char* column) {
    auto* value = VZASqlColumn(row, column);
    if (!value || !VZASqlBlob(*value)) return std::nullopt;
    return *VZASqlBlob(*value);
}

// The three flags come only from the decoded data blob, never from the session_scoped column.
// Bytes that do not decode make all three false, as the test's {0xFF, 0xFF} filter shows, yet the
// raw bytes are still handed on unchanged.
VZAEventFilter VZAAudienceStoreEventFilter(const VZASqlRow& row) {
    fnd::Data data = VZAAudienceStoreBlob(row, "data");
    auto message = VZAPBEventFilter::withBuffer(std::span<const uint8_t>(data));
    // Requiring non-empty data means an empty blob yields all-false flags, whatever withBuffer
    // returns for an empty buffer.
    bool decoded = message && !data.empty();
    return VZAEventFilter(VZAAudienceStoreInt(row, "audience_id"), VZAAudienceStoreInt(row, "filter_id"),
                          VZAAudienceStoreText(row, "event_name"), data,
                          decoded && NanoGetBool(message.get(), VZAPBSlot::EventFilter::kSessionScoped),
                          decoded && NanoGetBool(message.get(), VZAPBSlot::EventFilter::kDynamic),
                          decoded && NanoGetBool(message.get(), VZAPBSlot::EventFilter::kSequence));
}

// Mirrors VZAAudienceStoreEventFilter, but reads property_name and the PropertyFilter slots.
VZAPropertyFilter VZAAudienceStorePropertyFilter(const VZASqlRow& row) {
    fnd::Data data = VZAAudienceStoreBlob(row, "data");
    auto message = VZAPBPropertyFilter::withBuffer(std::span<const uint8_t>(data));
    bool decoded = message && !data.empty();
    return VZAPropertyFilter(VZAAudienceStoreInt(row, "audience_id"), VZAAudienceStoreInt(row, "filter_id"),
                             VZAAudienceStoreText(row, "property_name"), data,
                             decoded && NanoGetBool(message.get(), VZAPBSlot::PropertyFilter::kSessionScoped),
                             decoded && NanoGetBool(message.get(), VZAPBSlot::PropertyFilter::kDynamic),
                             decoded && NanoGetBool(message.get(), VZAPBSlot::PropertyFilter::kSequence));
}

// Current and previous results both keep absence as nullopt, and a missing audience_id reads as 0.
VZAFilterResult VZAAudienceStoreResult(const VZASqlRow& row) {
    return VZAFilterResult(VZAAudienceStoreInt(row, "audience_id"),
                           VZAAudienceStoreOptionalBlob(row, "current_results"),
                           VZAAudienceStoreOptionalBlob(row, "previous_results"));
}

}  // namespace

// UNION removes duplicates, so an audience with filters in both tables, or several filters in one,
// appears once. In the test, filters for audiences 3, 3 and 7 give two IDs. The query has no ORDER
// BY, so callers get no order guarantee.
std::optional<std::vector<int32_t>> VZAAudienceStore::allAudienceIDs(fnd::Error* error) {
    auto* store = database_.store();
    // The comma operator runs VZAEnsureTrue only to set code 2 in error, then returns nullopt.
    if (!store) return VZAEnsureTrue(false, error, 2, "Database not open"), std::nullopt;
    auto rows = store->recordsForQuery(
        "SELECT audience_id FROM event_filters UNION SELECT audience_id FROM property_filters", {}, error);
    if (!rows) return std::nullopt;
    std::vector<int32_t> ids;
    for (const auto& row : *rows) {
        auto* id = VZASqlColumn(row, "audience_id");
        // Only an absent column fails the whole call, with code 1. A present but non-integer value
        // is read as 0 instead.
        if (!id) {
            VZASetError(error, 1, "Received nil audience ID for querying all audience IDs");
            return std::nullopt;
        }
        ids.push_back(static_cast<int32_t>(VZASqlInt64(*id).value_or(0)));
    }
    return ids;
}

// An empty name is rejected with code 1 before any query. Matching rows are collected by the
// callback, which converts every row and always returns true.
std::optional<std::vector<VZAEventFilter>> VZAAudienceStore::eventFiltersForEventName(
    const std::string& eventName, fnd::Error* error) {
    if (eventName.empty()) {
        VZASetError(error, 1, "Received empty event name for getting event filters");
        return std::nullopt;
    }
    std::vector<VZAEventFilter> filters;
    auto rows = database_.dataTypes("event_filters", "event_name", eventName, error,
                                    [&](const VZASqlRow& row, fnd::Error*) {
                                        filters.push_back(VZAAudienceStoreEventFilter(row));
                                        return true;
                                    });
    // The rows value is checked only for failure; the result is what the callback gathered into
    // filters.
    if (!rows) return std::nullopt;
    return filters;
}

// Same rules as eventFiltersForEventName, applied to property_filters keyed by property_name.
std::optional<std::vector<VZAPropertyFilter>> VZAAudienceStore::propertyFiltersForPropertyName(
    const std::string& propertyName, fnd::Error* error) {
    if (propertyName.empty()) {
        VZASetError(error, 1, "Received empty property name for getting property filters");
        return std::nullopt;
    }
    std::vector<VZAPropertyFilter> filters;
    auto rows = database_.dataTypes("property_filters", "property_name", propertyName, error,
                                    [&](const VZASqlRow& row, fnd::Error*) {
                                        filters.push_back(VZAAudienceStorePropertyFilter(row));
                                        return true;
                                    });
    if (!rows) return std::nullopt;
    return filters;
}

// UNION also merges the same (audience, filter) pair found in both tables into one entry. The
// WHERE clause reads the session_scoped column, which the writers fill from the caller's flag and
// not from the message. So in the test, audience 3's filter 2 is left out even though its flag
// would decode as false anyway.
std::optional<std::map<int32_t, std::vector<int32_t>>> VZAAudienceStore::allSessionScopedFilters(
    fnd::Error* error) {
    auto* store = database_.store();
    if (!store) return VZAEnsureTrue(false, error, 2, "Database not open"), std::nullopt;
    auto rows = store->recordsForQuery(
        "SELECT audience_id, filter_id FROM event_filters WHERE session_scoped = 1 UNION SELECT audience_id, "
        "filter_id FROM property_filters WHERE session_scoped = 1",
        {}, error);
    if (!rows) return std::nullopt;
    std::map<int32_t, std::vector<int32_t>> scoped;
    // operator[] creates an audience's empty list the first time its ID is seen.
    for (const auto& row : *rows) {
        scoped[VZAAudienceStoreInt(row, "audience_id")].push_back(VZAAudienceStoreInt(row, "filter_id"));
    }
    return scoped;
}

// An empty list fails with code 1 and a closed database with code 2. Each filter needs a non-empty
// event name and data, else code 3. Filters are upserted one at a time, so a failure partway
// leaves the earlier ones written; the test shows one row surviving a bad second filter.
bool VZAAudienceStore::updateEventFilters(const std::vector<VZAEventFilter>& filters, fnd::Error* error) {
    if (filters.empty()) return VZAEnsureTrue(false, error, 1, "Received empty event filters to update");
    auto* store = database_.store();
    if (!store) return VZAEnsureTrue(false, error, 2, "Database not open");
    for (const auto& filter : filters) {
        if (filter.eventName().empty()) {
            return VZAEnsureTrue(
                false, error, 3,
                "Received event filter with empty event name for getting dictionary representation");
        }
        if (filter.data().empty()) {
            return VZAEnsureTrue(
                false, error, 3,
                "Received event filter with empty data for getting dictionary representation");
        }
        // session_scoped is the only flag stored as a column, and allSessionScopedFilters relies
        // on it. The dynamic and sequence flags live only in the data bytes.
        if (!store->upsertRecord({{"audience_id", int64_t(filter.audienceID())},
                                  {"filter_id", int64_t(filter.filterID())},
                                  {"event_name", filter.eventName()},
                                  {"data", filter.data()},
                                  {"session_scoped", int64_t(filter.isSessionScoped() ? 1 : 0)}},
                                 "event_filters", error)) {
            return false;
        }
    }
    return true;
}

// Same checks, order and partial-write behaviour as updateEventFilters, applied to
// property_filters.
bool VZAAudienceStore::updatePropertyFilters(const std::vector<VZAPropertyFilter>& filters,
                                             fnd::Error* error) {
    if (filters.empty()) return VZAEnsureTrue(false, error, 1, "Received empty property filters to update");
    auto* store = database_.store();
    if (!store) return VZAEnsureTrue(false, error, 2, "Database not open");
    for (const auto& filter : filters) {
        if (filter.propertyName().empty()) {
            return VZAEnsureTrue(
                false, error, 3,
                "Received property filter with empty property name for getting dictionary representation");
        }
        if (filter.data().empty()) {
            return VZAEnsureTrue(
                false, error, 3,
                "Received property filter with empty data for getting dictionary representation");
        }
        if (!store->upsertRecord({{"audience_id", int64_t(filter.audienceID())},
                                  {"filter_id", int64_t(filter.filterID())},
                                  {"property_name", filter.propertyName()},
                                  {"data", filter.data()},
                                  {"session_scoped", int64_t(filter.isSessionScoped() ? 1 : 0)}},
                                 "property_filters", error)) {
            return false;
        }
    }
    return true;
}

// Removes every event filter row with no other check than an open database.
bool VZAAudienceStore::deleteAllEventFilters(fnd::Error* error) {
    auto* store = database_.store();
    if (!store) return VZAEnsureTrue(false, error, 2, "Database not open");
    return store->deleteAllRecords("event_filters", error);
}

bool VZAAudienceStore::deleteAllPropertyFilters(fnd::Error* error) {
    auto* store = database_.store();
    if (!store) return VZAEnsureTrue(false, error, 2, "Database not open");
    return store->deleteAllRecords("property_filters", error);
}

// Each row is keyed by its audience ID. insert_or_assign lets a later row for the same audience
// replace an earlier one instead of failing.
std::optional<std::map<int32_t, VZAFilterResult>> VZAAudienceStore::allFilterResults(fnd::Error* error) {
    std::map<int32_t, VZAFilterResult> results;
    auto rows =
        database_.allDataTypes("audience_filter_values", -1, error, [&](const VZASqlRow& row, fnd::Error*) {
            auto result = VZAAudienceStoreResult(row);
            results.insert_or_assign(result.audienceID(), result);
            return true;
        });
    if (!rows) return std::nullopt;
    return results;
}

// Keeps only the first matching row. The result is nullopt both when the query fails and when no
// row matches, so callers must look at error to tell these apart.
std::optional<VZAFilterResult> VZAAudienceStore::filterResultForAudienceID(int32_t audienceID,
                                                                           fnd::Error* error) {
    std::optional<VZAFilterResult> found;
    auto rows = database_.dataTypes("audience_filter_values", "audience_id", int64_t(audienceID), error,
                                    [&](const VZASqlRow& row, fnd::Error*) {
                                        if (!found) found = VZAAudienceStoreResult(row);
                                        return true;
                                    });
    if (!rows) return std::nullopt;
    return found;
}

// Each result needs present, non-empty current results, else code 3 is set and nothing more is
// written. Previous results that are absent or empty are both stored as NULL. In the test,
// audience 3's empty previous data reads back as nullopt, while audience 7's {9} is kept.
bool VZAAudienceStore::updateFilterResults(const std::vector<VZAFilterResult>& results, fnd::Error* error) {
    if (results.empty()) return VZAEnsureTrue(false, error, 1, "Received empty filter results to update");
    auto* store = database_.store();
    if (!store) return VZAEnsureTrue(false, error, 2, "Database not open");
    for (const auto& result : results) {
        if (!result.currentResults() || result.currentResults()->empty()) {
            return VZAEnsureTrue(
                false, error, 3,
                "Received filter result with empty data for getting dictionary representation");
        }
        // Starts as SQL NULL so that both the absent and the empty case store NULL.
        VZASqlValue previous = VZASqlNull{};
        if (result.previousResults() && !result.previousResults()->empty())
            previous = *result.previousResults();
        if (!store->upsertRecord({{"audience_id", int64_t(result.audienceID())},
                                  {"current_results", *result.currentResults()},
                                  {"previous_results", previous}},
                                 "audience_filter_values", error)) {
            return false;
        }
    }
    return true;
}

// std::set both removes duplicates and sorts ascending, so results for 3, 3 and 7 give
// "audience_id IN (3,7)". The list holds only to_string integers, so no caller text reaches the
// SQL. An empty input would give "IN ()", which deleteFilterResults prevents by rejecting empty
// lists.
std::string VZAAudienceStore::filterResultsDeleteCondition(const std::vector<VZAFilterResult>& results) {
    std::set<int32_t> ids;
    for (const auto& result : results) ids.insert(result.audienceID());
    std::string list;
    for (int32_t id : ids) list += (list.empty() ? "" : ",") + std::to_string(id);
    return "audience_id IN (" + list + ")";
}

// Returns true whenever deleteRecords yields a value; the value itself is discarded, and IDs with
// no row are not an error.
bool VZAAudienceStore::deleteFilterResults(const std::vector<VZAFilterResult>& results, fnd::Error* error) {
    if (results.empty()) return VZAEnsureTrue(false, error, 1, "Received empty filter results to delete");
    auto* store = database_.store();
    if (!store) return VZAEnsureTrue(false, error, 2, "Database not open");
    return store->deleteRecords("audience_filter_values", filterResultsDeleteCondition(results), {}, error)
        .has_value();
}
