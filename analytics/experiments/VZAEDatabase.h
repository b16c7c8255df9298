#pragma once
// VZAEDatabase — the experiments client's own SQLite file: per SDK name, the fetched
// snapshot waiting for activation (pending), the snapshot in force (activated) and the
// snapshot of launched experiments (ID 0). Rows hold encoded Snapshot messages.
//
// What a caller may rely on:
// - Three tables of identical columns (sdk_name TEXT NOT NULL PRIMARY KEY, snapshotProto
//   BLOB NOT NULL, timestamp REAL NOT NULL, manually_activated INTEGER); every write
//   replaces a whole row, so a row written without the flag has NULL there.
// - A row that does not decode is logged (810008) and skipped: it never hides the other
//   rows of its table. Automatic activation deletes an undecodable pending row (810009)
//   instead of failing, so one damaged row cannot stop every start.
// - After a reset whose reopen failed, the object stays: reads give nothing, writes and
//   transactions fail.
// - Only the task manager's worker queue uses it; no locks of its own.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/experiments/VZAESnapshot.h"
#include "analytics/store/VZASqliteStore.h"

class VZAEDatabase {
  public:
    static constexpr const char* kPendingTable = "pending_snapshot_table";
    static constexpr const char* kActivatedTable = "activated_snapshot_table";
    static constexpr const char* kLaunchedTable = "launched_snapshot_table";
    static constexpr double kStaleInterval = 259'200;  // 3 days

    // Null (810000) for an empty path, or when the file cannot be opened and checked.
    static std::unique_ptr<VZAEDatabase> initWithPath(const std::string& path);

    bool initializeDatabaseResources(const std::string& context, const std::string& databasePath);
    bool ensureAllTables();
    void reset();
    bool performTransaction(const std::function<bool()>& block);
    bool isOpen() const { return sqliteStore_ != nullptr; }
    const std::string& databasePath() const { return databasePath_; }

    std::optional<std::vector<VZAESnapshot>> fetchAllPendingSnapshots(fnd::Error* error);
    std::optional<std::vector<VZAESnapshot>> fetchAllActivatedSnapshots(fnd::Error* error);
    std::optional<std::vector<VZAESnapshot>> fetchAllLaunchedSnapshots(fnd::Error* error);

    bool upsertPendingExperimentSnapshots(const std::vector<VZAESnapshot>& snapshots, fnd::Error* error);
    bool activateSnapshot(const VZAESnapshot* snapshot, double timestamp, fnd::Error* error);
    bool activatePendingSnapshotsAutomatically(fnd::Error* error);
    bool deleteStaleActivatedSnapshots(fnd::Error* error);
    bool deleteActivatedExperimentsOfSDKName(const std::string& SDKName, fnd::Error* error);
    bool deletePendingExperimentsOfSDKName(const std::string& SDKName, fnd::Error* error);
    bool deleteLaunchedExperimentSDKName(const std::string& SDKName, fnd::Error* error);

    bool upsertSnapshot(const VZAPBSnapshot& snapshot, const std::string& table, double timestamp,
                        std::optional<bool> manuallyActivated, fnd::Error* error);
    std::optional<std::vector<VZASqlRow>> allDataTypesFromTable(const std::string& table, long limit,
                                                                fnd::Error* error);
    bool deleteExperimentsOfSDKName(const std::string& SDKName, const std::string& table, fnd::Error* error);

    // The store, for tests that damage rows on purpose; null when closed.
    VZASqliteStore* sqliteStore() { return sqliteStore_.get(); }

  private:
    VZAEDatabase() = default;
    std::optional<std::vector<VZAESnapshot>> fetchAllSnapshots(const std::string& table, fnd::Error* error);

    std::unique_ptr<VZASqliteStore> sqliteStore_;
    std::string databasePath_;
};

// A snapshot from a row of any of the three tables; null when the row does not decode.
std::optional<VZAESnapshot> VZAESnapshotFromRow(const VZASqlRow& row);
