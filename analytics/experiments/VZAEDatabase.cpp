/*
 * Keeps experiment snapshots in three SQLite tables (pending, activated and launched), each keyed
 * by SDK name and holding an encoded snapshot with its timestamp and an optional manual flag.
 * initWithPath opens the file and ensures the tables, deleting the file when they cannot be
 * ensured; reset deletes the file and reopens the same path. Fetched snapshots enter pending
 * through upsertPendingExperimentSnapshots. activateSnapshot splits one snapshot into its launched
 * part (experiment ID 0) and the rest, writes each part to its table and removes the pending row.
 * activatePendingSnapshotsAutomatically applies that to each pending row not flagged manual.
 */
#include "analytics/experiments/VZAEDatabase.h"

#include "analytics/experiments/VZAEManager.h"
#include "analytics/messages/NanoAccessors.h"
#include "analytics/model/VZAFileUtil.h"
#include "analytics/model/VZAMeasurementError.h"
#include "analytics/store/VZASqliteTableSchema.h"
#include "platform/dispatch/Clock.h"

namespace {

const VZASqlColumnInfo& VZAEDatabaseColumns() {
    // Built once on first use and never destroyed, so the column set stays valid during static
    // teardown; all three tables share it.
    static const VZASqlColumnInfo& columns = *new VZASqlColumnInfo{{"sdk_name", "TEXT NOT NULL PRIMARY KEY"},
                                             {"snapshotProto", "BLOB NOT NULL"},
                                             {"timestamp", "REAL NOT NULL"},
                                             {"manually_activated", "INTEGER"}};
    return columns;
}

}  // namespace

// Requires a blob in snapshotProto that decodes first as a message and then as a snapshot; any
// failure gives nullopt. Timestamp and manual flag are applied only when present with the right
// type, so a NULL flag leaves the snapshot's default.
std::optional<VZAESnapshot> VZAESnapshotFromRow(const VZASqlRow& row) {
    const VZASqlValue* proto = VZASqlColumn(row, "snapshotProto");
    const fnd::Data* bytes = proto ? VZASqlBlob(*proto) : nullptr;
    if (!bytes) return std::nullopt;
    auto message = VZAPBSnapshot::withBuffer(bytes);
    if (!message) return std::nullopt;
    auto snapshot = VZAESnapshot::withProtobuf(*message);
    if (!snapshot) return std::nullopt;
    if (const VZASqlValue* timestamp = VZASqlColumn(row, "timestamp"))
        if (auto value = VZASqlDouble(*timestamp)) snapshot->setTimestamp(*value);
    if (const VZASqlValue* manual = VZASqlColumn(row, "manually_activated"))
        if (auto value = VZASqlInt64(*manual)) snapshot->setManuallyActivated(*value != 0);
    return snapshot;
}

std::unique_ptr<VZAEDatabase> VZAEDatabase::initWithPath(const std::string& path) {
    if (path.empty()) {
        VZAEManager::monitor().logWithLevel(1, 810000, "Cannot initialize the database with invalid path");
        return nullptr;
    }
    std::unique_ptr<VZAEDatabase> database(new VZAEDatabase());
    // On failure the partly built object is dropped and null is returned.
    if (!database->initializeDatabaseResources("Init", path)) return nullptr;
    return database;
}

bool VZAEDatabase::initializeDatabaseResources(const std::string& context, const std::string& databasePath) {
    // The path is recorded before opening, so a later reset can retry the same file even when this
    // open fails.
    databasePath_ = databasePath;
    fnd::Error error;
    sqliteStore_ = VZASqliteStore::create(databasePath, &error);
    if (!sqliteStore_) {
        VZAEManager::monitor().logWithLevel(1, 810001, "Failed to open database (" + context + ")", error);
        return false;
    }
    if (!ensureAllTables()) {
        VZAEManager::monitor().logWithLevel(
            1, 810002, "Failed to create or validate required database tables (" + context + ")");
        // The store is closed before the file is removed, so the next open starts from a new file
        // instead of the invalid one. A failed removal is logged at level 4, and the call still
        // returns false.
        sqliteStore_.reset();
        fnd::Error removeError;
        if (!VZARemoveFile(databasePath, &removeError))
            VZAEManager::monitor().logWithLevel(
                4, 810003,
                "Failed to delete old database file after failed validation. Error (" + context + ")",
                removeError);
        return false;
    }
    return true;
}

bool VZAEDatabase::ensureAllTables() {
    if (!sqliteStore_) return false;
    // Stops at the first table that cannot be ensured, leaving later tables unchecked.
    for (const char* table : {kPendingTable, kActivatedTable, kLaunchedTable}) {
        fnd::Error error;
        if (!VZASqliteTableSchema(*sqliteStore_).ensureTable(table, VZAEDatabaseColumns(), {}, {}, &error)) {
            VZAEManager::monitor().logWithLevel(1, 810004, "Failed to ensure table. Table, error",
                                                std::string(table), error);
            return false;
        }
    }
    return true;
}

void VZAEDatabase::reset() {
    // The path is copied first, so the reopen targets the same file after the store is torn down.
    const std::string path = databasePath_;
    // A failed close-and-delete is only logged; the store is still dropped and a fresh open
    // attempted. If that open fails, the object stays closed.
    if (sqliteStore_ && !sqliteStore_->closeAndDeleteDatabase())
        VZAEManager::monitor().logWithLevel(4, 810005, "Failed to delete database data");
    sqliteStore_.reset();
    if (!initializeDatabaseResources("Reset", path))
        VZAEManager::monitor().logWithLevel(1, 810006, "Cannot re-initialize the database");
}

bool VZAEDatabase::performTransaction(const std::function<bool()>& block) {
    fnd::Error error;
    bool ok = false;
    // With no store the block never runs, and error code 2 is logged under the same 810007 code.
    if (sqliteStore_)
        ok = sqliteStore_->performTransaction(&error, block);
    else
        error = VZAErrorWithCode(2, "Database is not open");
    if (!ok) {
        VZAEManager::monitor().logWithLevel(1, 810007, "Transaction failed. " + error.localizedDescription());
        return false;
    }
    return true;
}

std::optional<std::vector<VZASqlRow>> VZAEDatabase::allDataTypesFromTable(const std::string& table,
                                                                          long limit, fnd::Error* error) {
    if (!sqliteStore_) {
        VZASetError(error, 2, "Database is not open");
        return std::nullopt;
    }
    // Rows come in rowid order, capped at limit, with rowid included beside the table's own
    // columns.
    return sqliteStore_->recordsForQuery(
        "SELECT rowid, * FROM " + table + " ORDER BY rowid LIMIT " + std::to_string(limit), {}, error);
}

std::optional<std::vector<VZAESnapshot>> VZAEDatabase::fetchAllSnapshots(const std::string& table,
                                                                         fnd::Error* error) {
    // At most 100,000 rows are read per table.
    auto rows = allDataTypesFromTable(table, 100000, error);
    if (!rows) return std::nullopt;
    std::vector<VZAESnapshot> snapshots;
    for (const auto& row : *rows) {
        if (auto snapshot = VZAESnapshotFromRow(row)) {
            snapshots.push_back(std::move(*snapshot));
            continue;
        }
        // The SDK name is read raw from the row for the log, or logged as null when the column is
        // missing or not text.
        const VZASqlValue* name = VZASqlColumn(row, "sdk_name");
        const std::string* text = name ? VZASqlText(*name) : nullptr;
        VZAEManager::monitor().logWithLevel(2, 810008, "Skipped an undecodable snapshot row. Table, SDK name",
                                            table, text ? fnd::Value(*text) : fnd::Value());
    }
    return snapshots;
}

std::optional<std::vector<VZAESnapshot>> VZAEDatabase::fetchAllPendingSnapshots(fnd::Error* error) {
    return fetchAllSnapshots(kPendingTable, error);
}
std::optional<std::vector<VZAESnapshot>> VZAEDatabase::fetchAllActivatedSnapshots(fnd::Error* error) {
    return fetchAllSnapshots(kActivatedTable, error);
}
std::optional<std::vector<VZAESnapshot>> VZAEDatabase::fetchAllLaunchedSnapshots(fnd::Error* error) {
    return fetchAllSnapshots(kLaunchedTable, error);
}

bool VZAEDatabase::upsertSnapshot(const VZAPBSnapshot& snapshot, const std::string& table, double timestamp,
                                  std::optional<bool> manuallyActivated, fnd::Error* error) {
    if (!sqliteStore_) {
        VZASetError(error, 2, "Database is not open");
        return false;
    }
    auto bytes = snapshot.protoBuffer();
    // Both the encoded bytes and the SDK name are required, since the name is the row's primary
    // key.
    auto name = NanoGetString(&snapshot, VZAPBSlot::Snapshot::kSdkName);
    if (!bytes || !name) {
        VZASetError(error, 1, "Received an invalid snapshot");
        return false;
    }
    VZASqlRecord record = {
        {"sdk_name", *name}, {"timestamp", timestamp}, {"snapshotProto", std::move(*bytes)}};
    // Written as 1 or 0 when given; otherwise the column is left out of the record.
    if (manuallyActivated) record.emplace_back("manually_activated", int64_t(*manuallyActivated ? 1 : 0));
    return sqliteStore_->upsertRecord(record, table, error);
}

bool VZAEDatabase::upsertPendingExperimentSnapshots(const std::vector<VZAESnapshot>& snapshots,
                                                    fnd::Error* error) {
    // Stops at the first failed write; earlier snapshots stay written unless the caller wraps this
    // in performTransaction.
    for (const auto& snapshot : snapshots)
        if (!upsertSnapshot(snapshot.proto(), kPendingTable, snapshot.timestamp(),
                            snapshot.manuallyActivated(), error))
            return false;
    return true;
}

bool VZAEDatabase::activateSnapshot(const VZAESnapshot* snapshot, double timestamp, fnd::Error* error) {
    if (!snapshot) {
        VZASetError(error, 1, "Received nil pending snapshot");
        return false;
    }
    std::optional<VZAEExperiment> launched;
    std::vector<VZAEExperiment> others;
    // Example: experiments with IDs 0, 7 and 9 give a launched snapshot holding ID 0 and an
    // activated one holding 7 and 9. With more than one ID 0, the last is kept.
    for (auto& experiment : snapshot->experiments()) {
        if (experiment.experimentID() == 0)
            launched = std::move(experiment);
        else
            others.push_back(std::move(experiment));
    }
    // A part with no experiments writes nothing, so that table's existing row for the SDK stays as
    // it was.
    if (launched) {
        auto launchedSnapshot = VZAESnapshot::create(snapshot->SDKName(), {*launched});
        if (!launchedSnapshot ||
            !upsertSnapshot(launchedSnapshot->proto(), kLaunchedTable, timestamp, std::nullopt, error))
            return false;
    }
    if (!others.empty()) {
        auto activated = VZAESnapshot::create(snapshot->SDKName(), others);
        if (!activated ||
            !upsertSnapshot(activated->proto(), kActivatedTable, timestamp, std::nullopt, error))
            return false;
    }
    if (!sqliteStore_) {
        VZASetError(error, 2, "Database is not open");
        return false;
    }
    // Only pending rows no newer than timestamp are removed, so a pending snapshot stored later
    // for the same SDK survives. The pending row is removed even when the snapshot had no
    // experiments.
    return sqliteStore_
        ->deleteRecords(kPendingTable, "sdk_name = ? AND timestamp <= ?", {snapshot->SDKName(), timestamp},
                        error)
        .has_value();
}

bool VZAEDatabase::activatePendingSnapshotsAutomatically(fnd::Error* error) {
    if (!sqliteStore_) {
        VZASetError(error, 2, "Database is not open");
        return false;
    }
    // Rows flagged 1 are left for manual activation; the others are taken in rowid order.
    auto rows = sqliteStore_->recordsForQuery(
        "SELECT rowid,* FROM pending_snapshot_table WHERE NOT manually_activated = ? ORDER BY rowid",
        {int64_t(1)}, error);
    if (!rows) return false;
    for (const auto& row : *rows) {
        const VZASqlValue* nameValue = VZASqlColumn(row, "sdk_name");
        const std::string* name = nameValue ? VZASqlText(*nameValue) : nullptr;
        auto snapshot = VZAESnapshotFromRow(row);
        if (!snapshot) {
            // A damaged row would otherwise fail this step at every start, forever.
            VZAEManager::monitor().logWithLevel(2, 810009,
                                                "Deleted an undecodable pending snapshot row. SDK name",
                                                name ? fnd::Value(*name) : fnd::Value());
            // With a readable name, the SDK's pending row is removed by name; otherwise it is
            // removed by its rowid, or by NULL when even that is missing.
            if (name && !deleteExperimentsOfSDKName(*name, kPendingTable, error)) return false;
            if (!name &&
                !sqliteStore_->deleteRecords(
                    kPendingTable, "rowid = ?",
                    {VZASqlColumn(row, "rowid") ? *VZASqlColumn(row, "rowid") : VZASqlValue(VZASqlNull{})},
                    error))
                return false;
            continue;
        }
        // Activates with the row's stored timestamp, then removes the SDK's pending row by name
        // whatever its timestamp. Any failure stops the loop, leaving later rows pending.
        if (!activateSnapshot(&*snapshot, snapshot->timestamp(), error)) return false;
        if (!deleteExperimentsOfSDKName(snapshot->SDKName(), kPendingTable, error)) return false;
    }
    return true;
}

bool VZAEDatabase::deleteStaleActivatedSnapshots(fnd::Error* error) {
    if (!sqliteStore_) {
        VZASetError(error, 2, "Database is not open");
        return false;
    }
    // The cutoff is now minus kStaleInterval (259,200 seconds): at 1,000,000 seconds, rows stamped
    // 740,800 or earlier are deleted.
    return sqliteStore_
        ->deleteRecords(kActivatedTable, "timestamp <= ?",
                        {dispatch::Clock::date().unixSeconds() - kStaleInterval}, error)
        .has_value();
}

bool VZAEDatabase::deleteExperimentsOfSDKName(const std::string& SDKName, const std::string& table,
                                              fnd::Error* error) {
    if (!sqliteStore_) {
        VZASetError(error, 2, "Database is not open");
        return false;
    }
    // Removes the row whose sdk_name matches; there is at most one per table, since the name is
    // the primary key.
    return sqliteStore_->deleteRecord(table, "sdk_name", SDKName, error);
}

bool VZAEDatabase::deleteActivatedExperimentsOfSDKName(const std::string& SDKName, fnd::Error* error) {
    // Only this variant refuses an empty name; the pending and launched variants pass it on.
    if (SDKName.empty()) {
        VZASetError(error, 1, "Received empty SDK Name");
        return false;
    }
    return deleteExperimentsOfSDKName(SDKName, kActivatedTable, error);
}

bool VZAEDatabase::deletePendingExperimentsOfSDKName(const std::string& SDKName, fnd::Error* error) {
    return deleteExperimentsOfSDKName(SDKName, kPendingTable, error);
}

bool VZAEDatabase::deleteLaunchedExperimentSDKName(const std::string& SDKName, fnd::Error* error) {
    return deleteExperimentsOfSDKName(SDKName, kLaunchedTable, error);
}
