/*
 * Tests VZAEDatabase against a real SQLite file made fresh for each test in a temporary sandbox
 * folder. Each test writes snapshots built by VZAEDatabaseTestSnapshot, and the fixture's rows()
 * reads every table back by SDK name as IDs, timestamp and the raw manually_activated column. The
 * tests cover the table schema, activation splitting launched (ID 0) from activated experiments,
 * automatic activation, the three-day stale cutoff, whole-row replacement, damaged rows, and a
 * database whose file can no longer be opened. SetUp must set the sandbox root before the database
 * is opened, and TearDown must close the database before the folder is removed.
 */
#include "analytics/experiments/VZAEDatabase.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>

#include "analytics/engine/VZAMeasurement.h"
#include "analytics/engine/VZAMonitorCapture.h"
#include "analytics/messages/NanoAccessors.h"
#include "analytics/messages/VZAFlagValue.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/FileManager.h"

namespace {

// The stale-row test removes a row written exactly 259'200 seconds before this value and keeps one
// written 259'199 seconds before. That outcome holds only if the database's current time is this
// value, which the fixture's clock_ is built from.
constexpr double kVZAEDatabaseTestNow = 1'700'000'000.0;

// A snapshot of `name` with one flag "f" = the experiment ID in each experiment.
VZAESnapshot VZAEDatabaseTestSnapshot(const std::string& name, std::vector<int32_t> ids,
                                      double timestamp = 0) {
    std::vector<VZAEExperiment> experiments;
    for (int32_t id : ids) {
        auto flag = VZAFlagWithDefaultValue(fnd::Value("f"), fnd::Value(int64_t(id)));
        experiments.push_back(*VZAEExperiment::create(fnd::Value(int64_t(id)), {*flag}));
    }
    auto snapshot = VZAESnapshot::create(name, experiments);
    // A timestamp of 0 leaves the snapshot's own timestamp unset, so a helper call cannot set 0 on
    // purpose.
    if (timestamp) snapshot->setTimestamp(timestamp);
    return *snapshot;
}

std::vector<int64_t> VZAEDatabaseTestIDs(const VZAESnapshot& snapshot) {
    std::vector<int64_t> ids;
    // The IDs come out in the snapshot's experiment order, so the tests compare whole vectors,
    // such as {5, 6}.
    for (const auto& experiment : snapshot.experiments()) ids.push_back(experiment.experimentID());
    return ids;
}

class VZAEDatabaseTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the trailing XXXXXX in place, which is why the string's writable buffer
        // is passed and then kept as the root.
        std::string templ = (std::filesystem::temp_directory_path() / "vzae-database-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        root_ = templ;
        // The sandbox root is set before initWithPath, so the database and anything logged while
        // it opens go into this test's folder.
        fnd::FileManager::setSandboxRoot(root_);
        // The test "AFailedOpenGivesNothingAndAFailedReopenLeavesAnInertDatabase" later replaces
        // this db directory with a plain file so that reopening fails.
        std::filesystem::create_directories(root_ + "/db");
        path_ = root_ + "/db/vodade_experimentation_database.sql";
        database_ = VZAEDatabase::initWithPath(path_);
        ASSERT_TRUE(database_);
    }
    void TearDown() override {
        // The database is closed first, so no handle on the file is still open when the folder is
        // removed below.
        database_.reset();
        // The shared monitor writes what the database logged into this sandbox from its own
        // queue: let it finish before the folder goes.
        VZAMeasurement::monitor()->clearMonitoringData();
        // The sandbox root is cleared before the folder is deleted, so later code does not resolve
        // paths into a removed directory.
        fnd::FileManager::setSandboxRoot("");
        std::filesystem::remove_all(root_);
    }
    // The rows of a table by SDK name: IDs of the snapshot, timestamp, manually_activated.
    struct Row {
        std::vector<int64_t> ids;
        double timestamp;
        // The manually_activated column as stored: nullopt for SQL NULL, or 0 or 1.
        std::optional<int64_t> manual;
    };
    std::map<std::string, Row> rows(const std::string& table) {
        std::map<std::string, Row> out;
        // Up to 1000 rows are read, far more than any test writes.
        auto records = database_->allDataTypesFromTable(table, 1000, nullptr);
        EXPECT_TRUE(records);
        // If the read fails, EXPECT_TRUE records the failure and the loop runs over an empty
        // vector, so the caller sees an empty map and does not crash.
        for (const auto& record : records ? *records : std::vector<VZASqlRow>{}) {
            auto snapshot = VZAESnapshotFromRow(record);
            EXPECT_TRUE(snapshot);
            if (!snapshot) continue;
            const VZASqlValue* manual = VZASqlColumn(record, "manually_activated");
            // sdk_name is the primary key, so each SDK name has at most one row and the map loses
            // nothing.
            out[snapshot->SDKName()] = {VZAEDatabaseTestIDs(*snapshot), snapshot->timestamp(),
                                        manual ? VZASqlInt64(*manual) : std::nullopt};
        }
        return out;
    }
    void pending(const VZAESnapshot& snapshot, std::optional<bool> manual) {
        // The row gets the snapshot's own timestamp; a nullopt manual is stored as NULL, as the
        // whole-row test checks.
        ASSERT_TRUE(database_->upsertSnapshot(snapshot.proto(), VZAEDatabase::kPendingTable,
                                              snapshot.timestamp(), manual, nullptr));
    }

    dispatch::VirtualClock clock_{1000.0, fnd::Date::fromUnix(kVZAEDatabaseTestNow)};
    std::string root_, path_;
    std::unique_ptr<VZAEDatabase> database_;
};

TEST_F(VZAEDatabaseTest, TheThreeTablesHaveTheirExactColumns) {
    sqlite3* handle = database_->sqliteStore()->sqliteHandle();
    for (const char* table :
         {VZAEDatabase::kPendingTable, VZAEDatabase::kActivatedTable, VZAEDatabase::kLaunchedTable}) {
        SCOPED_TRACE(table);
        sqlite3_stmt* statement = nullptr;
        // The exact CREATE TABLE text that SQLite keeps in sqlite_master is read back, so even a
        // change in spacing of the schema fails this test.
        ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(handle, "SELECT sql FROM sqlite_master WHERE name = ?", -1,
                                                &statement, nullptr));
        // SQLITE_STATIC is enough because the table names are constants that outlive the
        // statement.
        sqlite3_bind_text(statement, 1, table, -1, SQLITE_STATIC);
        ASSERT_EQ(SQLITE_ROW, sqlite3_step(statement));
        EXPECT_EQ(
            std::string("CREATE TABLE ") + table +
                " ( sdk_name TEXT NOT NULL PRIMARY KEY, snapshotProto BLOB NOT NULL, timestamp REAL NOT "
                "NULL, manually_activated INTEGER)",
            reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
        // The statement is finalized on each pass; an ASSERT that returns early skips this.
        sqlite3_finalize(statement);
    }
}

TEST_F(VZAEDatabaseTest, ActivationSplitsLaunchedFromActivatedExperiments) {
    struct Case {
        const char* what;
        std::vector<int32_t> pendingIDs;
        std::vector<int64_t> activatedAfter;
        std::vector<int64_t> launchedAfter;
    };
    // Before each case: activated {1}, launched {0} (flag 0) for "sdk".
    const Case cases[] = {
        {"both kinds", {0, 5, 6}, {5, 6}, {0}},
        {"only the launched experiment keeps the activated row", {0}, {1}, {0}},
        {"no launched experiment keeps the launched row", {7}, {7}, {0}},
        {"nothing at all changes neither", {}, {1}, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // reset() empties all three tables but keeps the database open, so each case starts from
        // the same two rows.
        database_->reset();
        ASSERT_TRUE(database_->upsertSnapshot(VZAEDatabaseTestSnapshot("sdk", {1}).proto(),
                                              VZAEDatabase::kActivatedTable, 10, std::nullopt, nullptr));
        ASSERT_TRUE(database_->upsertSnapshot(VZAEDatabaseTestSnapshot("sdk", {0}).proto(),
                                              VZAEDatabase::kLaunchedTable, 10, std::nullopt, nullptr));
        // The pending timestamp is 5 seconds before now, so the check below can tell whether
        // activation stamped the row with the activation time.
        const auto snapshot = VZAEDatabaseTestSnapshot("sdk", c.pendingIDs, kVZAEDatabaseTestNow - 5);
        pending(snapshot, false);
        // activateSnapshot runs inside performTransaction, which is how the database's callers are
        // expected to combine its moves across the tables.
        ASSERT_TRUE(database_->performTransaction(
            [&] { return database_->activateSnapshot(&snapshot, kVZAEDatabaseTestNow, nullptr); }));
        EXPECT_EQ(c.activatedAfter, rows(VZAEDatabase::kActivatedTable)["sdk"].ids);
        EXPECT_EQ(c.launchedAfter, rows(VZAEDatabase::kLaunchedTable)["sdk"].ids);
        EXPECT_TRUE(rows(VZAEDatabase::kPendingTable).empty());
        // Only a case that changes the activated row gets the activation time (now). For example,
        // pending {0} leaves activated {1} with its old timestamp of 10.
        const bool changedActivated = c.activatedAfter != std::vector<int64_t>{1};
        EXPECT_EQ(changedActivated ? kVZAEDatabaseTestNow : 10,
                  rows(VZAEDatabase::kActivatedTable)["sdk"].timestamp);
        EXPECT_EQ(std::nullopt, rows(VZAEDatabase::kActivatedTable)["sdk"].manual);
    }
}

TEST_F(VZAEDatabaseTest, ActivationKeepsAPendingRowFetchedAfterIt) {
    const auto older = VZAEDatabaseTestSnapshot("sdk", {3}, kVZAEDatabaseTestNow - 100);
    // The pending row has a timestamp 150 seconds later than the snapshot being activated, so
    // activation treats it as a newer fetch and keeps it.
    pending(VZAEDatabaseTestSnapshot("sdk", {4}, kVZAEDatabaseTestNow + 50), true);
    // Activation still reports success even though the pending row stays in place.
    EXPECT_TRUE(database_->activateSnapshot(&older, kVZAEDatabaseTestNow, nullptr));
    EXPECT_EQ((std::vector<int64_t>{4}), rows(VZAEDatabase::kPendingTable)["sdk"].ids);
    fnd::Error error;
    EXPECT_FALSE(database_->activateSnapshot(nullptr, kVZAEDatabaseTestNow, &error));
    EXPECT_EQ("Received nil pending snapshot", error.localizedDescription());
}

TEST_F(VZAEDatabaseTest, AutomaticActivationTakesOnlyRowsMarkedZeroWithTheirOwnTime) {
    // Three pending rows with manually_activated stored as 0, 1 and NULL. Only the 0 row is
    // activated, and it keeps its own time (now − 30) rather than the activation time.
    pending(VZAEDatabaseTestSnapshot("zero", {2}, kVZAEDatabaseTestNow - 30), false);
    pending(VZAEDatabaseTestSnapshot("one", {3}, kVZAEDatabaseTestNow - 20), true);
    pending(VZAEDatabaseTestSnapshot("null", {4}, kVZAEDatabaseTestNow - 10), std::nullopt);
    ASSERT_TRUE(database_->performTransaction(
        [&] { return database_->activatePendingSnapshotsAutomatically(nullptr); }));
    auto activated = rows(VZAEDatabase::kActivatedTable);
    ASSERT_EQ(1u, activated.size());
    EXPECT_EQ(kVZAEDatabaseTestNow - 30, activated["zero"].timestamp);
    auto left = rows(VZAEDatabase::kPendingTable);
    EXPECT_EQ(2u, left.size());
    EXPECT_EQ(std::optional<int64_t>(1), left["one"].manual);
    EXPECT_EQ(std::nullopt, left["null"].manual);
}

TEST_F(VZAEDatabaseTest, StaleActivatedRowsGoAtExactlyThreeDays) {
    // The ages are exactly three days (259'200 s), one second less, and well over. Only "younger"
    // survives, so the cutoff is an age of 259'200 or more.
    for (auto [name, age] : {std::pair{"exact", 259'200.0}, {"younger", 259'199.0}, {"older", 400'000.0}})
        ASSERT_TRUE(database_->upsertSnapshot(VZAEDatabaseTestSnapshot(name, {1}).proto(),
                                              VZAEDatabase::kActivatedTable, kVZAEDatabaseTestNow - age,
                                              std::nullopt, nullptr));
    ASSERT_TRUE(database_->deleteStaleActivatedSnapshots(nullptr));
    auto left = rows(VZAEDatabase::kActivatedTable);
    ASSERT_EQ(1u, left.size());
    EXPECT_TRUE(left.count("younger"));
}

TEST_F(VZAEDatabaseTest, WritesReplaceWholeRowsAndDeletesOfNothingSucceed) {
    pending(VZAEDatabaseTestSnapshot("sdk", {1}, 100), true);
    // The second write for the same name replaces the whole row: the manual flag becomes NULL
    // rather than keeping the earlier 1.
    pending(VZAEDatabaseTestSnapshot("sdk", {2}, 200), std::nullopt);
    auto left = rows(VZAEDatabase::kPendingTable);
    ASSERT_EQ(1u, left.size());
    EXPECT_EQ((std::vector<int64_t>{2}), left["sdk"].ids);
    EXPECT_EQ(std::nullopt, left["sdk"].manual);
    auto listed = VZAEDatabaseTestSnapshot("other", {3}, 300);
    listed.setManuallyActivated(true);
    // upsertPendingExperimentSnapshots takes the manual flag from the snapshot itself, so it is
    // stored as 1.
    ASSERT_TRUE(database_->upsertPendingExperimentSnapshots({listed}, nullptr));
    EXPECT_EQ(std::optional<int64_t>(1), rows(VZAEDatabase::kPendingTable)["other"].manual);
    auto fetched = database_->fetchAllPendingSnapshots(nullptr);
    ASSERT_TRUE(fetched);
    ASSERT_EQ(2u, fetched->size());
    // The test expects the row written first to come first, even though "other" sorts before "sdk"
    // by name.
    EXPECT_EQ("sdk", (*fetched)[0].SDKName());
    // A NULL manually_activated column reads back as not manually activated.
    EXPECT_FALSE((*fetched)[0].manuallyActivated());
    EXPECT_TRUE((*fetched)[1].manuallyActivated());
    EXPECT_EQ(300, (*fetched)[1].timestamp());

    // Deleting a name that has no row succeeds in all three tables; only an empty name is refused.
    EXPECT_TRUE(database_->deleteActivatedExperimentsOfSDKName("nobody", nullptr));
    EXPECT_TRUE(database_->deletePendingExperimentsOfSDKName("nobody", nullptr));
    EXPECT_TRUE(database_->deleteLaunchedExperimentSDKName("nobody", nullptr));
    fnd::Error error;
    EXPECT_FALSE(database_->deleteActivatedExperimentsOfSDKName("", &error));
    EXPECT_EQ("Received empty SDK Name", error.localizedDescription());
}

TEST_F(VZAEDatabaseTest, ADamagedRowIsSkippedAndADamagedPendingRowIsDeletedAtActivation) {
    pending(VZAEDatabaseTestSnapshot("good", {1}, 100), false);
    // The row is written straight through the SQLite store, so its snapshotProto bytes never pass
    // through a snapshot and cannot be parsed as one.
    ASSERT_TRUE(database_->sqliteStore()->upsertRecord({{"sdk_name", std::string("bad")},
                                                        {"snapshotProto", fnd::Data{0xff, 0xff, 0xff}},
                                                        {"timestamp", 5.0},
                                                        {"manually_activated", int64_t(0)}},
                                                       VZAEDatabase::kPendingTable, nullptr));
    VZAMonitorCapture capture;
    auto fetched = database_->fetchAllPendingSnapshots(nullptr);
    ASSERT_TRUE(fetched);
    ASSERT_EQ(1u, fetched->size());
    EXPECT_EQ("good", (*fetched)[0].SDKName());
    // The fetch skips the damaged row, still succeeds with the good one, and logs code 810008.
    EXPECT_TRUE(capture.containsCode(810008));

    ASSERT_TRUE(database_->performTransaction(
        [&] { return database_->activatePendingSnapshotsAutomatically(nullptr); }));
    // Automatic activation logs 810009 for the damaged row and deletes it: the pending table ends
    // with no rows, even though the damaged row was marked 0.
    EXPECT_TRUE(capture.containsCode(810009));
    EXPECT_EQ(1u, rows(VZAEDatabase::kActivatedTable).count("good"));
    EXPECT_EQ(0, *database_->sqliteStore()->rowCountForTable(VZAEDatabase::kPendingTable, nullptr));
}

TEST_F(VZAEDatabaseTest, AFailedOpenGivesNothingAndAFailedReopenLeavesAnInertDatabase) {
    VZAMonitorCapture capture;
    // An empty path gives no database and logs 810000.
    EXPECT_FALSE(VZAEDatabase::initWithPath(""));
    EXPECT_TRUE(capture.containsCode(810000));
    {
        FILE* f = std::fopen((root_ + "/plain").c_str(), "w");
        ASSERT_TRUE(f);
        std::fclose(f);
    }
    // A path whose parent is a plain file cannot be opened; this gives no database and logs
    // 810001.
    EXPECT_FALSE(VZAEDatabase::initWithPath(root_ + "/plain/x.sql"));
    EXPECT_TRUE(capture.containsCode(810001));

    pending(VZAEDatabaseTestSnapshot("sdk", {1}, 100), false);
    // With the folder still in place, reset() clears the tables and the database stays open.
    database_->reset();
    EXPECT_TRUE(database_->isOpen());
    EXPECT_TRUE(rows(VZAEDatabase::kPendingTable).empty());

    // The directory becomes a file: the file cannot be made again.
    std::filesystem::remove_all(root_ + "/db");
    {
        FILE* f = std::fopen((root_ + "/db").c_str(), "w");
        ASSERT_TRUE(f);
        std::fclose(f);
    }
    // Earlier codes are cleared so that the next check sees only what this reset logs.
    capture.clear();
    database_->reset();
    // The failed reopen logs 810006 and leaves the object in place but closed.
    EXPECT_TRUE(capture.containsCode(810006));
    EXPECT_FALSE(database_->isOpen());
    EXPECT_FALSE(database_->fetchAllPendingSnapshots(nullptr));
    EXPECT_FALSE(database_->fetchAllActivatedSnapshots(nullptr));
    EXPECT_FALSE(database_->fetchAllLaunchedSnapshots(nullptr));
    EXPECT_FALSE(
        database_->upsertPendingExperimentSnapshots({VZAEDatabaseTestSnapshot("sdk", {1})}, nullptr));
    // Every operation on the closed database fails, including a transaction whose block would
    // return true.
    EXPECT_FALSE(database_->performTransaction([] { return true; }));
    EXPECT_FALSE(database_->deleteStaleActivatedSnapshots(nullptr));
}

}  // namespace
