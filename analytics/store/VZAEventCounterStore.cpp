/*
 * Reads and writes event counters through the database wrapper. Daily totals live in row 1 of
 * app_metadata, and per-name aggregates live in the events table, keyed by name. Row reads go
 * through callbacks that convert each VZASqlRow, and a column that is missing or not numeric falls
 * back to a default. Writes send whole records: events use an upsert, and daily counts update the
 * fixed row. Failures return nullopt or false and report through the fnd::Error pointer.
 */
#include "analytics/store/VZAEventCounterStore.h"

#include <cmath>

#include "analytics/model/VZAMeasurementError.h"
#include "analytics/model/VZAPersistedConfig.h"
#include "analytics/store/VZADatabase.h"

namespace {

// A column that holds no number reads as the fallback.
int64_t VZAEventCounterStoreInt(const VZASqlRow& row, const char* column, int64_t fallback) {
    // A null column pointer and a value that VZASqlInt64 cannot read both end in the fallback.
    auto* value = VZASqlColumn(row, column);
    auto number = value ? VZASqlInt64(*value) : std::nullopt;
    return number.value_or(fallback);
}

// Uses the same fallback rule as the integer reader, here for timestamp columns.
double VZAEventCounterStoreDouble(const VZASqlRow& row, const char* column, double fallback) {
    auto* value = VZASqlColumn(row, column);
    auto number = value ? VZASqlDouble(*value) : std::nullopt;
    return number.value_or(fallback);
}

}  // namespace

// Days are counted from the epoch at 86400 seconds each, after shifting now back by the persisted
// midnight offset. For example, now 172800 with offset 3600 gives floor(169200/86400) = 1. floor
// puts a time before the epoch on a negative day instead of truncating toward zero.
int32_t VZAEventCounterStore::currentDay() const {
    double offset = database_.persistedConfig() ? database_.persistedConfig()->midnightOffset() : 0;
    return static_cast<int32_t>(std::floor((VZADatabase::now() - offset) / 86400.0));
}

std::optional<VZADailyCounts> VZAEventCounterStore::dailyCounts(fnd::Error* error) {
    // Today's day is the fallback for a missing day column, so such a row reads as counts for the
    // current day.
    int32_t today = currentDay();
    std::optional<VZADailyCounts> counts;
    auto rows = database_.dataTypes(
        "app_metadata", "rowid", int64_t(1), error, [&](const VZASqlRow& row, fnd::Error*) {
            // Only the first row delivered is used; later rows are ignored, but the callback still
            // returns true.
            if (!counts) {
                counts = VZADailyCounts(
                    static_cast<int32_t>(VZAEventCounterStoreInt(row, "day", today)),
                    static_cast<int32_t>(VZAEventCounterStoreInt(row, "daily_conversions_count", 0)),
                    static_cast<int32_t>(VZAEventCounterStoreInt(row, "daily_events_count", 0)),
                    static_cast<int32_t>(VZAEventCounterStoreInt(row, "daily_public_events_count", 0)),
                    static_cast<int32_t>(VZAEventCounterStoreInt(row, "daily_error_events_count", 0)),
                    static_cast<int32_t>(
                        VZAEventCounterStoreInt(row, "daily_real_time_conversion_events_count", 0)));
            }
            return true;
        });
    // A failed query returns nullopt with the error left as the database set it. A query that
    // delivered no row gets error code 3 and returns the empty optional.
    if (!rows) return std::nullopt;
    if (!counts) VZASetError(error, 3, "Received empty dictionary for getting daily counts");
    return counts;
}

// Writes all six daily columns of row 1 together, the same columns that dailyCounts reads back.
bool VZAEventCounterStore::updateDailyCounts(const VZADailyCounts& counts, fnd::Error* error) {
    return database_.updateDataType(
        {{"day", int64_t(counts.day())},
         {"daily_conversions_count", int64_t(counts.conversionsCount())},
         {"daily_events_count", int64_t(counts.allEventsCount())},
         {"daily_public_events_count", int64_t(counts.publicEventsCount())},
         {"daily_error_events_count", int64_t(counts.errorEventsCount())},
         {"daily_real_time_conversion_events_count", int64_t(counts.realtimeCount())}},
        "app_metadata", "rowid", int64_t(1), error);
}

std::optional<int64_t> VZAEventCounterStore::publicEventCount(fnd::Error* error) {
    auto* store = database_.store();
    // The comma expression records error code 2 through VZAEnsureTrue and then returns nullopt.
    if (!store) return VZAEnsureTrue(false, error, 2, "Database not open"), std::nullopt;
    // In LIKE, _ matches any single character, so it is escaped with ! to match a literal leading
    // underscore. Names starting with an underscore are excluded, and every other name is counted.
    auto number =
        store->numberForQuery("SELECT count(1) FROM events WHERE name NOT LIKE '!_%' ESCAPE '!'", {}, error);
    return number ? VZASqlInt64(*number) : std::nullopt;
}

namespace {

// A row without a text name fails with code 2. Other missing columns fall back to defaults, and
// make() can still reject the name or a negative count.
std::optional<VZAEventAggregates> VZAEventCounterStoreAggregates(const VZASqlRow& row, fnd::Error* error) {
    auto* name = VZASqlColumn(row, "name");
    if (!name || !VZASqlText(*name)) {
        VZASetError(error, 2, "Received event aggregates without a name");
        return std::nullopt;
    }
    auto aggregates = VZAEventAggregates::make(
        *VZASqlText(*name), static_cast<int32_t>(VZAEventCounterStoreInt(row, "lifetime_count", 0)),
        static_cast<int32_t>(VZAEventCounterStoreInt(row, "current_bundle_count", 0)),
        static_cast<int32_t>(VZAEventCounterStoreInt(row, "current_session_count", 0)),
        VZAEventCounterStoreDouble(row, "last_fire_timestamp", 0));
    if (!aggregates) return std::nullopt;
    aggregates->setLastBundledTimestamp(VZAEventCounterStoreDouble(row, "last_bundled_timestamp", 0));
    // A missing or non-integer column leaves the ID empty rather than 0.
    auto* complexID = VZASqlColumn(row, "last_sampled_complex_event_id");
    aggregates->setLastSampledComplexEventID(complexID ? VZASqlInt64(*complexID) : std::nullopt);
    aggregates->setLastSamplingRate(
        static_cast<int32_t>(VZAEventCounterStoreInt(row, "last_sampling_rate", 1)));
    // Any non-zero stored value reads as exempt.
    aggregates->setLastExemptFromSampling(VZAEventCounterStoreInt(row, "last_exempt_from_sampling", 0) != 0);
    aggregates->setLastBundledDay(static_cast<int32_t>(VZAEventCounterStoreInt(row, "last_bundled_day", 0)));
    return aggregates;
}

}  // namespace

std::optional<std::vector<VZAEventAggregates>> VZAEventCounterStore::allEventAggregates(fnd::Error* error) {
    std::vector<VZAEventAggregates> all;
    // A row that fails conversion is dropped, and the callback returns false for it. The vector
    // keeps the rows converted so far.
    auto rows = database_.allDataTypes("events", 1000, error, [&](const VZASqlRow& row, fnd::Error* e) {
        auto aggregates = VZAEventCounterStoreAggregates(row, e);
        if (aggregates) all.push_back(std::move(*aggregates));
        return aggregates.has_value();
    });
    // Success here depends only on allDataTypes, not on every row converting.
    if (!rows) return std::nullopt;
    return all;
}

std::optional<VZAEventAggregates> VZAEventCounterStore::eventAggregatesWithName(const std::string& name,
                                                                                fnd::Error* error) {
    std::optional<VZAEventAggregates> found;
    auto rows = database_.dataTypes("events", "name", name, error, [&](const VZASqlRow& row, fnd::Error* e) {
        auto aggregates = VZAEventCounterStoreAggregates(row, e);
        // Keeps the first valid match; until one is found, the callback returns false.
        if (aggregates && !found) found = std::move(aggregates);
        return found.has_value();
    });
    if (!rows) return std::nullopt;
    return found;
}

bool VZAEventCounterStore::updateEventAggregates(const VZAEventAggregates& aggregates, fnd::Error* error) {
    // An empty name is rejected with code 1 before any write, since the name is the upsert key.
    if (aggregates.name().empty()) {
        return VZAEnsureTrue(
            false, error, 1,
            "Received event aggregates object with empty name for getting dictionary representation");
    }
    VZASqlRecord record{{"name", aggregates.name()},
                        {"lifetime_count", int64_t(aggregates.lifetimeCount())},
                        {"current_bundle_count", int64_t(aggregates.currentBundleCount())},
                        {"last_fire_timestamp", aggregates.lastFireTimestamp()},
                        {"last_bundled_timestamp", aggregates.lastBundledTimestamp()},
                        {"last_sampling_rate", int64_t(aggregates.lastSamplingRate())},
                        {"last_exempt_from_sampling", int64_t(aggregates.lastExemptFromSampling() ? 1 : 0)},
                        {"last_bundled_day", int64_t(aggregates.lastBundledDay())},
                        {"current_session_count", int64_t(aggregates.currentSessionCount())}};
    // An unset ID adds no column to the record, rather than writing a null.
    if (aggregates.lastSampledComplexEventID()) {
        record.emplace_back("last_sampled_complex_event_id", *aggregates.lastSampledComplexEventID());
    }
    // Upserts by name, so a name already in events is updated instead of added twice.
    return database_.upsertDataType(record, "events", "name", aggregates.name(), 1000, error);
}

bool VZAEventCounterStore::clearCurrentSessionCounts(fnd::Error* error) {
    auto* store = database_.store();
    if (!store) return VZAEnsureTrue(false, error, 2, "Database not open");
    // Sets current_session_count to 0 on every events row and leaves lifetime and bundle counts
    // untouched.
    return store->updateAllRecords("events", "current_session_count", int64_t(0), error);
}
