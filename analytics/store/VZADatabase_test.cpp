/*
 * Exercises VZADatabase against real files in a per-test temporary directory: opening fresh,
 * older, damaged and WAL-orphaned files; reading and deleting raw events by metadata fingerprint;
 * the bundle queue's count, size and retry rules; full tables and the absolute event limit;
 * refusing unreadable raw-event rows; and the interval-gated stale-data sweep. The fixture
 * supplies the sandbox, a persisted config and a file path, plus builders for events, metadata
 * bundles and fingerprints. Legacy or damaged schemas are written through a separate raw SQLite
 * connection, opened only while no VZADatabase holds the file, and then reopened through
 * createAtPath().
 */
#include "analytics/store/VZADatabase.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "analytics/config/VZARemoteConfig.h"
#include "analytics/engine/VZAMeasurement.h"
#include "analytics/engine/VZAMonitorCapture.h"
#include "analytics/messages/NanoAccessors.h"
#include "analytics/messages/VZAPBEvent.h"
#include "analytics/messages/VZAPBEventParam.h"
#include "analytics/messages/VZAPBSetting.h"
#include "analytics/model/VZAPersistedConfig.h"
#include "analytics/model/VZAStringAdditions.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/FileManager.h"

namespace {

// Each test gets its own directory as the sandbox root, so create() and createAtPath() both land
// inside it and nothing survives between tests.
class VZADatabaseTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the trailing XXXXXX in place, so it needs the writable buffer from
        // data(); a failed ASSERT here ends the test before any database is opened.
        std::string templ = (std::filesystem::temp_directory_path() / "vza-db-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        root_ = templ;
        // Set before any database is created, so the measurement directory that create() resolves
        // falls under this root; the first test checks the resulting path.
        fnd::FileManager::setSandboxRoot(root_);
        config_ = VZAPersistedConfig::create("com.vodade.zav.measurement.db-test");
        path_ = root_ + "/m.sql";
    }
    void TearDown() override {
        // The sandbox root is cleared before the directory is removed, so later code never
        // resolves paths into a deleted root.
        fnd::FileManager::setSandboxRoot("");
        (void)fnd::FileManager::defaultManager().removeItem(root_);
    }
    // Every call opens a new connection to the same path; tests reopen it to see what a file looks
    // like after a VZADatabase has been destroyed.
    std::unique_ptr<VZADatabase> open(fnd::Error* error = nullptr) {
        return VZADatabase::createAtPath(path_, config_, error);
    }
    // A raw SQLite connection for preparing files the way older versions left them.
    void raw(const std::string& sql) {
        sqlite3* db = nullptr;
        // ASSERT in a void helper returns from the helper only; the calling test keeps running and
        // fails later.
        ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
        char* message = nullptr;
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
            << (message ? message : "");
        sqlite3_free(message);
        sqlite3_close(db);
    }
    // Each event has origin "app" and one integer parameter "value" of 7, which the readable-row
    // case checks; make() is dereferenced, so these arguments must yield an event.
    static VZAEvent event(const std::string& name, double timestamp) {
        VZAParameters parameters;
        parameters.set("value", VZAValue(int64_t(7)));
        return *VZAEvent::make("app", true, name, timestamp, 0, parameters);
    }
    // Bundles differing only in the app ID encode differently, so "app-f" and "app-g" give two
    // distinct fingerprints.
    static VZAPBMeasurementBundle metadata(const std::string& appID) {
        VZAPBMeasurementBundle bundle;
        NanoSetString(&bundle, VZAPBSlot::MeasurementBundle::kAppId, fnd::Value(appID));
        return bundle;
    }
    // The same fingerprint the raw events carry, computed over the encoded bytes, so a test can
    // predict which rows belong to which metadata.
    static int64_t fingerprint(const VZAPBMeasurementBundle& bundle) {
        return VZA64LSBMD5(*bundle.protoBuffer());
    }

    std::string root_;
    std::string path_;
    std::shared_ptr<VZAPersistedConfig> config_;
};

// Opens through the named-file path rather than createAtPath(), then checks the fresh schema, the
// refusal to update a missing metadata row, and that reset() restores that row.
TEST_F(VZADatabaseTest, FreshFileHasThirteenTablesAndTheMetadataRow) {
    auto db = VZADatabase::create(kVZADatabaseFileName, config_, nullptr);
    ASSERT_TRUE(db);
    EXPECT_NE(db->databasePath().find("Vodade/Measurement/vodade-app-measurement.sql"), std::string::npos);
    auto* store = db->store();
    // Thirteen tables in total, matching the count a damaged file must be rebuilt to below.
    EXPECT_EQ(VZASqlInt64(*store->numberForQuery("SELECT count(1) FROM sqlite_master WHERE type='table'", {},
                                                 nullptr)),
              13);
    EXPECT_EQ(store->columnInfoForTable("raw_events", nullptr)->at("timestamp"), "REAL");
    auto rows = *store->recordsForQuery("SELECT rowid, * FROM app_metadata", {}, nullptr);
    ASSERT_EQ(rows.size(), 1u);
    // The metadata row sits at rowid 1 with a zero bundle index and no day set yet.
    EXPECT_EQ(std::get<int64_t>(rows[0].at("rowid")), 1);
    EXPECT_EQ(VZASqlInt64(rows[0].at("last_bundle_index")), 0);
    EXPECT_TRUE(std::holds_alternative<VZASqlNull>(rows[0].at("day")));
    // Updating a missing metadata row is refused.
    ASSERT_TRUE(store->deleteAllRecords("app_metadata", nullptr));
    fnd::Error missing;
    EXPECT_FALSE(db->updateAppMetadata(*VZAAppMetadata::make(1, 0, 0), &missing));
    EXPECT_EQ(missing.localizedDescription(), "Failed to update record. Item doesn't exist");
    // Reset: empty again, with a fresh metadata row.
    ASSERT_TRUE(db->insertRawEvent(event("e", 1), 5, false, nullptr));
    ASSERT_TRUE(db->reset(nullptr));
    EXPECT_TRUE(*db->isRawEventsTableEmpty(nullptr));
    EXPECT_TRUE(db->queryAppMetadata(nullptr));
}

// Covers both outcomes of opening: an older schema is upgraded with its rows kept, while a schema
// that cannot be made valid leads to deletion; garbage, truncated and page-damaged files come back
// as fresh thirteen-table databases.
TEST_F(VZADatabaseTest, OpeningMatrixOfOlderAndDamagedFiles) {
    // Before the add-ons, INTEGER timestamps, an extra nullable column: columns added,
    // rows kept in order, no rebuild the next time.
    raw("CREATE TABLE raw_events (name TEXT NOT NULL, timestamp INTEGER NOT NULL, metadata_fingerprint "
        "INTEGER NOT "
        "NULL, data BLOB NOT NULL, extra TEXT);"
        "CREATE TABLE queue (data BLOB NOT NULL, bundle_end_timestamp REAL NOT NULL);"
        "CREATE TABLE events (name TEXT NOT NULL PRIMARY KEY, lifetime_count INTEGER NOT NULL, "
        "current_bundle_count "
        "INTEGER NOT NULL, last_fire_timestamp REAL NOT NULL, note TEXT);"
        "INSERT INTO raw_events VALUES ('a', 1, 9, x'01', NULL), ('b', 2, 9, x'02', 'x');"
        "INSERT INTO queue VALUES (x'1f', 5.0);");
    {
        fnd::Error error;
        // The legacy file has an INTEGER timestamp, a nullable extra column, no is_realtime and no
        // retry_count; opening must succeed all the same.
        auto db = open(&error);
        ASSERT_TRUE(db) << error.localizedDescription();
        // Rows keep their rowid order ("a" before "b"), and columns added during the upgrade read
        // as NULL for rows written before them.
        auto rows = *db->store()->recordsForQuery(
            "SELECT name, timestamp, is_realtime FROM raw_events ORDER BY rowid", {}, nullptr);
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(std::get<std::string>(rows[0].at("name")), "a");
        EXPECT_EQ(std::get<std::string>(rows[1].at("name")), "b");
        EXPECT_TRUE(std::holds_alternative<VZASqlNull>(rows[0].at("is_realtime")));
        EXPECT_EQ(db->store()->columnInfoForTable("raw_events", nullptr)->at("timestamp"), "REAL");
        auto queue = *db->store()->recordsForQuery("SELECT retry_count FROM queue", {}, nullptr);
        ASSERT_EQ(queue.size(), 1u);
        EXPECT_TRUE(std::holds_alternative<VZASqlNull>(queue[0].at("retry_count")));
    }
    {
        // The second opening rebuilds nothing: no "_old" table is ever made (watch it with a trigger-free
        // check: the schema text of raw_events stays the one the rebuild wrote).
        sqlite3* db = nullptr;
        // The schema text is read before a second open, to be compared with the text read after
        // it.
        sqlite3_open(path_.c_str(), &db);
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db, "SELECT sql FROM sqlite_master WHERE name='raw_events'", -1, &s, nullptr);
        ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
        std::string before = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        sqlite3_finalize(s);
        sqlite3_close(db);
        // The returned database is a temporary, so the connection closes again before the raw
        // connections below touch the file.
        ASSERT_TRUE(open());
        raw("CREATE TABLE IF NOT EXISTS probe (a)");
        sqlite3_open(path_.c_str(), &db);
        sqlite3_prepare_v2(db, "SELECT sql FROM sqlite_master WHERE name='raw_events'", -1, &s, nullptr);
        ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
        // Identical schema text means the second open found the table valid and did not rebuild
        // it.
        EXPECT_EQ(before, reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
        sqlite3_finalize(s);
        sqlite3_close(db);
    }
    // Extra NOT NULL column, and a missing elementary column: deleted, null; the second
    // attempt starts empty.
    for (const char* create :
         {"CREATE TABLE events (name TEXT NOT NULL PRIMARY KEY, lifetime_count INTEGER NOT NULL, "
          "current_bundle_count INTEGER NOT NULL, last_fire_timestamp REAL NOT NULL, must INTEGER NOT NULL);",
          "CREATE TABLE events (name TEXT NOT NULL PRIMARY KEY, lifetime_count INTEGER NOT NULL);"}) {
        (void)fnd::FileManager::defaultManager().removeItem(path_);
        // Each file has one unusable events table (an extra NOT NULL column, or missing columns)
        // plus a queue holding one row, so the reopen can show that the row was discarded.
        raw(std::string(create) +
            "CREATE TABLE queue (data BLOB NOT NULL, bundle_end_timestamp REAL NOT NULL);" +
            "INSERT INTO queue VALUES (x'01', 1);");
        fnd::Error error;
        EXPECT_FALSE(open(&error)) << create;
        // Open fails with code 2 and the file is gone; the next open starts empty, which the empty
        // queue proves.
        EXPECT_EQ(error.code(), 2);
        EXPECT_FALSE(fnd::FileManager::defaultManager().fileExists(path_));
        auto db = open();
        ASSERT_TRUE(db);
        EXPECT_TRUE(*db->isQueuedBundleTableEmpty(nullptr));
    }
    // Garbage, truncated and page-damaged files are recreated.
    auto& files = fnd::FileManager::defaultManager();
    {
        auto db = open();
        ASSERT_TRUE(db);
        // 200 events make the file span several pages, so overwriting a region in the middle
        // damages real content rather than the end of the file.
        for (int i = 0; i < 200; ++i) ASSERT_TRUE(db->insertRawEvent(event("e", i), 1, false, nullptr));
    }
    // Read after the scope above has closed the connection, so the bytes are the file as written
    // to disk.
    auto whole = *files.contentsOfFile(path_);
    struct Damage {
        const char* what;
        fnd::Data bytes;
    };
    fnd::Data pageDamaged = whole;
    // Every byte from offset 4096 up to 12288, or to the end of a shorter file, becomes 0xA5,
    // leaving the header intact.
    for (size_t i = 4096; i < std::min<size_t>(pageDamaged.size(), 3 * 4096); ++i) pageDamaged[i] = 0xA5;
    const Damage damages[] = {
        {"garbage", fnd::Data(10000, 0x5A)},
        {"truncated", fnd::Data(whole.begin(), whole.begin() + std::min<size_t>(whole.size(), 100))},
        {"page-damaged", pageDamaged},
    };
    for (const auto& damage : damages) {
        (void)files.removeItem(path_ + "-wal");
        (void)files.removeItem(path_ + "-shm");
        ASSERT_TRUE(files.writeFile(path_, damage.bytes, false));
        fnd::Error error;
        auto db = open(&error);
        // A damaged file must open successfully as a fresh database with all thirteen tables
        // rather than returning an error.
        ASSERT_TRUE(db) << damage.what << ": " << error.localizedDescription();
        EXPECT_EQ(VZASqlInt64(*db->store()->numberForQuery(
                      "SELECT count(1) FROM sqlite_master WHERE type='table'", {}, nullptr)),
                  13)
            << damage.what;
    }
}

// A log saved from one file is placed beside a new, empty file; if it were replayed, the "old"
// event would reappear in the new database.
TEST_F(VZADatabaseTest, StaleWalIsNeverReplayedIntoANewFile) {
    {
        auto db = open();
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->insertRawEvent(event("old", 1), 1, false, nullptr));
        // Keep a copy of the log while the connection holds it.
        auto& files = fnd::FileManager::defaultManager();
        // The -wal file exists while the connection is open, so the store writes in WAL mode.
        ASSERT_TRUE(files.fileExists(path_ + "-wal"));
        ASSERT_TRUE(files.copyItem(path_ + "-wal", root_ + "/saved-wal"));
    }
    auto& files = fnd::FileManager::defaultManager();
    ASSERT_TRUE(files.removeItem(path_));
    (void)files.removeItem(path_ + "-wal");
    // The main file is deleted and the saved log is put back at the usual -wal path before
    // reopening.
    ASSERT_TRUE(files.copyItem(root_ + "/saved-wal", path_ + "-wal"));
    auto db = open();
    ASSERT_TRUE(db);
    EXPECT_TRUE(*db->isRawEventsTableEmpty(nullptr));
}

TEST_F(VZADatabaseTest, BundlingAFingerprintLeavesOtherFingerprintsEvents) {
    // Runs twice: the second pass places an unconvertible row of fingerprint F before all other
    // rows, to show that reading and deleting pass over it.
    for (bool unconvertibleHead : {false, true}) {
        auto db = open();
        ASSERT_TRUE(db);
        // The same path is reused across passes, so reset() clears the previous pass's rows and
        // metadata.
        ASSERT_TRUE(db->reset(nullptr));
        auto f = metadata("app-f");
        auto g = metadata("app-g");
        ASSERT_TRUE(db->insertIfNotExistsRawEventMetadata(f, nullptr));
        ASSERT_TRUE(db->insertIfNotExistsRawEventMetadata(g, nullptr));
        // Inserting f a second time adds no row; the metadata table holds two rows, one per
        // fingerprint.
        ASSERT_TRUE(db->insertIfNotExistsRawEventMetadata(f, nullptr));
        int64_t F = fingerprint(f), G = fingerprint(g);
        EXPECT_EQ(*db->store()->rowCountForTable("raw_events_metadata", nullptr), 2);
        if (unconvertibleHead) {
            // Written with insertDataType() rather than insertRawEvent(), so its data bytes (0xFF
            // 0xFF) do not decode as an event.
            ASSERT_TRUE(db->insertDataType({{"name", std::string("bad")},
                                            {"timestamp", 1.0},
                                            {"metadata_fingerprint", F},
                                            {"data", fnd::Data{0xFF, 0xFF}}},
                                           "raw_events", nullptr));
        }
        // F, G, F interleaved.
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(db->insertRawEvent(event("f1", 10 + i), F, false, nullptr));
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(db->insertRawEvent(event("g", 20 + i), G, false, nullptr));
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(db->insertRawEvent(event("f2", 30 + i), F, true, nullptr));
        // F is expected in both passes; its rows are the earliest stored.
        EXPECT_EQ(*db->nextMetadataFingerprintToProcess(nullptr), F);
        // The bundler's filter: take rows while their row IDs run without a gap.
        int64_t previous = -1;
        auto events = db->rawEvents(F, nullptr, [&](size_t, const VZASqlRow& row) {
            int64_t rowID = *VZASqlInt64(row.at("rowid"));
            if (previous >= 0 && rowID != previous + 1) return false;
            previous = rowID;
            return true;
        });
        ASSERT_TRUE(events);
        // The unconvertible head is dropped during conversion, so both passes yield the three f1
        // events.
        ASSERT_EQ(events->size(), 3u);  // the unconvertible head is skipped
        EXPECT_EQ(events->front()->rawEvent()->name(), "f1");
        EXPECT_EQ(events->front()->rawEvent()->origin(), "app");
        EXPECT_EQ(events->front()->rawEvent()->timestamp(), 10);
        EXPECT_EQ(events->front()->metadataFingerprint(), F);
        // Deletes every F row up to the last f1 row ID, taking the bad head with it; the f2 rows
        // have higher IDs and stay, as do both g rows.
        ASSERT_TRUE(db->deleteRawEvents(events->back()->rowID(), F, nullptr));
        auto left = *db->store()->recordsForQuery("SELECT name FROM raw_events ORDER BY rowid", {}, nullptr);
        ASSERT_EQ(left.size(), 4u);
        EXPECT_EQ(std::get<std::string>(left[0].at("name")), "g");
        EXPECT_EQ(std::get<std::string>(left[1].at("name")), "g");
        // The remaining f2 rows were stored as realtime, and their later timestamp, 31, is the
        // latest left.
        EXPECT_TRUE(*db->containsRealtimeRawEvents(nullptr));
        EXPECT_TRUE(*db->containsRawEvent(G, nullptr));
        EXPECT_EQ(*db->queryLatestRawEventTime(nullptr), 31);
    }
}

TEST_F(VZADatabaseTest, QueueReadsWithinCountAndSizeAndRetryCap) {
    auto db = open();
    ASSERT_TRUE(db);
    double now = VZADatabase::now();
    // Padding the app ID only approximates the wanted encoded size, so the test records each
    // bundle's real encoded size and computes the expected count from those.
    auto bundleOfSize = [&](size_t size, double end) {
        VZAPBMeasurementBundle bundle = metadata("a");
        NanoSetInt64(&bundle, VZAPBSlot::MeasurementBundle::kEndTimestampMillis, int64_t(end * 1000));
        size_t base = bundle.protoBuffer()->size();
        // Pad with a string field to reach the wanted encoded size.
        if (size > base + 2) {
            NanoSetString(&bundle, VZAPBSlot::MeasurementBundle::kAppId,
                          fnd::Value(std::string("a") + std::string(size - base - 0, 'p')));
        }
        return bundle;
    };
    struct Case {
        std::vector<size_t> sizes;
        int64_t sizeLimit;
        size_t taken;
    };
    // Rule with nominal sizes: take the first bundle whatever its size, then stop at the first
    // bundle that would push the sum past the limit. 40+80=120>100 gives 1; 40+50+10=100 gives 3;
    // 200 alone already exceeds 10, gives 1; 5+6=11>10 gives 1.
    const Case cases[] = {
        {{40, 80, 10}, 100, 1},  // 80 does not fit after 40; 10 is not tried
        {{40, 50, 10}, 100, 3},
        {{200, 10}, 10, 1},  // the first is always taken
        {{5, 6}, 10, 1},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(db->store()->deleteAllRecords("queue", nullptr));
        std::vector<size_t> actual;
        for (size_t i = 0; i < c.sizes.size(); ++i) {
            // End times are spaced one second apart, starting 100 seconds ago, so each bundle has
            // a distinct end time.
            auto bundle = bundleOfSize(c.sizes[i], now - 100 + double(i));
            actual.push_back(bundle.protoBuffer()->size());
            ASSERT_TRUE(db->insertBundle(bundle, false, nullptr));
        }
        // The limits apply to the real encoded sizes.
        int64_t limit = c.sizeLimit;
        size_t expected = 0;
        int64_t sum = 0;
        for (size_t s : actual) {
            // Only after the first bundle does an overflowing size stop the read.
            if (expected > 0 && sum + int64_t(s) > limit) break;
            sum += int64_t(s);
            ++expected;
            // A first bundle that is already over the limit ends the read by itself.
            if (sum > limit) break;
        }
        auto bundles = db->queryBundles(100, limit, nullptr);
        ASSERT_TRUE(bundles);
        EXPECT_EQ(bundles->size(), expected);
        EXPECT_EQ(bundles->size(), c.taken);
    }
    // End time 0 refused; a 40-day-old bundle stored with 12016.
    VZAPBMeasurementBundle noEnd = metadata("a");
    fnd::Error error;
    // A bundle with no end timestamp is refused with this message, and nothing is stored for it.
    EXPECT_FALSE(db->insertBundle(noEnd, false, &error));
    EXPECT_EQ(error.localizedDescription(), "Failed to insert bundle without valid timestamp");
    VZAMonitorCapture capture;
    // A bundle whose end is 40 days old is still stored, but the insert logs code 12016.
    ASSERT_TRUE(db->insertBundle(bundleOfSize(10, now - 40 * 86400), false, nullptr));
    EXPECT_TRUE(capture.containsCode(12016));
    // Retry cap.
    ASSERT_TRUE(db->store()->deleteAllRecords("queue", nullptr));
    ASSERT_TRUE(db->insertBundle(bundleOfSize(10, now), false, nullptr));
    auto id = db->queryBundles(1, 1000, nullptr)->front().second;
    ASSERT_TRUE(db->incrementRetryCounterForBundles({id}, nullptr));
    ASSERT_TRUE(db->incrementRetryCounterForBundles({id}, nullptr));
    auto read = db->queryBundles({id}, nullptr);
    ASSERT_TRUE(read && read->size() == 1);
    // The retry count reads back on the bundle itself: two increments give 2.
    EXPECT_EQ(NanoGetInt32((*read)[0].first.get(), VZAPBSlot::MeasurementBundle::kRetryCount), 2);
    // With the column set to INT32_MAX, a further increment logs 12054 and leaves the value at
    // INT32_MAX.
    ASSERT_TRUE(db->store()->updateAllRecords("queue", "retry_count", int64_t(INT32_MAX), nullptr));
    capture.clear();
    ASSERT_TRUE(db->incrementRetryCounterForBundles({id}, nullptr));
    EXPECT_TRUE(capture.containsCode(12054));
    EXPECT_EQ(VZASqlInt64(*db->store()->numberForQuery("SELECT retry_count FROM queue", {}, nullptr)),
              INT32_MAX);
    EXPECT_TRUE(db->deleteBundles({id}, nullptr));
    EXPECT_TRUE(*db->isQueuedBundleTableEmpty(nullptr));
    fnd::Error emptyIDs;
    // An empty list of row IDs is refused with an error rather than counted as success.
    EXPECT_FALSE(db->deleteBundles({}, &emptyIDs));
    EXPECT_EQ(emptyIDs.localizedDescription(), "Received empty row IDs to process");
}

TEST_F(VZADatabaseTest, FullTablesAndAbsoluteLimit) {
    auto db = open();
    ASSERT_TRUE(db);
    // All 1,000 upserts run in one transaction; the block returns false on the first failure, and
    // performTransaction then reports failure.
    ASSERT_TRUE(db->performTransaction([&] {
        for (int i = 0; i < 1000; ++i) {
            if (!db->upsertDataType({{"name", "e" + std::to_string(i)},
                                     {"lifetime_count", int64_t(1)},
                                     {"current_bundle_count", int64_t(1)},
                                     {"last_fire_timestamp", 1.0}},
                                    "events", "name", std::string("e" + std::to_string(i)), 1000, nullptr)) {
                return false;
            }
        }
        return true;
    }));
    fnd::Error full;
    // A new key in a table already at its limit of 1,000 is refused as full.
    EXPECT_FALSE(db->upsertDataType({{"name", std::string("new")},
                                     {"lifetime_count", int64_t(1)},
                                     {"current_bundle_count", int64_t(1)},
                                     {"last_fire_timestamp", 1.0}},
                                    "events", "name", std::string("new"), 1000, &full));
    EXPECT_EQ(full.localizedDescription(), "Failed to insert data type. Table is full");
    // Updating an existing key ("e5") still succeeds at the limit, because it adds no row.
    EXPECT_TRUE(db->upsertDataType({{"name", std::string("e5")},
                                    {"lifetime_count", int64_t(2)},
                                    {"current_bundle_count", int64_t(1)},
                                    {"last_fire_timestamp", 1.0}},
                                   "events", "name", std::string("e5"), 1000, nullptr));
    // The default limit keeps everything below it.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(db->insertRawEvent(event("e", i), 1, false, nullptr));
    // Five events sit below the default absolute limit, so none are deleted.
    EXPECT_EQ(*db->deleteRawEventsOverAbsoluteLimit(nullptr), 0);
    // A nested transaction fails (and is logged), the outer one is unaffected.
    VZAMonitorCapture capture;
    // The inner call fails because transactions do not nest; negating it lets the outer block
    // return true and commit, and the failure is logged as 12056.
    EXPECT_TRUE(db->performTransaction([&] { return !db->performTransaction([] { return true; }); }));
    EXPECT_TRUE(capture.containsCode(12056));
}

// A remote setting lowers the per-app stored-event limit to 3, and the deletion keeps fewer rows
// than that, leaving room for the next insert.
TEST_F(VZADatabaseTest, AbsoluteLimitKeepsRoomForOneMoreEvent) {
    VZAPBMeasurementConfig config;
    NanoSetString(&config, VZAPBSlot::MeasurementConfig::kAppId, fnd::Value(std::string("app")));
    auto setting = std::make_shared<VZAPBSetting>();
    NanoSetString(setting.get(), VZAPBSlot::Setting::kName,
                  fnd::Value(std::string("measurement.store.max_stored_events_per_app")));
    NanoSetString(setting.get(), VZAPBSlot::Setting::kValue, fnd::Value(std::string("3")));
    NanoSetArray(&config, VZAPBSlot::MeasurementConfig::kSettings, NanoObjectArray{setting});
    auto remote = VZARemoteConfig::create("app", &config);
    ASSERT_TRUE(remote);
    ASSERT_EQ(remote->maxEventsStored(), 3);
    // The running remote config is process-wide, so it is reset at the end of the test for the
    // tests that follow.
    VZAMeasurement::setRunningRemoteConfig(remote);
    auto db = open();
    ASSERT_TRUE(db);
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(db->insertRawEvent(event("e" + std::to_string(i), i), 1, false, nullptr));
    // With 5 events and a limit of 3, the three oldest (e0–e2) go, leaving 2, one below the limit;
    // a second call finds nothing over it and deletes 0.
    EXPECT_EQ(*db->deleteRawEventsOverAbsoluteLimit(nullptr), 3);
    auto left = *db->store()->recordsForQuery("SELECT name FROM raw_events ORDER BY rowid", {}, nullptr);
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(std::get<std::string>(left[0].at("name")), "e3");
    EXPECT_EQ(std::get<std::string>(left[1].at("name")), "e4");
    EXPECT_EQ(*db->deleteRawEventsOverAbsoluteLimit(nullptr), 0);
    VZAMeasurement::setRunningRemoteConfig(nullptr);
}

}  // namespace

namespace {

// A stored raw event that cannot become an event again (a damaged or tampered file, an
// older writer) is refused with the reason, and the read of its fingerprint skips it. The
// rows are written to the file and read back through the store, as the bundler reads them.
TEST_F(VZADatabaseTest, RawEventRowsThatCannotBeReadAreRefusedWithTheirReason) {
    struct Param {
        std::string name;
        std::optional<std::string> text;
        std::optional<int64_t> number;
    };
    // Builds an event message holding only the given parameters; a missing text or number simply
    // leaves that value unset, which is how the origin cases are produced.
    auto encoded = [](const std::vector<Param>& params) {
        VZAPBEvent proto;
        NanoObjectArray array;
        for (const auto& p : params) {
            auto param = std::make_shared<VZAPBEventParam>();
            NanoSetString(param.get(), VZAPBSlot::EventParam::kName, fnd::Value(p.name));
            if (p.text) NanoSetString(param.get(), VZAPBSlot::EventParam::kStringValue, fnd::Value(*p.text));
            if (p.number) NanoSetInt64(param.get(), VZAPBSlot::EventParam::kIntValue, *p.number);
            array.push_back(param);
        }
        NanoSetArray(&proto, VZAPBSlot::Event::kParams, array);
        return *proto.protoBuffer();
    };
    // A no-op statement, so the cases without SQL damage still go through the same close and
    // reopen.
    const std::string good = "UPDATE raw_events SET name = name";
    struct Case {
        const char* what;
        std::string damage;       // SQL run on the file after the event is stored
        std::vector<Param> data;  // written as the row's data when not empty
        const char* missing;      // a column the row read back lacks (a reader's own query)
        int64_t code;
        const char* text;
    };
    // Codes seen here: 1 for a missing or unusable column, 3 for data that does not parse, 2 for a
    // missing or bad origin or parameter.
    const Case cases[] = {
        {"readable", good, {}, "", 0, ""},
        {"no row ID", good, {}, "rowid", 1, "Unable to find row ID in the database dictionary"},
        {"no data", good, {}, "data", 1, "Unable to find event data in the database dictionary"},
        {"no fingerprint",
         good,
         {},
         "metadata_fingerprint",
         1,
         "Unable to find event metadata in the database dictionary"},
        {"text for the fingerprint",
         "UPDATE raw_events SET metadata_fingerprint = 'tampered'",
         {},
         "",
         1,
         "Unable to find event metadata in the database dictionary"},
        {"a fingerprint past the integers",
         "UPDATE raw_events SET metadata_fingerprint = 1e300",
         {},
         "",
         1,
         "Unable to find event metadata in the database dictionary"},
        {"undecodable data",
         "UPDATE raw_events SET data = x'ffff'",
         {},
         "",
         3,
         "Failed to parse event from data"},
        {"no origin",
         good,
         {{"value", std::nullopt, 7}},
         "",
         2,
         "Cannot create an event from database. Missing origin parameter"},
        {"empty origin",
         good,
         {{"_o", "", std::nullopt}},
         "",
         2,
         "Cannot create an event from database. Missing origin parameter"},
        {"a number for the origin",
         good,
         {{"_o", std::nullopt, 1}},
         "",
         2,
         "Cannot create an event from database. Origin parameter is not a string"},
        {"an unnamed parameter",
         good,
         {{"_o", "app", std::nullopt}, {"", "x", std::nullopt}},
         "",
         2,
         "Failed to parse event params from data"},
    };
    auto meta = metadata("app-f");
    const int64_t F = fingerprint(meta);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            auto db = open();
            ASSERT_TRUE(db);
            ASSERT_TRUE(db->reset(nullptr));
            ASSERT_TRUE(db->insertIfNotExistsRawEventMetadata(meta, nullptr));
            ASSERT_TRUE(db->insertRawEvent(event("level_up", 10), F, false, nullptr));
            if (!c.data.empty()) {
                // Every raw-event row's data is replaced with the crafted parameters.
                ASSERT_TRUE(db->store()->updateAllRecords("raw_events", "data", encoded(c.data), nullptr));
            }
        }
        raw(c.damage);
        auto db = open();
        ASSERT_TRUE(db);
        auto rows = db->store()->recordsForQuery("SELECT rowid, * FROM raw_events", {}, nullptr);
        ASSERT_TRUE(rows);
        ASSERT_EQ(1u, rows->size());
        VZASqlRow row = rows->front();
        // Erasing a key from the copied row mimics a reader whose query did not select that
        // column; the file itself is unchanged.
        if (*c.missing) row.erase(c.missing);
        fnd::Error error;
        auto converted = VZADatabase::rawEventDataFromRow(row, &error);
        if (c.code == 0) {
            ASSERT_TRUE(converted) << error.localizedDescription();
            EXPECT_EQ("level_up", converted->rawEvent()->name());
            EXPECT_EQ("app", converted->rawEvent()->origin());
            EXPECT_EQ(F, converted->metadataFingerprint());
            // Seven is the "value" parameter every fixture event carries.
            EXPECT_EQ(7, converted->rawEvent()->parameters().value("value")->int64Value());
            continue;
        }
        EXPECT_FALSE(converted);
        EXPECT_EQ(c.code, error.code());
        EXPECT_EQ(c.text, error.localizedDescription());
        // The fingerprint's read skips the row and, having converted none, answers nothing.
        if (!*c.missing && db->containsRawEvent(F, nullptr).value_or(false)) {
            fnd::Error readError;
            EXPECT_FALSE(db->rawEvents(F, &readError, nullptr));
            EXPECT_EQ(c.code, readError.code());
        }
    }
}

TEST_F(VZADatabaseTest, StaleRawEventsAndBundlesGoByAgeOncePerInterval) {
    // Created before the database, so VADatabase::now() follows this virtual clock and advance()
    // moves "now" for the sweep's interval check.
    dispatch::VirtualClock clock;
    auto db = open();
    ASSERT_TRUE(db);
    auto config = VZAMeasurement::remoteConfig();
    const double maxAge = config->maxQueueTime();
    const double now = VZADatabase::now();
    auto bundleEnding = [](double end) {
        VZAPBMeasurementBundle bundle = metadata("a");
        NanoSetInt64(&bundle, VZAPBSlot::MeasurementBundle::kEndTimestampMillis, int64_t(end * 1000));
        return bundle;
    };
    // The first insertion sweeps (nothing is old yet) and starts the interval.
    ASSERT_TRUE(db->insertBundle(bundleEnding(now - maxAge - 60), false, nullptr));
    ASSERT_TRUE(db->insertBundle(bundleEnding(now - 60), false, nullptr));
    const auto kept = metadata("kept"), gone = metadata("gone");
    ASSERT_TRUE(db->insertIfNotExistsRawEventMetadata(kept, nullptr));
    ASSERT_TRUE(db->insertIfNotExistsRawEventMetadata(gone, nullptr));
    // One event lies beyond the maximum age in the past and one more than two days beyond it in
    // the future; only "recent" survives the sweep.
    ASSERT_TRUE(db->insertRawEvent(event("too_old", now - maxAge - 60), fingerprint(gone), false, nullptr));
    ASSERT_TRUE(db->insertRawEvent(event("from_the_future", now + maxAge + 2 * 86400), fingerprint(gone),
                                   false, nullptr));
    ASSERT_TRUE(db->insertRawEvent(event("recent", now - 60), fingerprint(kept), false, nullptr));
    auto rows = [&](const char* table) { return db->store()->rowCountForTable(table, nullptr).value_or(-1); };

    // Within the interval since the last sweep nothing goes.
    EXPECT_EQ(0, db->maybeDeleteStaleData(nullptr).value_or(-1));
    EXPECT_EQ(3, rows("raw_events"));
    EXPECT_EQ(2, rows("queue"));

    // Once the interval has passed, the sweep runs: old and future raw events go, the metadata
    // that only they used goes, and the old bundle is dropped from the queue.
    clock.advance(config->databaseDeleteStaleBundlesInterval() + 1);
    EXPECT_EQ(1, db->maybeDeleteStaleData(nullptr).value_or(-1));
    EXPECT_EQ(1, rows("raw_events"));
    EXPECT_TRUE(*db->containsRawEvent(fingerprint(kept), nullptr));
    // The metadata no event uses any more goes with them.
    EXPECT_EQ(1, rows("raw_events_metadata"));
    EXPECT_TRUE(db->queryRawEventsMetadata(fingerprint(kept), nullptr));
    EXPECT_EQ(1, rows("queue"));

    // Ages are checked against their own bound: a negative one deletes nothing.
    fnd::Error error;
    // A negative maximum age is refused with false for both tables, and the row counts stay
    // unchanged.
    EXPECT_FALSE(db->deleteStaleRawEventsData(-1, &error));
    EXPECT_FALSE(db->deleteStaleBundles(-1, &error));
    EXPECT_EQ(1, rows("raw_events"));
    EXPECT_EQ(1, rows("queue"));
}

}  // namespace
