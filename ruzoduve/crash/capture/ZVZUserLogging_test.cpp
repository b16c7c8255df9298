/*
 * Tests for user logging. They start a real crash-time context in a scratch directory, write
 * through the public entry points, and read the record files back with the file reader. Each test
 * calls start(), writes, and waits for queued compaction or rotation with drain() or an explicit
 * sync on the logging queue. It then checks line counts, decoded values and whether files exist.
 * The kill test runs this same binary as a child that sets keys without end, kills it with SIGKILL
 * at a different point each round, and checks that every key whose write returned survived.
 */
#include "ruzoduve/crash/capture/ZVZUserLogging.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/Queue.h"
#include "ruzoduve/crash/RUZZerozidevezReport.h"
#include "ruzoduve/crash/ZVZInternalReport.h"
#include "ruzoduve/crash/capture/CrashTestSupport.h"
#include "ruzoduve/crash/capture/ZVZContext.h"
#include "ruzoduve/crash/capture/ZVZException.h"
#include "ruzoduve/crash/support/ZVZFileReader.h"
#include "ruzoduve/crash/capture/ZVZRecordFileNames.h"
#include "ruzoduve/utilities/SecondProcessTestSupport.h"

namespace {

class ZVZUserLoggingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = zvz_test::makeScratchDirectory("userlog");
        // The child process gets the parent's directory through this variable, so the files it
        // leaves behind are the ones the parent reads after killing it.
        if (const char* shared = std::getenv("ZVZ_USERLOG_DIR")) dir_ = shared;
    }
    // Both root paths name the same directory, so the current run's files and any previous-crash
    // files share it. maxCustomExceptions is fixed at 8, and the defaults give 64000 bytes of log
    // and 64 user keys.
    void start(bool errorsEnabled = true, uint32_t maxLogSize = 64000, uint32_t maxKeys = 64) {
        ZVZContextInitData data;
        data.rootPath = dir_.string();
        data.previouslyCrashedFileRootPath = dir_.string();
        data.errorsEnabled = errorsEnabled;
        data.maxCustomExceptions = 8;
        data.maxLogSize = maxLogSize;
        data.maxKeyValues = maxKeys;
        ASSERT_TRUE(ZVZContextInitializeWithData(data));
        ASSERT_TRUE(zvz_test::waitUntilContextInitialized());
    }
    // Everything queued behind the writes so far (compaction, rotation) has run.
    void drain() {
        ZVZContextLoggingQueue().sync([] {});
    }
    ZVZUserLoggingEntries userEntries() {
        // decodeHex is true, so the tests compare plain text. The read skips the context check, so
        // it also works on files from another run.
        return ZVZUserLoggingReadKVEntries(gZVZContext.load()->logging.userKVStorage, true);
    }
    // Counts the file's entries that hold the given section ("kv", "log", "error"). A missing or
    // unreadable file counts 0.
    size_t lines(const char* name, const char* section) {
        auto read = ZVZFileReadSections((dir_ / name).c_str(), false);
        size_t n = 0;
        if (read)
            for (const auto& line : *read) n += line.dictionary().contains(section) ? 1 : 0;
        return n;
    }
    bool exists(const char* name) { return std::filesystem::exists(dir_ / name); }
    std::filesystem::path dir_;
};

// The 64th write brings the counter to maxIncrementalCount, which triggers exactly one compaction.
// That compaction moves all 64 keys into the compacted file and deletes the incremental one. k0
// comes first because it is the least recently set.
TEST_F(ZVZUserLoggingTest, SixtyFourKeysSetOneByOneAreCompactedOnce) {
    start();
    for (int i = 0; i < 64; ++i) {
        fnd::Value value(std::string("v") + std::to_string(i));
        ZVZUserLoggingRecordUserKeyValue("k" + std::to_string(i), &value);
    }
    drain();
    EXPECT_FALSE(exists(kZVZUserIncrementalKVFile));
    EXPECT_EQ(lines(kZVZUserCompactedKVFile, "kv"), 64u);
    auto entries = userEntries();
    ASSERT_EQ(entries.size(), 64u);
    EXPECT_EQ(entries[0], (std::pair<std::string, std::optional<std::string>>{"k0", "v0"}));
}

// Three rules are checked. A second write to "a" replaces its value. A null value pointer is
// stored as the text "<null>", not as a removal. A number is stored as its text form "7".
TEST_F(ZVZUserLoggingTest, LaterValuesWinMissingValuesAreTextAndOnlyANullWriteRemoves) {
    start();
    fnd::Value first("first"), second("second"), number(int64_t(7));
    ZVZUserLoggingRecordUserKeyValue("a", &first);
    ZVZUserLoggingRecordUserKeyValue("a", &second);
    ZVZUserLoggingRecordUserKeyValue("b", nullptr);
    ZVZUserLoggingRecordUserKeysAndValues(fnd::Dictionary{{"c", number}});
    ZVZUserLoggingRecordUserKeyValue("", &first);  // refused
    // Only four keys were written, well below 64, so nothing would trigger compaction; the test
    // runs it explicitly on the queue.
    ZVZContextLoggingQueue().sync(
        [] { ZVZUserLoggingCompactKVEntries(&gZVZContext.load()->logging.userKVStorage); });
    auto entries = userEntries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].first, "a");
    EXPECT_EQ(entries[0].second, "second");
    EXPECT_EQ(entries[1].second, "<null>");
    EXPECT_EQ(entries[2].second, "7");

    // WriteInternalKeyValue runs on the caller's thread, so the test runs it inside one queue turn
    // to order its writes before the compaction.
    ZVZContextLoggingQueue().sync([] {
        ZVZUserLoggingWriteInternalKeyValue("user", std::string("u1"));
        ZVZUserLoggingWriteInternalKeyValue("state", std::string("active"));
        // A nullopt value removes "user" at compaction, so only "state" is left.
        ZVZUserLoggingWriteInternalKeyValue("user", std::nullopt);
        ZVZUserLoggingCompactKVEntries(&gZVZContext.load()->logging.internalKVStorage);
    });
    auto internal = ZVZUserLoggingReadKVEntries(gZVZContext.load()->logging.internalKVStorage, true);
    ASSERT_EQ(internal.size(), 1u);
    EXPECT_EQ(internal[0].first, "state");
}

// Seventy distinct keys are written, then k0 again, so the recency order is k1..k69 followed by
// k0. Keeping 64 drops the 6 oldest, k1..k6. The drop is reported in the internal log file.
TEST_F(ZVZUserLoggingTest, CompactionAboveTheLimitDropsTheLeastRecentlySetKeys) {
    start();
    for (int i = 0; i < 70; ++i) {
        fnd::Value value(std::to_string(i));
        ZVZUserLoggingRecordUserKeyValue("k" + std::to_string(i), &value);
    }
    fnd::Value again("again");
    ZVZUserLoggingRecordUserKeyValue("k0", &again);  // k0 is recent again
    ZVZContextLoggingQueue().sync(
        [] { ZVZUserLoggingCompactKVEntries(&gZVZContext.load()->logging.userKVStorage); });
    auto entries = userEntries();
    ASSERT_EQ(entries.size(), 64u);
    std::set<std::string> keys;
    for (const auto& entry : entries) keys.insert(entry.first);
    EXPECT_TRUE(keys.count("k0"));
    for (int i = 1; i <= 6; ++i) EXPECT_FALSE(keys.count("k" + std::to_string(i))) << i;
    EXPECT_TRUE(keys.count("k7"));
    EXPECT_NE(zvz_test::readFile(dir_ / kZVZInternalLogFile)
                  .find("Truncating 6 keys from KV set, which is above max 64"),
              std::string::npos);
}

TEST_F(ZVZUserLoggingTest, ALongLogLineIsCutToTheLimit) {
    start();
    // The store is restricted by size. This entry goes past 64000 bytes and fills A, so the pair
    // swaps and "short" is written to B.
    ZVZLog(std::string(70000, 'x'));
    ZVZLog("short");
    drain();
    auto read = ZVZFileReadSections((dir_ / kZVZLogBFile).c_str(), false);
    auto readA = ZVZFileReadSections((dir_ / kZVZLogAFile).c_str(), false);
    // The long line filled A past its limit: the next line went to B.
    ASSERT_TRUE(readA);
    ASSERT_EQ(readA->size(), 1u);
    auto text = ZVZFileHexDecodeString((*readA)[0]["log"]["msg"].string());
    ASSERT_TRUE(text);
    // The decoded message is cut to maxLogSize, the 64000 passed to start().
    EXPECT_EQ(text->size(), 64000u);
    EXPECT_GT((*readA)[0]["log"]["time"].unsignedValue(), 1700000000000u);
    ASSERT_TRUE(read && read->size() == 1);
    EXPECT_EQ(ZVZFileHexDecodeString((*read)[0]["log"]["msg"].string()), "short");
}

// An error pair holds 8 entries per file. After 8 errors A is full and later errors go to B. The
// 16th fills B, and the swap back to A deletes A's old contents.
TEST_F(ZVZUserLoggingTest, ErrorsRotateThroughTheABPairByEightEntries) {
    start();
    for (int i = 1; i <= 16; ++i) {
        // Each error gets its own code i, so entries in different files can be told apart.
        fnd::Error error("com.example", i, fnd::Dictionary{{"why", fnd::Value("because")}});
        ZVZUserLoggingRecordError(&error, nullptr);
        drain();
        if (i == 8) {
            EXPECT_EQ(lines(kZVZErrorsAFile, "error"), 8u);
        }
    }
    // The ninth to sixteenth filled B; turning back to A deleted the first eight.
    EXPECT_EQ(lines(kZVZErrorsBFile, "error"), 8u);
    EXPECT_FALSE(exists(kZVZErrorsAFile));
    fnd::Error seventeen("com.example", 17, fnd::Dictionary());
    fnd::Dictionary extra{{"screen", fnd::Value("home")}};
    // The 17th error has an empty info dictionary and separate extra info.
    ZVZUserLoggingRecordError(&seventeen, &extra);
    drain();
    auto a = ZVZFileReadSections((dir_ / kZVZErrorsAFile).c_str(), false);
    ASSERT_TRUE(a && a->size() == 1);
    const fnd::Value& error = (*a)[0]["error"];
    EXPECT_EQ(error["code"].integerValue(), 17);
    EXPECT_EQ(ZVZFileHexDecodeString(error["domain"].string()), "com.example");
    EXPECT_GE(error["stacktrace"].count(), 1u);
    // Empty error info writes no "info" field. Extra info is written as key/value pairs with hex
    // texts.
    EXPECT_FALSE(error.dictionary().contains("info"));
    EXPECT_EQ(ZVZFileHexDecodeString(error["extra_info"][0][1].string()), "home");
    EXPECT_EQ(lines(kZVZErrorsBFile, "error"), 8u);
}

TEST_F(ZVZUserLoggingTest, CustomExceptionsGoToTheirOwnPairAndErrorsCanBeSwitchedOff) {
    // errorsEnabled false makes error recording write nothing, while custom exceptions still go to
    // their own pair.
    start(false);
    fnd::Error error("com.example", 1, fnd::Dictionary());
    ZVZUserLoggingRecordError(&error, nullptr);
    RUZExceptionModel model("Custom", "it went wrong");
    model.setStackTrace({RUZStackFrame::stackFrameWithSymbol("main", "main.cpp", 12)});
    ZVZExceptionRecordModel(model);
    drain();
    EXPECT_FALSE(exists(kZVZErrorsAFile));
    auto read = ZVZFileReadSections((dir_ / kZVZCustomExceptionAFile).c_str(), false);
    ASSERT_TRUE(read && read->size() == 1);
    const fnd::Value& exception = (*read)[0]["exception"];
    EXPECT_EQ(exception["type"].string(), "custom");
    // The symbol is stored as hex and the line number as a plain unsigned value.
    EXPECT_EQ(ZVZFileHexDecodeString(exception["frames"][0]["symbol"].string()), "main");
    EXPECT_EQ(exception["frames"][0]["line"].unsignedValue(), 12u);
}

TEST_F(ZVZUserLoggingTest, NothingIsRecordedBeforeTheContextIsInitialized) {
    // A context whose stores are set up but which is not marked initialized yet.
    zvz_test::ScopedLogContext uninitialized(dir_);
    // The stores hold views of these strings, so the strings must live as long as the scoped
    // context.
    const std::string logA = (dir_ / kZVZLogAFile).string(), logB = (dir_ / kZVZLogBFile).string();
    const std::string incremental = (dir_ / kZVZUserIncrementalKVFile).string();
    const std::string compacted = (dir_ / kZVZUserCompactedKVFile).string();
    // This log store is restricted by size, so it has no entry counter, matching the rule that
    // such stores keep none.
    uninitialized.readOnly().logging.logStorage = {logA.c_str(), logB.c_str(), 64000, 0, true, nullptr};
    uninitialized.readOnly().logging.userKVStorage = {incremental.c_str(), compacted.c_str(), 64, 64};
    uninitialized.writable().logging.activeLog.path.store(logA.c_str());
    ZVZLog("too early");
    fnd::Value value("v");
    ZVZUserLoggingRecordUserKeyValue("k", &value);
    EXPECT_FALSE(exists(kZVZLogAFile));
    EXPECT_FALSE(exists(kZVZUserIncrementalKVFile));
}

TEST_F(ZVZUserLoggingTest, ManyWritersAtOnceLoseNothing) {
    start();
    // 8 writers × 40 gives 320 distinct keys and 320 log lines.
    constexpr int kWriters = 8, kEach = 40;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([w] {
            for (int i = 0; i < kEach; ++i) {
                std::string key = "w" + std::to_string(w) + "-" + std::to_string(i);
                fnd::Value value(key);
                ZVZUserLoggingRecordUserKeyValue(key, &value);
                ZVZLog(key);
            }
        });
    }
    for (auto& writer : writers) writer.join();
    drain();
    ZVZContextLoggingQueue().sync(
        [] { ZVZUserLoggingCompactKVEntries(&gZVZContext.load()->logging.userKVStorage); });
    // 320 keys: compaction keeps 64.
    EXPECT_EQ(userEntries().size(), 64u);
    // Both files are summed, so a swap from A to B during the run does not change the count.
    EXPECT_EQ(lines(kZVZLogAFile, "log") + lines(kZVZLogBFile, "log"), size_t(kWriters * kEach));
}

// This launch's stores and counters are the crash-time context's own; a new launch starts
// them afresh in its own report directory and the earlier one's files stay as they were.
TEST_F(ZVZUserLoggingTest, TheStateIsTheContextsAndANewLaunchStartsItAfresh) {
    start();
    const ZVZLoggingReadOnlyContext& stores = gZVZContext.load()->logging;
    ZVZLoggingWritableContext& state = gZVZWritableContext.load()->logging;
    EXPECT_EQ(std::string(stores.errorStorage.aPath), (dir_ / kZVZErrorsAFile).string());
    EXPECT_EQ(std::string(stores.userKVStorage.compactedPath), (dir_ / kZVZUserCompactedKVFile).string());
    EXPECT_EQ(stores.userKVStorage.maxCount, 64u);
    // The internal store's limit (32) does not follow maxKeys (64).
    EXPECT_EQ(stores.internalKVStorage.maxCount, 32u);
    // The store's entry counter points into the writable context, so rotation updates the
    // context's state directly.
    EXPECT_EQ(stores.errorStorage.entryCount, &state.errorsCount);
    EXPECT_EQ(stores.customExceptionStorage.entryCount,
              &gZVZWritableContext.load()->exception.customExceptionCount);
    for (int i = 1; i <= 9; ++i) {
        fnd::Error error("com.example", i, fnd::Dictionary());
        ZVZUserLoggingRecordError(&error, nullptr);
    }
    fnd::Value value("v");
    ZVZUserLoggingRecordUserKeyValue("k", &value);
    // Eight filled A: the ninth went to B, and counts there.
    EXPECT_EQ(state.activeErrors.path.load(), stores.errorStorage.bPath);
    EXPECT_EQ(state.errorsCount, 1u);
    // One user key so far: the counter is 1, still far below the compaction threshold.
    EXPECT_EQ(state.userKVCount, 1u);
    EXPECT_EQ(state.activeLog.path.load(), stores.logStorage.aPath);

    const auto earlier = dir_;
    dir_ = zvz_test::makeScratchDirectory("userlog-next");
    // A second start in a new directory rebuilds both context parts. Paths, active files and
    // counters begin again at A and 0.
    start();
    const ZVZLoggingReadOnlyContext& next = gZVZContext.load()->logging;
    ZVZLoggingWritableContext& nextState = gZVZWritableContext.load()->logging;
    EXPECT_EQ(std::string(next.errorStorage.aPath), (dir_ / kZVZErrorsAFile).string());
    EXPECT_EQ(nextState.activeErrors.path.load(), next.errorStorage.aPath);
    EXPECT_EQ(nextState.errorsCount, 0u);
    EXPECT_EQ(nextState.userKVCount, 0u);
    fnd::Error error("com.example", 10, fnd::Dictionary());
    ZVZUserLoggingRecordError(&error, nullptr);
    EXPECT_EQ(lines(kZVZErrorsAFile, "error"), 1u);
    // The earlier run's directory still holds 8 errors in A and 1 in B, untouched by the new
    // launch.
    dir_ = earlier;
    EXPECT_EQ(lines(kZVZErrorsAFile, "error"), 8u);
    EXPECT_EQ(lines(kZVZErrorsBFile, "error"), 1u);
}

// An earlier report's stores are the report's: a write that fills one is compacted before
// the call returns, so nothing queued outlives the report.
TEST_F(ZVZUserLoggingTest, AnEarlierReportsStoresLeaveNothingQueuedBehindThem) {
    start();
    const auto folder = dir_ / "earlier";
    std::filesystem::create_directories(folder);
    {
        auto report = std::make_unique<RUZZerozidevezReport>(
            std::make_shared<ZVZInternalReport>(folder.string(), "earlier"));
        // Sixty-four custom values reach the report store's compaction threshold. The block ends
        // and destroys the report before drain() runs.
        for (int i = 0; i < 64; ++i) {
            fnd::Value value("v" + std::to_string(i));
            report->setCustomValue(&value, "k" + std::to_string(i));
        }
        for (int i = 0; i < 3; ++i) report->log("line " + std::to_string(i));
    }
    // The compaction queued by the 64th key runs after the report (and its store) is gone.
    drain();
    EXPECT_FALSE(std::filesystem::exists(folder / kZVZUserIncrementalKVFile));
    EXPECT_TRUE(std::filesystem::exists(folder / kZVZUserCompactedKVFile));
    const std::string incremental = (folder / kZVZUserIncrementalKVFile).string();
    const std::string compacted = (folder / kZVZUserCompactedKVFile).string();
    // The store is rebuilt from local strings with limits of 64 and 64, because the report that
    // owned the store is gone.
    EXPECT_EQ(ZVZUserLoggingReadKVEntries({incremental.c_str(), compacted.c_str(), 64, 64}, true).size(),
              64u);
    auto log = ZVZFileReadSections((folder / kZVZLogAFile).c_str(), false);
    ASSERT_TRUE(log);
    EXPECT_EQ(log->size(), 3u);
    EXPECT_FALSE(exists(kZVZUserIncrementalKVFile)) << "the run's own store is untouched";
}

// The child: sets keys one by one for ever, saying each one it finished.
TEST_F(ZVZUserLoggingTest, ChildSetsKeysUntilKilled) {
    // Runs only as the child started by AKillDuringCompactionLosesNoKey, which sets both the
    // second-process marker and the directory.
    if (!ruzoduve_test::isSecondProcess() || !std::getenv("ZVZ_USERLOG_DIR"))
        GTEST_SKIP() << "runs in a child";
    // The 1000-key limit is above the 500 keys used, so compaction never drops a key and every
    // loss would be real.
    start(true, 64000, 1000);
    for (int i = 0;; ++i) {
        fnd::Value value("v" + std::to_string(i));
        // Keys cycle modulo 500, so each key is rewritten with rising values. For example, k3 gets
        // v3, then v503, then v1003. The line is printed only after the call returns, when its
        // write is on disk.
        ZVZUserLoggingRecordUserKeyValue("k" + std::to_string(i % 500), &value);
        std::printf("set %d\n", i);
        std::fflush(stdout);
    }
}

TEST_F(ZVZUserLoggingTest, AKillDuringCompactionLosesNoKey) {
    if (ruzoduve_test::isSecondProcess()) GTEST_SKIP();
    for (int round = 0; round < 5; ++round) {
        dir_ = zvz_test::makeScratchDirectory("userlog-kill");
        // The child inherits only these variables: the marker, the directory, and any of HOME,
        // PATH and the sanitizer options that are set.
        std::vector<std::string> env{"LK_SECOND_PROCESS=1", "ZVZ_USERLOG_DIR=" + dir_.string()};
        for (const char* name : {"HOME", "PATH", "TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS"})
            if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
        lktest::ChildProcess child;
        ASSERT_TRUE(child.start(
            {"/proc/self/exe", "--gtest_filter=ZVZUserLoggingTest.ChildSetsKeysUntilKilled"}, env, 1));
        // Let it pass several compactions, a different number each round.
        std::string line = child.waitFor("set " + std::to_string(300 + round * 137), 60);
        ASSERT_FALSE(line.empty());
        child.stop(SIGKILL, 10);
        // The child may have printed past the awaited line, so the check uses the highest index it
        // reported.
        int last = -1;
        for (const auto& l : child.lines)
            if (l.rfind("set ", 0) == 0) last = std::max(last, std::stoi(l.substr(4)));
        const std::string incremental = (dir_ / kZVZUserIncrementalKVFile).string();
        const std::string compacted = (dir_ / kZVZUserCompactedKVFile).string();
        // These limits match the child's: 64 incremental entries and 1000 keys.
        ZVZUserLoggingKVStorage store{incremental.c_str(), compacted.c_str(), 64, 1000};
        auto entries = ZVZUserLoggingReadKVEntries(store, true);
        std::unordered_map<std::string, std::string> found;
        for (const auto& [key, value] : entries) found[key] = value.value_or("");
        // Every key whose write returned holds its value or a later one.
        for (int i = std::max(0, last - 499); i <= last; ++i) {
            std::string key = "k" + std::to_string(i % 500);
            ASSERT_TRUE(found.count(key)) << "round " << round << " lost " << key << " (last " << last << ")";
            // A value such as "v803" yields 803 after the leading "v" is dropped.
            int stored = std::stoi(found[key].substr(1));
            EXPECT_GE(stored, i) << key;
        }
    }
}

}  // namespace
