/*
 * Wraps one SQLite file of measurement data, with typed helpers for app metadata, raw events and
 * their metadata blobs, and a queue of gzip-compressed upload bundles. create resolves a file
 * path, createAtPath opens it, and initializeDatabaseResources ensures every table in the fixed
 * schema and seeds the single app_metadata row. reset deletes the file and repeats that setup.
 * Each operation checks its arguments and that the store is open, reports problems through an
 * optional fnd::Error with a numeric code, and reads time from dispatch::Clock. The generic row
 * helpers pass each fetched row to a caller block that accepts or rejects it.
 */
#include "analytics/store/VZADatabase.h"

#include <climits>
#include <cmath>

#include "analytics/config/VZAMeasurementSettings.h"
#include "analytics/engine/VZAMonitor.h"
#include "analytics/messages/NanoAccessors.h"
#include "analytics/messages/VZAPBEvent.h"
#include "analytics/messages/VZAPBEventParam.h"
#include "analytics/model/VZAEventParamConverter.h"
#include "analytics/model/VZAFileUtil.h"
#include "analytics/model/VZAMeasurementError.h"
#include "analytics/model/VZAPersistedConfig.h"
#include "analytics/model/VZAStringAdditions.h"
#include "analytics/store/VZASqliteTableSchema.h"
#include "platform/dispatch/Clock.h"
#include "ruzoduve/utilities/VDUGzip.h"

namespace {

// One table of the schema: its name and the three column sets handed as they stand to
// VZASqliteTableSchema::ensureTable.
struct VZADatabaseTable {
    const char* name;
    VZASqlColumnInfo elementary;
    VZASqlColumnInfo addOn;
    std::map<std::string, std::string> modify;
};

const std::vector<VZADatabaseTable>& VZADatabaseSchema() {
    // Allocated on the heap and never freed, so the reference stays valid even for code that runs
    // during static destruction at exit.
    static const auto& tables = *new std::vector<VZADatabaseTable>{
        {"app_metadata",
         {{"last_bundle_index", "INTEGER NOT NULL"}, {"last_bundle_end_timestamp", "REAL NOT NULL"}},
         {{"last_bundle_start_timestamp", "REAL"},
          {"day", "INTEGER"},
          {"daily_conversions_count", "INTEGER"},
          {"daily_events_count", "INTEGER"},
          {"daily_public_events_count", "INTEGER"},
          {"daily_error_events_count", "INTEGER"},
          {"remote_config_data", "BLOB"},
          {"remote_config_timestamp", "REAL"},
          {"daily_real_time_conversion_events_count", "INTEGER"}},
         {}},
        {"raw_events_metadata",
         {{"metadata_fingerprint", "INTEGER NOT NULL PRIMARY KEY"}, {"metadata", "BLOB NOT NULL"}},
         {},
         {}},
        {"raw_events",
         {{"name", "TEXT NOT NULL"},
          {"timestamp", "INTEGER NOT NULL"},
          {"metadata_fingerprint", "INTEGER NOT NULL"},
          {"data", "BLOB NOT NULL"}},
         {{"is_realtime", "INTEGER"}},
         {{"timestamp", "REAL NOT NULL"}}},
        {"events",
         {{"name", "TEXT NOT NULL PRIMARY KEY"},
          {"lifetime_count", "INTEGER NOT NULL"},
          {"current_bundle_count", "INTEGER NOT NULL"},
          {"last_fire_timestamp", "REAL NOT NULL"}},
         {{"last_bundled_timestamp", "REAL"},
          {"last_sampled_complex_event_id", "INTEGER"},
          {"last_sampling_rate", "INTEGER"},
          {"last_exempt_from_sampling", "INTEGER"},
          {"last_bundled_day", "INTEGER"},
          {"current_session_count", "INTEGER"}},
         {}},
        {"user_attributes",
         {{"name", "TEXT NOT NULL PRIMARY KEY"},
          {"set_timestamp", "REAL NOT NULL"},
          {"value", "BLOB NOT NULL"}},
         {{"origin", "TEXT"}},
         {}},
        {"queue",
         {{"data", "BLOB NOT NULL"}, {"bundle_end_timestamp", "REAL NOT NULL"}},
         {{"is_realtime", "INTEGER"}, {"retry_count", "INTEGER"}},
         {}},
        {"event_filters",
         {{"audience_id", "INTEGER NOT NULL"},
          {"filter_id", "INTEGER NOT NULL"},
          {"event_name", "TEXT NOT NULL"},
          {"data", "BLOB NOT NULL"},
          {"PRIMARY KEY", "(audience_id, filter_id)"}},
         {{"session_scoped", "INTEGER"}},
         {}},
        {"property_filters",
         {{"audience_id", "INTEGER NOT NULL"},
          {"filter_id", "INTEGER NOT NULL"},
          {"property_name", "TEXT NOT NULL"},
          {"data", "BLOB NOT NULL"},
          {"PRIMARY KEY", "(audience_id, filter_id)"}},
         {{"session_scoped", "INTEGER"}},
         {}},
        {"audience_filter_values",
         {{"audience_id", "INTEGER NOT NULL PRIMARY KEY"},
          {"current_results", "BLOB"},
          {"previous_results", "BLOB"}},
         {},
         {}},
        {"purchase_transactions", {{"fingerprint", "TEXT NOT NULL PRIMARY KEY"}}, {}, {}},
        {"subscriptions", {{"subscription_id", "TEXT NOT NULL PRIMARY KEY"}}, {}, {}},
        {"conditional_properties",
         {{"name", "TEXT NOT NULL PRIMARY KEY"},
          {"origin", "TEXT NOT NULL"},
          {"value", "BLOB NOT NULL"},
          {"creation_timestamp", "REAL NOT NULL"},
          {"active", "INTEGER NOT NULL"},
          {"trigger_timeout", "REAL NOT NULL"},
          {"triggered_timestamp", "REAL NOT NULL"},
          {"time_to_live", "REAL NOT NULL"},
          {"trigger_event_name", "TEXT"},
          {"timed_out_event", "BLOB"},
          {"triggered_event", "BLOB"},
          {"expired_event", "BLOB"}},
         {},
         {}},
        {"main_event_params",
         {{"event_id", "INTEGER NOT NULL PRIMARY KEY"},
          {"children_to_process", "INTEGER NOT NULL"},
          {"main_event", "BLOB NOT NULL"}},
         {},
         {}},
    };
    return tables;
}

// Caps how many raw events one rawEvents call returns for a fingerprint.
constexpr int64_t kVZADatabaseMaxRawEventsPerFingerprint = 1000;
// Row cap passed to upsertDataType when a new raw_events_metadata row would be added.
constexpr int64_t kVZADatabaseRawEventsMetadataLimit = 100000;
// Ceiling for the queue retry_count, used both as the clamp when reading bundles and as the bound
// when incrementing.
constexpr int64_t kVZADatabaseInt32Max = INT32_MAX;

const std::shared_ptr<VZAMonitor>& VZADatabaseMonitor() {
    return VZAMonitor::shared();
}

// "rowid IN (?,?,?)" and its values; nullopt with the error for an empty list.
std::optional<std::pair<std::string, VZASqlValues>> VZADatabaseRowIDCondition(
    const std::vector<int64_t>& rowIDs, fnd::Error* error) {
    if (rowIDs.empty()) {
        VZASetError(error, 3, "Received empty row IDs to process");
        return std::nullopt;
    }
    std::string marks;
    // Three IDs give "?,?,?"; the IDs themselves go in as bound values, not as text in the SQL.
    for (size_t i = 0; i < rowIDs.size(); ++i) marks += i == 0 ? "?" : ",?";
    VZASqlValues values(rowIDs.begin(), rowIDs.end());
    return std::make_pair("rowid IN (" + marks + ")", std::move(values));
}

}  // namespace

// Opens nothing; the store exists only after initializeDatabaseResources succeeds.
VZADatabase::VZADatabase(std::shared_ptr<VZAPersistedConfig> persistedConfig)
    : persistedConfig_(std::move(persistedConfig)) {}

// Seconds since the Unix epoch, read through dispatch::Clock so a virtual clock can move it.
double VZADatabase::now() {
    return dispatch::Clock::date().unixSeconds();
}

// An empty name fails with code 1, and a name for which no file path can be made fails with code
// 2.
std::unique_ptr<VZADatabase> VZADatabase::create(const std::string& databaseName,
                                                 std::shared_ptr<VZAPersistedConfig> persistedConfig,
                                                 fnd::Error* error) {
    if (databaseName.empty()) {
        VZASetError(error, 1, "Received empty database name in init");
        return nullptr;
    }
    std::string path = VZAMeasurementFilePath(databaseName);
    if (path.empty()) {
        VZASetError(error, 2, "No directory for the measurement database");
        return nullptr;
    }
    return createAtPath(path, std::move(persistedConfig), error);
}

std::unique_ptr<VZADatabase> VZADatabase::createAtPath(const std::string& databasePath,
                                                       std::shared_ptr<VZAPersistedConfig> persistedConfig,
                                                       fnd::Error* error) {
    // On any setup failure the half-built object is dropped and null is returned; the error has
    // already been filled by initializeDatabaseResources.
    std::unique_ptr<VZADatabase> database(new VZADatabase(std::move(persistedConfig)));
    if (!database->initializeDatabaseResources("Init", databasePath, error)) return nullptr;
    return database;
}

bool VZADatabase::initializeDatabaseResources(const std::string& context, const std::string& databasePath,
                                              fnd::Error* error) {
    // The path is stored before opening so that reset can reopen the same file after the store is
    // gone.
    databasePath_ = databasePath;
    sqliteStore_ = VZASqliteStore::create(databasePath, error);
    if (!sqliteStore_) return false;
    fnd::Error ensureError;
    bool ensured = true;
    // Stops at the first table that fails with a nonzero error code; a false return that leaves
    // the code at 0 is not counted as a failure.
    for (const auto& table : VZADatabaseSchema()) {
        // Cleared for each table, so an error left by an earlier table cannot mark a later one as
        // failed.
        ensureError = {};
        if (!VZASqliteTableSchema(*sqliteStore_)
                 .ensureTable(table.name, table.elementary, table.addOn, table.modify, &ensureError) &&
            ensureError.code() != 0) {
            VZADatabaseMonitor()->logWithLevel(1, 12047, "Failed to ensure table. Table, error",
                                               VZALogContext(std::string(table.name)),
                                               VZALogContext(ensureError));
            ensured = false;
            break;
        }
    }
    if (!ensured) {
        VZADatabaseMonitor()->logWithLevel(
            1, 12002, "Failed to create or validate required database tables (" + context + ")");
        // The caller receives the table error, not a generic one.
        if (error) *error = ensureError;
        // Only a table that cannot be made valid is a reason to start over; a busy, locked
        // or failing file still holds data a later attempt can read.
        if (ensureError.code() == 2) {
            // Close before deleting: the connection would keep the deleted file (and its
            // log) alive and write into it.
            if (!sqliteStore_->closeAndDeleteDatabase()) {
                VZADatabaseMonitor()->logWithLevel(
                    4, 12003,
                    "Failed to delete old database file after failed validation. Error (" + context + ")");
            }
        }
        // Dropping the store makes every later call report "Database not open" instead of using a
        // broken file.
        sqliteStore_.reset();
        return false;
    }
    // The metadata row is seeded only after every table has been ensured, since it writes into
    // app_metadata.
    if (!initializeAppMetadata()) {
        VZADatabaseMonitor()->logWithLevel(1, 12004,
                                           "Failed to initialize App Metadata table (" + context + ")");
        VZASetError(error, 2, "Failed to initialize App Metadata table");
        return false;
    }
    return true;
}

// Same table check as at init, but it neither deletes the file nor drops the store; it needs an
// open store, because sqliteStore_ is dereferenced without a check.
bool VZADatabase::ensureAllTables() {
    for (const auto& table : VZADatabaseSchema()) {
        fnd::Error error;
        if (!VZASqliteTableSchema(*sqliteStore_)
                 .ensureTable(table.name, table.elementary, table.addOn, table.modify, &error) &&
            error.code() != 0) {
            VZADatabaseMonitor()->logWithLevel(1, 12047, "Failed to ensure table. Table, error",
                                               VZALogContext(std::string(table.name)), VZALogContext(error));
            return false;
        }
    }
    return true;
}

// Runs inside one transaction. An existing row 1 is kept as it is. A read error aborts. An absent
// row is inserted with index 0 and timestamps 0.
bool VZADatabase::initializeAppMetadata() {
    fnd::Error error;
    return sqliteStore_->performTransaction(&error, [&] {
        fnd::Error readError;
        auto existing = queryAppMetadata(&readError);
        if (existing) return true;
        // queryAppMetadata returns nullopt both when the row is missing and when the read fails,
        // so only the error code tells the two apart.
        if (readError.code() != 0) {
            VZADatabaseMonitor()->logWithLevel(1, 12005, "Failed to query app metadata");
            return false;
        }
        // The made metadata is only checked for validity; the row written below uses literal
        // zeros.
        auto metadata = VZAAppMetadata::make(0, 0, 0);
        fnd::Error writeError;
        // Limit 1: inserting row 1 fails as "Table is full" if any other row is already in
        // app_metadata.
        if (!metadata || !upsertDataType({{"rowid", int64_t(1)},
                                          {"last_bundle_index", int64_t(0)},
                                          {"last_bundle_start_timestamp", 0.0},
                                          {"last_bundle_end_timestamp", 0.0}},
                                         "app_metadata", "rowid", int64_t(1), 1, &writeError)) {
            VZADatabaseMonitor()->logWithLevel(1, 12006, "Unable to update the app metadata. Error",
                                               VZALogContext(writeError));
            return false;
        }
        return true;
    });
}

bool VZADatabase::reset(fnd::Error* error) {
    // Copied before the store is closed, so the path is kept for the reopen below.
    std::string path = databasePath_;
    // With no open store there is nothing to delete, and the reopen goes ahead directly.
    if (sqliteStore_ && !sqliteStore_->closeAndDeleteDatabase()) {
        VZASetError(error, 2, "Failed to delete database data");
        return false;
    }
    sqliteStore_.reset();
    return initializeDatabaseResources("Reset", path, error);
}

// False without running the block when no store is open; a failed transaction is logged with its
// error description.
bool VZADatabase::performTransaction(const std::function<bool()>& block) {
    if (!sqliteStore_) return false;
    fnd::Error error;
    if (sqliteStore_->performTransaction(&error, block)) return true;
    VZADatabaseMonitor()->logWithLevel(1, 12056, "Transaction failed. " + error.localizedDescription());
    return false;
}

// --- Generic rows

std::optional<std::vector<VZASqlRow>> VZADatabase::allDataTypes(const std::string& table, int64_t tableLimit,
                                                                fnd::Error* error,
                                                                const VZADataTypeBlock& block) {
    // Rows come in rowid order, at most tableLimit of them; a row the block rejects is dropped,
    // yet the list of the remaining rows is still returned.
    if (!block) {
        VZASetError(error, 1, "Received nil block to get all data types");
        return std::nullopt;
    }
    if (!sqliteStore_) {
        VZASetError(error, 2, "Database not open");
        return std::nullopt;
    }
    // The table name is joined into the SQL text, not bound as a value.
    auto rows = sqliteStore_->recordsForQuery(
        "SELECT rowid, * FROM " + table + " ORDER BY rowid LIMIT " + std::to_string(tableLimit), {}, error);
    if (!rows) return std::nullopt;
    std::vector<VZASqlRow> out;
    for (auto& row : *rows) {
        if (block(row, error)) out.push_back(std::move(row));
    }
    return out;
}

// Only value is bound; table and column are joined into the SQL text. No matching row gives an
// empty list, not a failure.
std::optional<std::vector<VZASqlRow>> VZADatabase::dataTypes(const std::string& table,
                                                             const std::string& column,
                                                             const VZASqlValue& value, fnd::Error* error,
                                                             const VZADataTypeBlock& block) {
    if (table.empty()) {
        VZASetError(error, 1, "Received empty table name to create data type from table");
        return std::nullopt;
    }
    if (column.empty()) {
        VZASetError(error, 1, "Received empty column name to create data type from table");
        return std::nullopt;
    }
    if (!block) {
        VZASetError(error, 2, "Received nil block to create data type from table");
        return std::nullopt;
    }
    if (!sqliteStore_) {
        VZASetError(error, 2, "Database not open");
        return std::nullopt;
    }
    auto rows = sqliteStore_->recordsForQuery("SELECT rowid, * FROM " + table + " WHERE " + column + " = ?",
                                              {value}, error);
    if (!rows) return std::nullopt;
    std::vector<VZASqlRow> out;
    for (auto& row : *rows) {
        if (block(row, error)) out.push_back(std::move(row));
    }
    // Fails only when rows were found but the block rejected every one of them.
    if (!rows->empty() && out.empty()) {
        VZASetError(error, 2, "Failed to initialize data types from dictionaries");
        return std::nullopt;
    }
    return out;
}

// Writes without the row-count limit that upsertDataType applies.
bool VZADatabase::insertDataType(const VZASqlRecord& record, const std::string& table, fnd::Error* error) {
    if (table.empty()) return VZAEnsureTrue(false, error, 1, "Received empty table name for inserting");
    if (record.empty()) return VZAEnsureTrue(false, error, 2, "Failed to insert empty record");
    if (!sqliteStore_) return VZAEnsureTrue(false, error, 2, "Database not open");
    return sqliteStore_->upsertRecord(record, table, error);
}

// The limit only blocks new rows. With a limit of 1000 and 1000 rows present, a record whose key
// already exists still replaces its row, but a new key fails as "Table is full".
bool VZADatabase::upsertDataType(const VZASqlRecord& record, const std::string& table,
                                 const std::string& column, const VZASqlValue& value, int64_t tableLimit,
                                 fnd::Error* error) {
    if (record.empty()) return VZAEnsureTrue(false, error, 1, "Received empty data type to upsert");
    if (table.empty()) return VZAEnsureTrue(false, error, 1, "Received empty table name for checking upsert");
    if (!sqliteStore_) return VZAEnsureTrue(false, error, 2, "Database not open");
    auto existing = sqliteStore_->rowCountForTable(table, column, value, error);
    if (!existing) return false;
    auto all = sqliteStore_->rowCountForTable(table, error);
    if (!all) return false;
    if (*existing == 0 && *all >= tableLimit) {
        return VZAEnsureTrue(false, error, 2, "Failed to insert data type. Table is full");
    }
    return sqliteStore_->upsertRecord(record, table, error);
}

// Fails with code 2 when no row has the given column value, so it never inserts.
bool VZADatabase::updateDataType(const VZASqlRecord& record, const std::string& table,
                                 const std::string& column, const VZASqlValue& value, fnd::Error* error) {
    if (record.empty()) return VZAEnsureTrue(false, error, 1, "Received empty data type to update");
    if (table.empty()) return VZAEnsureTrue(false, error, 1, "Received empty table name for updating");
    if (!sqliteStore_) return VZAEnsureTrue(false, error, 2, "Database not open");
    auto existing = sqliteStore_->rowCountForTable(table, column, value, error);
    if (!existing) return false;
    if (*existing == 0) return VZAEnsureTrue(false, error, 2, "Failed to update record. Item doesn't exist");
    return sqliteStore_->updateRecord(record, table, column, value, error);
}

// --- App metadata

std::optional<VZAAppMetadata> VZADatabase::queryAppMetadata(fnd::Error* error) {
    // Returns the first accepted row 1. A missing start timestamp counts as 0.
    std::optional<VZAAppMetadata> metadata;
    auto rows =
        dataTypes("app_metadata", "rowid", int64_t(1), error, [&](const VZASqlRow& row, fnd::Error* e) {
            auto* index = VZASqlColumn(row, "last_bundle_index");
            auto* end = VZASqlColumn(row, "last_bundle_end_timestamp");
            auto* start = VZASqlColumn(row, "last_bundle_start_timestamp");
            if (!index || !end) return VZAEnsureTrue(false, e, 2, "Invalid app metadata row");
            auto made = VZAAppMetadata::make(static_cast<int32_t>(VZASqlInt64(*index).value_or(0)),
                                             start ? VZASqlDouble(*start).value_or(0) : 0,
                                             VZASqlDouble(*end).value_or(0));
            if (!made) return VZAEnsureTrue(false, e, 2, "Invalid app metadata row");
            // Only the first accepted row is kept, even if the block is called again.
            if (!metadata) metadata = *made;
            return true;
        });
    if (!rows) return std::nullopt;
    return metadata;
}

// Writes row 1, which initializeAppMetadata created; this fails if that row is gone.
bool VZADatabase::updateAppMetadata(const VZAAppMetadata& metadata, fnd::Error* error) {
    return updateDataType({{"last_bundle_index", int64_t(metadata.lastBundleIndex())},
                           {"last_bundle_start_timestamp", metadata.lastBundleStartTimestamp()},
                           {"last_bundle_end_timestamp", metadata.lastBundleEndTimestamp()}},
                          "app_metadata", "rowid", int64_t(1), error);
}

// --- Raw-event metadata

bool VZADatabase::insertIfNotExistsRawEventMetadata(const VZAPBMeasurementBundle& metadata,
                                                    fnd::Error* error) {
    auto bytes = metadata.protoBuffer();
    if (!bytes) {
        return VZAEnsureTrue(
            false, error, 3,
            "Received empty measurement bundle metadata for getting dictionary representation");
    }
    // The key is computed from the serialized bundle bytes, so an identical bundle maps to the
    // same row.
    int64_t fingerprint = VZA64LSBMD5(*bytes);
    fnd::Error readError;
    // An existing row means nothing is written. A failed read is not reported here; it falls
    // through to the upsert.
    if (queryRawEventsMetadata(fingerprint, &readError)) return true;
    return upsertDataType({{"metadata_fingerprint", fingerprint}, {"metadata", *bytes}},
                          "raw_events_metadata", "metadata_fingerprint", fingerprint,
                          kVZADatabaseRawEventsMetadataLimit, error);
}

// Null both when no row has the fingerprint and when the stored blob is empty or does not parse;
// the error tells the two apart.
std::unique_ptr<VZAPBMeasurementBundle> VZADatabase::queryRawEventsMetadata(int64_t fingerprint,
                                                                            fnd::Error* error) {
    std::unique_ptr<VZAPBMeasurementBundle> bundle;
    auto rows =
        dataTypes("raw_events_metadata", "metadata_fingerprint", fingerprint, error,
                  [&](const VZASqlRow& row, fnd::Error* e) {
                      auto* value = VZASqlColumn(row, "metadata");
                      auto* bytes = value ? VZASqlBlob(*value) : nullptr;
                      if (!bytes || bytes->empty()) {
                          return VZAEnsureTrue(false, e, 3,
                                               "Event metadata should not be empty for getting measurement "
                                               "bundle");
                      }
                      auto decoded = VZAPBMeasurementBundle::withBuffer(std::span<const uint8_t>(*bytes));
                      if (!decoded) return VZAEnsureTrue(false, e, 3, "Failed to parse event metadata");
                      if (!bundle) bundle = std::move(decoded);
                      return true;
                  });
    if (!rows) return nullptr;
    return bundle;
}

bool VZADatabase::deleteRawEventMetadata(int64_t fingerprint, fnd::Error* error) {
    if (!sqliteStore_) return VZAEnsureTrue(false, error, 2, "Database not open");
    return sqliteStore_
        ->deleteRecords("raw_events_metadata", "metadata_fingerprint == ?", {fingerprint}, error)
        .has_value();
}

// Removes each metadata row that no raw event references any longer.
bool VZADatabase::deleteUnusedRawEventsMetadata(fnd::Error* error) {
    if (!sqliteStore_) return VZAEnsureTrue(false, error, 2, "Database not open");
    return sqliteStore_
        ->deleteRecords("raw_events_metadata",
                        "metadata_fingerprint NOT IN (SELECT DISTINCT metadata_fingerprint FROM raw_events)",
                        {}, error)
        .has_value();
}

// --- Raw events

bool VZADatabase::insertRawEvent(const VZAEvent& event, int64_t metadataFingerprint, bool isRealtime,
                                 fnd::Error* error) {
    auto proto = event.protoEvent();
    if (!proto) return VZAEnsureTrue(false, error, 1, "Received empty event for inserting in the database");
    // The name is cleared from the stored blob because the name column holds it;
    // rawEventDataFromRow reads it back from that column.
    NanoClearField(proto.get(), VZAPBSlot::Event::kName);
    auto bytes = proto->protoBuffer();
    if (!bytes)
        return VZAEnsureTrue(false, error, 3,
                             "Received empty raw event data for getting dictionary representation");
    return insertDataType({{"name", event.name()},
                           {"timestamp", event.timestamp()},
                           {"metadata_fingerprint", metadataFingerprint},
                           {"data", *bytes},
                           {"is_realtime", int64_t(isRealtime ? 1 : 0)}},
                          "raw_events", error);
}

// Any nonzero number counts as true; a result that is not an integer counts as false.
std::optional<bool> VZADatabase::booleanQuery(const std::string& query, const VZASqlValues& values,
                                              fnd::Error* error) {
    if (!sqliteStore_) {
        VZASetError(error, 2, "Database not open");
        return std::nullopt;
    }
    auto number = sqliteStore_->numberForQuery(query, values, error);
    if (!number) return std::nullopt;
    return VZASqlInt64(*number).value_or(0) != 0;
}

std::optional<bool> VZADatabase::isRawEventsTableEmpty(fnd::Error* error) {
    return booleanQuery("SELECT NOT EXISTS (SELECT 1 FROM raw_events LIMIT 1)", {}, error);
}

std::optional<bool> VZADatabase::containsRealtimeRawEvents(fnd::Error* error) {
    return booleanQuery("SELECT EXISTS (SELECT 1 FROM raw_events WHERE is_realtime = 1 LIMIT 1)", {}, error);
}

std::optional<bool> VZADatabase::containsRawEvent(int64_t metadataFingerprint, fnd::Error* error) {
    return booleanQuery("SELECT EXISTS (SELECT 1 FROM raw_events WHERE metadata_fingerprint = ? LIMIT 1)",
                        {metadataFingerprint}, error);
}

// nullopt when the query fails or its result is not a number.
std::optional<double> VZADatabase::queryLatestRawEventTime(fnd::Error* error) {
    if (!sqliteStore_) return VZAEnsureTrue(false, error, 2, "Database not open"), std::nullopt;
    auto number = sqliteStore_->numberForQuery("SELECT MAX(timestamp) FROM raw_events", {}, error);
    return number ? VZASqlDouble(*number) : std::nullopt;
}

std::optional<int64_t> VZADatabase::nextMetadataFingerprintToProcess(fnd::Error* error) {
    if (!sqliteStore_) return VZAEnsureTrue(false, error, 2, "Database not open"), std::nullopt;
    // SQLite fills a bare column next to MIN() from the row that holds the minimum, so this is the
    // fingerprint of the oldest raw event.
    auto rows =
        sqliteStore_->recordsForQuery("SELECT metadata_fingerprint, MIN(rowid) FROM raw_events", {}, error);
    if (!rows) return std::nullopt;
    // The aggregate always yields one row when it succeeds, so any other count is treated as an
    // error.
    if (rows->size() != 1) {
        VZASetError(error, 2, "Only one event metadata should be processed");
        return std::nullopt;
    }
    auto* value = VZASqlColumn(rows->front(), "metadata_fingerprint");
    return value ? VZASqlInt64(*value) : std::nullopt;
}

// Oldest first, at most kVZADatabaseMaxRawEventsPerFingerprint rows, with the filter passed
// through to the query.
std::optional<std::vector<std::shared_ptr<const VZARawEventData>>> VZADatabase::rawEvents(
    int64_t metadataFingerprint, fnd::Error* error, const VZASqlRowFilter& filter) {
    if (!sqliteStore_) return VZAEnsureTrue(false, error, 2, "Database not open"), std::nullopt;
    auto rows = sqliteStore_->recordsForQuery(
        "SELECT rowid, * FROM raw_events WHERE metadata_fingerprint = ? ORDER BY rowid ASC LIMIT ?",
        {metadataFingerprint, kVZADatabaseMaxRawEventsPerFingerprint}, error, filter);
    if (!rows) return std::nullopt;
    std::vector<std::shared_ptr<const VZARawEventData>> events;
    for (const auto& row : *rows) {
        // Rows that fail to convert are skipped; the error keeps the last failure.
        if (auto event = rawEventDataFromRow(row, error)) events.push_back(std::move(event));
    }
    // Fails only when every fetched row failed to convert.
    if (!rows->empty() && events.empty()) return std::nullopt;
    return events;
}

std::shared_ptr<const VZARawEventData> VZADatabase::rawEventDataFromRow(const VZASqlRow& row,
                                                                        fnd::Error* error) {
    // A column that holds something other than a number (a damaged or tampered file: an
    // INTEGER column keeps text it cannot convert) counts as missing.
    auto* rowIDColumn = VZASqlColumn(row, "rowid");
    // The row ID must be present and numeric, since the returned event data carries it.
    const auto rowID = rowIDColumn ? VZASqlInt64(*rowIDColumn) : std::nullopt;
    if (!rowID)
        return VZAEnsureTrue(false, error, 1, "Unable to find row ID in the database dictionary"), nullptr;
    auto* data = VZASqlColumn(row, "data");
    if (!data || !VZASqlBlob(*data)) {
        return VZAEnsureTrue(false, error, 1, "Unable to find event data in the database dictionary"),
               nullptr;
    }
    auto* fingerprintColumn = VZASqlColumn(row, "metadata_fingerprint");
    const auto fingerprint = fingerprintColumn ? VZASqlInt64(*fingerprintColumn) : std::nullopt;
    if (!fingerprint) {
        return VZAEnsureTrue(false, error, 1, "Unable to find event metadata in the database dictionary"),
               nullptr;
    }
    auto proto = VZAPBEvent::withBuffer(std::span<const uint8_t>(*VZASqlBlob(*data)));
    if (!proto) return VZAEnsureTrue(false, error, 3, "Failed to parse event from data"), nullptr;
    std::string origin;
    VZAParameters parameters;
    // The "_o" parameter holds the event's origin and is lifted out rather than kept among the
    // parameters; any other parameter that fails to convert fails the whole row.
    for (const auto& param : NanoGetMessageArray<VZAPBEventParam>(proto.get(), VZAPBSlot::Event::kParams)) {
        auto name = NanoGetString(param.get(), VZAPBSlot::EventParam::kName).value_or("");
        if (name == "_o") {
            auto value = VZAEventParamConverter::scalarFromEventParam(*param);
            if (!value || !value->isString()) {
                VZASetError(error, 2,
                            "Cannot create an event from database. Origin parameter is not a string");
                return nullptr;
            }
            origin = value->stringValue();
            continue;
        }
        auto value = VZAEventParamConverter::valueFromEventParam(*param);
        if (!value) return VZAEnsureTrue(false, error, 2, "Failed to parse event params from data"), nullptr;
        parameters.set(name, *value);
    }
    // An event without an origin is rejected even if it has no other problem.
    if (origin.empty()) {
        return VZAEnsureTrue(false, error, 2,
                             "Cannot create an event from database. Missing origin parameter"),
               nullptr;
    }
    auto* nameValue = VZASqlColumn(row, "name");
    auto* timestamp = VZASqlColumn(row, "timestamp");
    // A missing or non-text name column gives an empty name.
    std::string name = nameValue && VZASqlText(*nameValue) ? *VZASqlText(*nameValue) : "";
    // Stored in milliseconds; 1500 becomes 1.5 seconds.
    double previous = double(NanoGetInt64(proto.get(), VZAPBSlot::Event::kPreviousTimestampMillis)) / 1000.0;
    auto event = VZAEvent::make(origin, false, name, timestamp ? VZASqlDouble(*timestamp).value_or(0) : 0,
                                previous, parameters);
    std::shared_ptr<const VZARawEventData> raw;
    if (event) {
        raw =
            VZARawEventData::make(std::make_shared<const VZAEvent>(std::move(*event)), *rowID, *fingerprint);
    }
    if (!raw) VZASetError(error, 2, "Failed to initialize raw event data from dictionary");
    return raw;
}

bool VZADatabase::deleteRawEvents(int64_t maxRowID, int64_t metadataFingerprint, fnd::Error* error) {
    if (!sqliteStore_) return VZAEnsureTrue(false, error, 2, "Database not open");
    // A bundle holds one fingerprint's events: rows of other fingerprints below its last
    // row ID were not bundled and must stay.
    return sqliteStore_
        ->deleteRecords("raw_events", "rowid <= ? AND metadata_fingerprint = ?",
                        {maxRowID, metadataFingerprint}, error)
        .has_value();
}

std::optional<int64_t> VZADatabase::deleteRawEventsOverAbsoluteLimit(fnd::Error* error) {
    if (!sqliteStore_) return VZAEnsureTrue(false, error, 2, "Database not open"), std::nullopt;
    // Keeps one below the setting, and never below 0; with maxEventsStored 1000 it keeps 999.
    int64_t keep = std::max<int64_t>(int64_t(VZAMeasurementSettings::running()->maxEventsStored()) - 1, 0);
    // Row IDs only grow, so the span of row IDs bounds the count: below the limit (the
    // usual case) nothing needs the scan the offset costs.
    auto span = sqliteStore_->numberForQuery(
        "SELECT (SELECT MAX(rowid) FROM raw_events) - (SELECT MIN(rowid) FROM raw_events) + 1", {}, error);
    // If the span query fails and the error reports a code, the call fails; with no error to read,
    // it counts as nothing deleted.
    if (!span && error && error->code() != 0) return std::nullopt;
    // Example: rowids 5 to 1003 give a span of 999, which does not exceed 999, so nothing is
    // deleted and 0 is returned.
    if (!span || VZASqlInt64(*span).value_or(0) <= keep) return 0;
    // Newest first, LIMIT -1 OFFSET keep selects every row after the newest keep rows; the result
    // is the number of rows deleted.
    return sqliteStore_->deleteRecords(
        "raw_events", "rowid IN (SELECT rowid FROM raw_events ORDER BY rowid DESC LIMIT -1 OFFSET ?)", {keep},
        error);
}

bool VZADatabase::deleteStaleRawEventsData(double maxAge, fnd::Error* error) {
    // A negative age fails with code 1 and deletes nothing.
    if (maxAge < 0)
        return VZAEnsureTrue(false, error, 1, "Cannot delete stale raw events given negative time period");
    if (!sqliteStore_) return VZAEnsureTrue(false, error, 2, "Database not open");
    // abs() also deletes events dated more than maxAge ahead of now, not only old ones.
    auto deleted = sqliteStore_->deleteRecords(
        "raw_events", "abs(timestamp - cast(? as REAL)) > cast(? as REAL)", {now(), maxAge}, error);
    if (!deleted) return false;
    // Orphaned metadata is cleared only when some event was actually deleted.
    if (*deleted > 0) return deleteUnusedRawEventsMetadata(error);
    return true;
}

// --- Bundle queue

bool VZADatabase::insertBundle(const VZAPBMeasurementBundle& bundle, bool isRealtime, fnd::Error* error) {
    auto bytes = bundle.protoBuffer();
    if (!bytes || bytes->empty()) return VZAEnsureTrue(false, error, 1, "Failed to insert nil bundle");
    auto appID = NanoGetString(&bundle, VZAPBSlot::MeasurementBundle::kAppId);
    if (!appID || appID->empty())
        return VZAEnsureTrue(false, error, 1, "Failed to insert bundle without App ID");
    int64_t endMillis = NanoGetInt64(&bundle, VZAPBSlot::MeasurementBundle::kEndTimestampMillis);
    if (endMillis <= 0)
        return VZAEnsureTrue(false, error, 1, "Failed to insert bundle without valid timestamp");
    // Stale data is purged before every insert. nullopt means the purge failed; 0 (no purge was
    // due) and 1 (purged) both let the insert go on.
    if (!maybeDeleteStaleData(error)) return false;
    double end = double(endMillis) / 1000.0;
    // A bundle outside the max queue time is only logged; it is still stored.
    if (std::fabs(now() - end) > VZAMeasurementSettings::running()->maxQueueTime()) {
        VZADatabaseMonitor()->logWithLevel(4, 12016, "Storing bundle outside of the max uploading time span");
    }
    fnd::Error gzipError;
    auto compressed = vdu_dataByGzippingData(*bytes, &gzipError);
    if (!compressed || compressed->empty())
        return VZAEnsureTrue(false, error, 2, "Failed to compress bundle");
    VZADatabaseMonitor()->logWithLevel(7, 12018, "Saving bundle. size (bytes)",
                                       VZALogContext(std::to_string(compressed->size())));
    // The stored blob is compressed; the retry count is copied into its own column so it can be
    // raised without rewriting the blob.
    VZASqlRecord record{
        {"bundle_end_timestamp", end},
        {"data", *compressed},
        {"is_realtime", int64_t(isRealtime ? 1 : 0)},
        {"retry_count", int64_t(NanoGetInt32(&bundle, VZAPBSlot::MeasurementBundle::kRetryCount))}};
    if (!sqliteStore_) return VZAEnsureTrue(false, error, 2, "Database not open");
    return sqliteStore_->upsertRecord(record, "queue", error);
}

// Rows that are empty, fail to inflate or fail to parse are skipped with the error set; the call
// itself still returns the bundles that decoded.
std::optional<std::vector<VZAQueuedBundle>> VZADatabase::bundlesFromRows(const std::vector<VZASqlRow>& rows,
                                                                         fnd::Error* error) {
    std::vector<VZAQueuedBundle> out;
    for (const auto& row : rows) {
        auto* data = VZASqlColumn(row, "data");
        auto* rowID = VZASqlColumn(row, "rowid");
        if (!data || !VZASqlBlob(*data) || VZASqlBlob(*data)->empty() || !rowID) {
            VZASetError(error, 3, "Cannot decompress an empty bundle data");
            continue;
        }
        fnd::Error inflateError;
        auto inflated = vdu_dataByInflatingGzippedData(*VZASqlBlob(*data), &inflateError);
        if (!inflated || inflated->empty()) {
            VZASetError(error, 2, inflateError.localizedDescription());
            continue;
        }
        auto bundle = VZAPBMeasurementBundle::withBuffer(std::span<const uint8_t>(*inflated));
        if (!bundle) {
            VZASetError(error, 2, "Unable to parse bundle from decompressed data");
            continue;
        }
        auto* retry = VZASqlColumn(row, "retry_count");
        // A positive retry_count column replaces the count inside the bundle, clamped to the int32
        // maximum.
        if (retry && VZASqlInt64(*retry).value_or(0) > 0) {
            NanoSetInt32(bundle.get(), VZAPBSlot::MeasurementBundle::kRetryCount,
                         static_cast<int32_t>(std::min<int64_t>(*VZASqlInt64(*retry), kVZADatabaseInt32Max)));
        }
        out.emplace_back(std::move(bundle), *VZASqlInt64(*rowID));
    }
    return out;
}

std::optional<std::vector<VZAQueuedBundle>> VZADatabase::queryBundles(int64_t countLimit, int64_t sizeLimit,
                                                                      fnd::Error* error) {
    if (!sqliteStore_) return VZAEnsureTrue(false, error, 2, "Database not open"), std::nullopt;
    // Oldest end timestamp first, at most countLimit rows.
    auto rows = sqliteStore_->recordsForQuery(
        "SELECT rowid, data, retry_count FROM queue ORDER BY bundle_end_timestamp ASC LIMIT ?", {countLimit},
        error);
    if (!rows) return std::nullopt;
    // bundlesFromRows never returns nullopt, so the dereference below always has a list.
    auto bundles = bundlesFromRows(*rows, error);
    std::vector<VZAQueuedBundle> taken;
    int64_t total = 0;
    for (auto& pair : *bundles) {
        // The size that counts is the inflated one: what the upload will carry.
        auto bytes = pair.first->protoBuffer();
        int64_t size = bytes ? int64_t(bytes->size()) : 0;
        // The first bundle is always taken, even when it alone exceeds sizeLimit. With sizeLimit
        // 100 and sizes 60 then 50, only the first is taken, since 110 > 100.
        if (!taken.empty() && total + size > sizeLimit) break;
        total += size;
        taken.push_back(std::move(pair));
        // Only reachable when the first bundle already exceeded the limit; stops there.
        if (total > sizeLimit) break;
    }
    return taken;
}

// No ORDER BY, so the bundles come in whatever order SQLite returns them.
std::optional<std::vector<VZAQueuedBundle>> VZADatabase::queryBundles(const std::vector<int64_t>& rowIDs,
                                                                      fnd::Error* error) {
    auto condition = VZADatabaseRowIDCondition(rowIDs, error);
    if (!condition) return std::nullopt;
    if (!sqliteStore_) return VZAEnsureTrue(false, error, 2, "Database not open"), std::nullopt;
    auto rows = sqliteStore_->recordsForQuery(
        "SELECT rowid, data, retry_count FROM queue WHERE " + condition->first, condition->second, error);
    if (!rows) return std::nullopt;
    return bundlesFromRows(*rows, error);
}

bool VZADatabase::deleteBundles(const std::vector<int64_t>& rowIDs, fnd::Error* error) {
    auto condition = VZADatabaseRowIDCondition(rowIDs, error);
    if (!condition) return false;
    if (!sqliteStore_) return VZAEnsureTrue(false, error, 2, "Database not open");
    return sqliteStore_->deleteRecords("queue", condition->first, condition->second, error).has_value();
}

bool VZADatabase::incrementRetryCounterForBundles(const std::vector<int64_t>& rowIDs, fnd::Error* error) {
    if (rowIDs.empty()) return VZAEnsureTrue(false, error, 1, "Failed to increment retry counter");
    auto condition = VZADatabaseRowIDCondition(rowIDs, error);
    if (!condition) return false;
    if (!sqliteStore_) return VZAEnsureTrue(false, error, 2, "Database not open");
    fnd::Error capError;
    // Only logs when some row has reached the cap; the update below still runs.
    auto capped = booleanQuery("SELECT EXISTS (SELECT 1 FROM queue WHERE retry_count = ? LIMIT 1)",
                               {kVZADatabaseInt32Max}, &capError);
    if (capped && *capped) {
        VZADatabaseMonitor()->logWithLevel(
            1, 12054, "The number of upload retries exceeds the limit. Will remain unchanged.");
    }
    auto values = condition->second;
    values.push_back(kVZADatabaseInt32Max);
    // Rows already at the int32 maximum are excluded, so a count at 2147483647 stays there.
    return sqliteStore_->increaseColumn("retry_count", 1, "queue", condition->first + " AND retry_count < ?",
                                        values, error);
}

std::optional<bool> VZADatabase::isQueuedBundleTableEmpty(fnd::Error* error) {
    return booleanQuery("SELECT NOT EXISTS (SELECT 1 FROM queue LIMIT 1)", {}, error);
}

// True when the queue has bundles, or else when raw events are waiting to be bundled; a failed
// check is logged and treated as no data.
bool VZADatabase::hasDataToUpload() {
    const auto& monitor = VZADatabaseMonitor();
    fnd::Error error;
    auto queueEmpty = isQueuedBundleTableEmpty(&error);
    if (!queueEmpty) {
        monitor->logWithLevel(1, 23117, "Failed to check if queue table is empty. Error", error);
        return false;
    }
    if (!*queueEmpty) return true;
    auto rawEmpty = isRawEventsTableEmpty(&error);
    if (!rawEmpty) {
        monitor->logWithLevel(1, 23118, "Failed to check if raw events table is empty. Error", error);
        return false;
    }
    return !*rawEmpty;
}

std::optional<bool> VZADatabase::containsRealtimeBundles(fnd::Error* error) {
    return booleanQuery("SELECT EXISTS (SELECT 1 FROM queue WHERE is_realtime = 1 LIMIT 1)", {}, error);
}

std::optional<double> VZADatabase::queryLatestBundleTime(fnd::Error* error) {
    if (!sqliteStore_) return VZAEnsureTrue(false, error, 2, "Database not open"), std::nullopt;
    auto number = sqliteStore_->numberForQuery("SELECT MAX(bundle_end_timestamp) FROM queue", {}, error);
    return number ? VZASqlDouble(*number) : std::nullopt;
}

// Runs at most once per databaseDeleteStaleBundlesInterval. abs() lets a clock set back far enough
// also trigger it.
std::optional<int> VZADatabase::maybeDeleteStaleData(fnd::Error* error) {
    auto config = VZAMeasurementSettings::running();
    double current = now();
    // Without a persisted config the last run counts as 0, so any current time more than the
    // interval past 0 triggers the purge again.
    double last = persistedConfig_ ? persistedConfig_->lastDeleteStaleBundlesTimestamp() : 0;
    if (std::fabs(current - last) <= config->databaseDeleteStaleBundlesInterval()) return 0;
    double maxAge = config->maxQueueTime();
    // Raw events go first, then bundles. Either failure returns nullopt and leaves the stored
    // timestamp as it was, so the next call tries again.
    if (!deleteStaleRawEventsData(maxAge, error) || !deleteStaleBundles(maxAge, error)) return std::nullopt;
    if (persistedConfig_) persistedConfig_->setLastDeleteStaleBundlesTimestamp(current);
    return 1;
}

bool VZADatabase::deleteStaleBundles(double maxAge, fnd::Error* error) {
    // A negative age fails with code 1 and deletes nothing.
    if (maxAge < 0)
        return VZAEnsureTrue(false, error, 1, "Cannot delete stale bundles after negative time period");
    if (!sqliteStore_) return VZAEnsureTrue(false, error, 2, "Database not open");
    return sqliteStore_
        ->deleteRecords("queue", "abs(bundle_end_timestamp - cast(? as REAL)) > cast(? as REAL)",
                        {now(), maxAge}, error)
        .has_value();
}
