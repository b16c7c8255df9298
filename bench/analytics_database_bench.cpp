// The measurement database under the load it is sized for: the per-event transaction
// (aggregates, daily counts, metadata, absolute limit, raw event) beside 100,000 raw
// events; opening (with its integrity check) a file of 100,000 raw events and 100 queued
// bundles; reading 100 queued bundles of 64 KiB each.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "analytics/messages/NanoAccessors.h"
#include "analytics/model/VZAStringAdditions.h"
#include "analytics/store/VZADatabase.h"
#include "platform/foundation/FileManager.h"

namespace {

// mkdtemp replaces the XXXXXX in place with a unique name and creates the directory. On failure
// the benchmark aborts, since every case needs its own empty directory.
std::string analyticsDatabaseBenchDirectory() {
    char templ[] = "/tmp/vza-db-bench-XXXXXX";
    if (!::mkdtemp(templ)) std::abort();
    return templ;
}

// Writes the rows through plain SQLite, not through VZADatabase, using a recursive CTE that counts
// i from 1 to rawEvents. Row i gets name 'e' || i, a timestamp i × 0.01 s before now, fingerprint
// 1 and 60 random bytes. So 100,000 rows reach back 1,000 seconds.
void analyticsDatabaseBenchFill(const std::string& path, int64_t rawEvents) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    std::string sql =
        "PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS raw_events (name TEXT NOT NULL, timestamp REAL "
        "NOT "
        "NULL, metadata_fingerprint INTEGER NOT NULL, data BLOB NOT NULL, is_realtime INTEGER);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(rawEvents) +
        ") INSERT INTO raw_events SELECT 'e' || i, CAST(strftime('%s','now') AS REAL) - i * 0.01, 1, randomblob(60), 0 FROM n;";
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    sqlite3_close(db);
}

// With padding the app ID is replaced by a text of that many letters, which sets the stored size
// of the bundle. For example, 65536 makes a bundle of about 64 KiB.
VZAPBMeasurementBundle analyticsDatabaseBenchBundle(size_t padding) {
    VZAPBMeasurementBundle bundle;
    NanoSetString(&bundle, VZAPBSlot::MeasurementBundle::kAppId, fnd::Value(std::string("app")));
    NanoSetInt64(&bundle, VZAPBSlot::MeasurementBundle::kEndTimestampMillis,
                 int64_t(VZADatabase::now() * 1000));
    if (padding) {
        std::string text;
        // Each letter comes from (i * 7919) % 26, an offset from 'a', so the letter changes with
        // the position.
        for (size_t i = 0; i < padding; ++i) text.push_back(char('a' + (i * 7919 % 26)));
        NanoSetString(&bundle, VZAPBSlot::MeasurementBundle::kAppId, fnd::Value(text));
    }
    return bundle;
}

void BM_AnalyticsDatabaseEventTransaction(benchmark::State& state) {
    auto dir = analyticsDatabaseBenchDirectory();
    analyticsDatabaseBenchFill(dir + "/m.sql", 100000);
    auto db = VZADatabase::createAtPath(dir + "/m.sql", nullptr, nullptr);
    if (!db) std::abort();
    auto metadata = analyticsDatabaseBenchBundle(0);
    // The metadata fingerprint is the 64-bit MD5 value of the encoded metadata bundle. Every raw
    // event inserted below carries this same fingerprint.
    int64_t fingerprint = VZA64LSBMD5(*metadata.protoBuffer());
    VZAParameters parameters;
    parameters.set("value", VZAValue(int64_t(3)));
    auto event = *VZAEvent::make("app", true, "tap", 1, 0, parameters);
    int64_t n = 0;
    for (auto _ : state) {
        ++n;
        // Each iteration is one transaction of the per-event steps. If the lambda returns false,
        // the transaction fails and the benchmark aborts.
        bool done = db->performTransaction([&] {
            auto aggregates = db->eventCounters().eventAggregatesWithName("tap", nullptr);
            (void)aggregates;  // read as the engine reads it, rewritten below
            auto updated = VZAEventAggregates::make("tap", int32_t(n), 1, 1, double(n));
            auto counts = db->eventCounters().dailyCounts(nullptr);
            if (!counts) return false;
            counts->incrementCountsForCurrentDay(counts->day(), true, false);
            // The steps are joined by &&, so the first one that fails skips the rest and makes the
            // transaction return false.
            return db->insertIfNotExistsRawEventMetadata(metadata, nullptr) &&
                   db->deleteRawEventsOverAbsoluteLimit(nullptr) &&
                   db->eventCounters().updateEventAggregates(*updated, nullptr) &&
                   db->eventCounters().updateDailyCounts(*counts, nullptr) &&
                   db->insertRawEvent(event, fingerprint, false, nullptr);
        });
        if (!done) std::abort();
    }
    state.SetItemsProcessed(state.iterations());
    // The database is released first, so its file is closed before the directory is removed.
    db.reset();
    (void)fnd::FileManager::defaultManager().removeItem(dir);
}
BENCHMARK(BM_AnalyticsDatabaseEventTransaction)->Unit(benchmark::kMillisecond);

void BM_AnalyticsDatabaseOpen(benchmark::State& state) {
    auto dir = analyticsDatabaseBenchDirectory();
    analyticsDatabaseBenchFill(dir + "/m.sql", 100000);
    {
        // The setup handle lives in this inner scope, so it is closed before the timed opens
        // begin.
        auto db = VZADatabase::createAtPath(dir + "/m.sql", nullptr, nullptr);
        if (!db) std::abort();
        // Queues 100 bundles with 4096-letter app IDs in one transaction beside the 100,000 raw
        // events.
        db->performTransaction([&] {
            for (int i = 0; i < 100; ++i) {
                if (!db->insertBundle(analyticsDatabaseBenchBundle(4096), false, nullptr)) return false;
            }
            return true;
        });
    }
    for (auto _ : state) {
        auto db = VZADatabase::createAtPath(dir + "/m.sql", nullptr, nullptr);
        // Each iteration opens the file afresh. The row count must still be 100,000 after the
        // open, or the benchmark aborts.
        if (!db || *db->store()->rowCountForTable("raw_events", nullptr) != 100000) std::abort();
    }
    (void)fnd::FileManager::defaultManager().removeItem(dir);
}
BENCHMARK(BM_AnalyticsDatabaseOpen)->Unit(benchmark::kMillisecond);

void BM_AnalyticsDatabaseReadBundles(benchmark::State& state) {
    auto dir = analyticsDatabaseBenchDirectory();
    auto db = VZADatabase::createAtPath(dir + "/m.sql", nullptr, nullptr);
    if (!db) std::abort();
    db->performTransaction([&] {
        for (int i = 0; i < 100; ++i) {
            if (!db->insertBundle(analyticsDatabaseBenchBundle(65536), false, nullptr)) return false;
        }
        return true;
    });
    for (auto _ : state) {
        // The limits are 100 bundles and 100 << 20 = 104,857,600 bytes. The 100 bundles of about
        // 64 KiB come to roughly 6.6 MB, and the benchmark aborts unless all 100 are returned.
        auto bundles = db->queryBundles(100, int64_t(100) << 20, nullptr);
        if (!bundles || bundles->size() != 100) std::abort();
    }
    // Throughput is counted from the padding size, 100 × 65,536 bytes per iteration, not from the
    // encoded row size.
    state.SetBytesProcessed(state.iterations() * 100 * 65536);
    db.reset();
    (void)fnd::FileManager::defaultManager().removeItem(dir);
}
BENCHMARK(BM_AnalyticsDatabaseReadBundles)->Unit(benchmark::kMillisecond);

}  // namespace
