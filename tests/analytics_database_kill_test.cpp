// The measurement database survives kills: a child process commits event transactions
// (aggregates, daily counts, metadata, raw event), reports each commit on a pipe and is
// killed with SIGKILL at random moments, also while it re-types a 100,000-row raw_events
// table; after every kill each reported commit is there, the counters match the rows and
// the file passes its integrity check.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <filesystem>

#include "analytics/messages/NanoAccessors.h"
#include "analytics/model/VZAStringAdditions.h"
#include "analytics/store/VZADatabase.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/testing/LoadAllowance.h"

namespace {

// Each test works in its own mkdtemp directory holding the database file m.sql, and TearDown
// removes the directory.
class AnalyticsDatabaseKillTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string templ = (std::filesystem::temp_directory_path() / "vza-kill-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        root_ = templ;
        path_ = root_ + "/m.sql";
    }
    void TearDown() override { (void)fnd::FileManager::defaultManager().removeItem(root_); }

    // The child: one event transaction after another, each reported once committed.
    [[noreturn]] void commitForever(int out) {
        // Runs in the forked child; exit codes 3, 4 and 5 tell an open failure, a failed
        // transaction and a failed report apart when the child ends by itself.
        auto db = VZADatabase::createAtPath(path_, nullptr, nullptr);
        if (!db) ::_exit(3);
        VZAPBMeasurementBundle metadata;
        NanoSetString(&metadata, VZAPBSlot::MeasurementBundle::kAppId, fnd::Value(std::string("app")));
        // The fingerprint is computed once from one metadata bundle and used for every raw event,
        // so raw_events_metadata keeps a single row.
        int64_t fingerprint = VZA64LSBMD5(*metadata.protoBuffer());
        for (;;) {
            int64_t next = 0;
            // next is the row count plus one, so after n commits raw_events has n rows and
            // lifetime_count, current_bundle_count and daily_events_count all equal n. For
            // example, an empty table gives next = 1.
            bool done = db->performTransaction([&] {
                auto count = db->store()->rowCountForTable("raw_events", nullptr);
                if (!count) return false;
                next = *count + 1;
                auto event = VZAEvent::make("app", true, "tap", double(next), 0, {});
                // The chain stops at the first step that fails, and the lambda then returns false.
                return event &&
                       db->upsertDataType({{"name", std::string("tap")},
                                           {"lifetime_count", next},
                                           {"current_bundle_count", next},
                                           {"last_fire_timestamp", double(next)}},
                                          "events", "name", std::string("tap"), 1000, nullptr) &&
                       db->store()->updateRecord({{"daily_events_count", next}}, "app_metadata", "rowid",
                                                 int64_t(1), nullptr) &&
                       db->insertIfNotExistsRawEventMetadata(metadata, nullptr) &&
                       db->deleteRawEventsOverAbsoluteLimit(nullptr) &&
                       db->insertRawEvent(*event, fingerprint, false, nullptr);
            });
            if (!done) ::_exit(4);
            // A number is written only after performTransaction returned true, so every report the
            // parent reads stands for a commit that finished.
            std::string line = std::to_string(next) + "\n";
            if (::write(out, line.data(), line.size()) < 0) ::_exit(5);
        }
    }

    std::string root_;
    std::string path_;
};

// Answers -1 when the query returns no row, for example when events has no "tap" row yet.
int64_t AnalyticsDatabaseKillCount(sqlite3* db, const char* sql) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
    int64_t value = -1;
    if (sqlite3_step(s) == SQLITE_ROW) value = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    return value;
}

// Answers an empty string when there is no row or the column is NULL.
std::string AnalyticsDatabaseKillText(sqlite3* db, const char* sql) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
    std::string value;
    if (sqlite3_step(s) == SQLITE_ROW && sqlite3_column_text(s, 0)) {
        value = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    }
    sqlite3_finalize(s);
    return value;
}

TEST_F(AnalyticsDatabaseKillTest, EveryReportedCommitSurvivesSigkill) {
    // A fixed seed makes the kill times repeat from run to run.
    std::mt19937 random(20261212);
    // The database file is kept across rounds, so its rows keep growing, and reported holds the
    // highest commit number reported in any round.
    int64_t reported = 0;
    for (int round = 0; round < 12; ++round) {
        int pipeFds[2];
        ASSERT_EQ(::pipe(pipeFds), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipeFds[0]);
            commitForever(pipeFds[1]);
        }
        ::close(pipeFds[1]);
        // Read reports for a random while from the child's first commit, and for two commits
        // at least (a commit waits for the disk, which a busy machine can make slow), then
        // kill without warning.
        const auto randomWhile = std::chrono::milliseconds(std::uniform_int_distribution<int>(5, 200)(random));
        const auto giveUp = std::chrono::steady_clock::now() + lktest::allowingForLoad(60);
        // Until the first report arrives the deadline is giveUp; the first report moves it to now
        // plus randomWhile.
        auto deadline = giveUp;
        int commitsThisRound = 0;
        std::string pending;
        // Reading goes on before giveUp while the random while lasts or fewer than two commits
        // have been reported this round.
        for (auto now = std::chrono::steady_clock::now(); now < giveUp && (now < deadline || commitsThisRound < 2);
             now = std::chrono::steady_clock::now()) {
            pollfd p{pipeFds[0], POLLIN, 0};
            // A 5 ms poll that times out just loops and checks the clock again.
            if (::poll(&p, 1, 5) <= 0) continue;
            char buffer[4096];
            ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
            // Zero or a negative count means the pipe closed or failed, so reading stops.
            if (n <= 0) break;
            pending.append(buffer, size_t(n));
            // pending keeps a partial line between reads. For example, a read of "7\n8" reports 7
            // and keeps "8" until its newline arrives.
            for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
                reported = std::max<int64_t>(reported, std::stoll(pending.substr(0, nl)));
                if (commitsThisRound++ == 0) deadline = std::chrono::steady_clock::now() + randomWhile;
            }
        }
        EXPECT_GE(commitsThisRound, 2) << "round " << round;
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ::close(pipeFds[0]);
        // A child that was not ended by the signal exited by itself, and its status tells which of
        // its steps failed.
        ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself: " << WEXITSTATUS(status);

        auto db = VZADatabase::createAtPath(path_, nullptr, nullptr);
        ASSERT_TRUE(db) << "round " << round;
        sqlite3* handle = db->store()->sqliteHandle();
        EXPECT_EQ(AnalyticsDatabaseKillText(handle, "PRAGMA integrity_check"), "ok");
        int64_t rows = AnalyticsDatabaseKillCount(handle, "SELECT count(1) FROM raw_events");
        // Commits can finish after the last report read, so the table may hold more rows than
        // reported, never fewer.
        EXPECT_GE(rows, reported) << "round " << round;
        // lifetime_count must equal the row count; with no rows there is no "tap" row, and the
        // helper's -1 stands for that.
        EXPECT_EQ(AnalyticsDatabaseKillCount(handle, "SELECT lifetime_count FROM events WHERE name='tap'"),
                  rows > 0 ? rows : -1);
        if (rows > 0) {
            EXPECT_EQ(AnalyticsDatabaseKillCount(handle, "SELECT daily_events_count FROM app_metadata"),
                      rows);
        }
        // The metadata row appears with the first event, so there is one once any row exists and
        // none before.
        EXPECT_EQ(AnalyticsDatabaseKillCount(handle, "SELECT count(1) FROM raw_events_metadata"),
                  rows > 0 ? 1 : 0);
    }
    // Twelve rounds of at least two reported commits each give at least 24.
    EXPECT_GT(reported, 20);
}

TEST_F(AnalyticsDatabaseKillTest, ReTypingALargeTableSurvivesSigkill) {
    constexpr int64_t kRows = 100000;
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
        // The table is built directly in its old form, with timestamp INTEGER and 100,000 rows
        // named "e1" to "e100000", in WAL mode.
        ASSERT_EQ(
            sqlite3_exec(db,
                         "PRAGMA journal_mode=WAL;"
                         "CREATE TABLE raw_events (name TEXT NOT NULL, timestamp INTEGER NOT NULL, "
                         "metadata_fingerprint INTEGER NOT NULL, data BLOB NOT NULL);"
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
                         "INSERT INTO raw_events SELECT 'e' || i, i, 1, x'0a0b' FROM n;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
        sqlite3_close(db);
    }
    std::mt19937 random(4311);
    bool retyped = false;
    // Rounds stop once a check finds the column already retyped, at most eight of them.
    for (int round = 0; round < 8 && !retyped; ++round) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Opening with createAtPath is what the test expects to retype timestamp to REAL, and
            // the kill may cut that work off anywhere.
            auto db = VZADatabase::createAtPath(path_, nullptr, nullptr);
            ::_exit(db ? 0 : 3);
        }
        ::usleep(useconds_t(std::uniform_int_distribution<int>(1000, 150000)(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        // Whatever moment the kill hit, the file is whole: all rows, old or new form.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
        // After each kill the file must pass its integrity check, keep every row with "e1" first
        // in rowid order, and leave no raw_events_old table.
        EXPECT_EQ(AnalyticsDatabaseKillText(db, "PRAGMA integrity_check"), "ok");
        EXPECT_EQ(AnalyticsDatabaseKillCount(db, "SELECT count(1) FROM raw_events"), kRows)
            << "round " << round;
        EXPECT_EQ(AnalyticsDatabaseKillText(db, "SELECT name FROM raw_events ORDER BY rowid LIMIT 1"), "e1");
        EXPECT_EQ(
            AnalyticsDatabaseKillCount(db, "SELECT count(1) FROM sqlite_master WHERE name='raw_events_old'"),
            0);
        // Once the column reads REAL the retype finished before the kill; otherwise the next round
        // starts again from the state the file was left in.
        retyped = AnalyticsDatabaseKillText(db,
                                            "SELECT type FROM pragma_table_info('raw_events') WHERE "
                                            "name='timestamp'") == "REAL";
        sqlite3_close(db);
    }
    // A final open with no kill finishes the retype if no round did, and the table must end with
    // every row and timestamp as REAL.
    auto db = VZADatabase::createAtPath(path_, nullptr, nullptr);
    ASSERT_TRUE(db);
    EXPECT_EQ(*db->store()->rowCountForTable("raw_events", nullptr), kRows);
    EXPECT_EQ(db->store()->columnInfoForTable("raw_events", nullptr)->at("timestamp"), "REAL");
}

}  // namespace
