/*
 * Exercises RUZHeartbeatInfo and its storage inside a temporary sandbox root that is removed
 * before and after each test. A virtual clock controls the current date. The tests cover the exact
 * one-day boundary, a stored date in the future, a failing atomic write, an unreadable file, and
 * two processes writing tags at once.
 */
#include "ruzoduve/core/RUZHeartbeatInfo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/FileManager.h"
#include "ruzoduve/utilities/SecondProcessTestSupport.h"
#include "ruzoduve/utilities/VDUHeartbeatDateStorage.h"

namespace {

class HeartbeatTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process ID in the directory name keeps concurrent test processes apart. The child
        // process is pointed at this same root through LARKSPAN_HOME.
        root_ = std::filesystem::temp_directory_path() / ("ruzheartbeat-" + std::to_string(getpid()));
        std::filesystem::remove_all(root_);
        fnd::FileManager::setSandboxRoot(root_.string());
    }
    void TearDown() override {
        fnd::FileManager::setSandboxRoot("");
        std::filesystem::remove_all(root_);
    }
    std::string file(const char* name) {
        // Where the storage file named `name` is expected under the sandbox root.
        return (root_ / "Library/Application Support/Vodade/VIROzo" / name).string();
    }
    std::filesystem::path root_;
};

TEST_F(HeartbeatTest, DueOncePerDayByTheClock) {
    dispatch::VirtualClock clock;
    // Neither the tag nor "GLOBAL" has a date yet, so both are due and both are stored; the
    // immediate repeat finds neither due.
    EXPECT_EQ(RUZHeartbeatInfo::heartbeatCodeForTag("ruzo-installations"), RUZHeartbeatInfoCodeCombined);
    EXPECT_TRUE(std::filesystem::exists(file("HEARTBEAT_INFO_STORAGE")));
    EXPECT_EQ(RUZHeartbeatInfo::heartbeatCodeForTag("ruzo-installations"), RUZHeartbeatInfoCodeNone);
    // At 86,399 s the tag is still one second short; the next second makes exactly a day, which is
    // due.
    clock.advance(86399);
    EXPECT_FALSE(RUZHeartbeatInfo::updateIfNeededHeartbeatDateForTag("ruzo-installations"));
    clock.advance(1);
    EXPECT_TRUE(RUZHeartbeatInfo::updateIfNeededHeartbeatDateForTag("ruzo-installations"));
    EXPECT_FALSE(RUZHeartbeatInfo::updateIfNeededHeartbeatDateForTag("ruzo-installations")) << "renewed";
    // Only the tag was renewed at 86,400 s, so "GLOBAL", stored at the start, is now a day old and
    // due together with the new tag "other". That call renews "GLOBAL", so "third" gets only the
    // SDK bit.
    EXPECT_EQ(RUZHeartbeatInfo::heartbeatCodeForTag("other"), RUZHeartbeatInfoCodeCombined)
        << "GLOBAL a day old";
    EXPECT_EQ(RUZHeartbeatInfo::heartbeatCodeForTag("third"), RUZHeartbeatInfoCodeSDK)
        << "GLOBAL just renewed";
}

TEST_F(HeartbeatTest, StoredDateInTheFutureIsNotDue) {
    dispatch::VirtualClock clock;
    VDUHeartbeatDateStorage storage("HEARTBEAT_INFO_STORAGE");
    // One hour ahead of the virtual clock.
    ASSERT_TRUE(
        storage.setHearbeatDate(fnd::Date::fromUnix(dispatch::Clock::date().unixSeconds() + 3600), "t"));
    EXPECT_FALSE(RUZHeartbeatInfo::updateIfNeededHeartbeatDateForTag("t"));
}

TEST_F(HeartbeatTest, AWriteThatFailsSaysSoAndKeepsTheStoredDates) {
    VDUHeartbeatDateStorage storage("HEARTBEAT_INFO_STORAGE");
    ASSERT_TRUE(storage.setHearbeatDate(fnd::Date::fromUnix(1'700'000'000), "kept"));
    // The hook fails the write with ENOSPC once the temporary copy is written, so setHearbeatDate
    // reports false and the earlier date must still read back.
    fnd::FileManager::setAtomicWriteHook([](fnd::AtomicWriteStage stage, const std::string&, const std::string&) {
        return stage == fnd::AtomicWriteStage::TemporaryWritten ? ENOSPC : 0;
    });
    EXPECT_FALSE(storage.setHearbeatDate(fnd::Date::fromUnix(1'800'000'000), "kept"));
    fnd::FileManager::setAtomicWriteHook(nullptr);
    EXPECT_EQ(storage.heartbeatDateForTag("kept"), fnd::Date::fromUnix(1'700'000'000));
}

TEST_F(HeartbeatTest, UnreadableFileMeansDue) {
    dispatch::VirtualClock clock;
    VDUHeartbeatDateStorage storage("HEARTBEAT_INFO_STORAGE");
    std::filesystem::create_directories(std::filesystem::path(storage.filePath()).parent_path());
    // Bytes that do not decode read as no date, so the tag is due and the update leaves a readable
    // file.
    std::ofstream(storage.filePath()) << "garbage that is no archive";
    EXPECT_FALSE(storage.heartbeatDateForTag("t"));
    EXPECT_TRUE(RUZHeartbeatInfo::updateIfNeededHeartbeatDateForTag("t"));
    EXPECT_TRUE(storage.heartbeatDateForTag("t"));
}

// Run in a second process: stores forty tags of one prefix while the first process stores
// its own.
TEST(HeartbeatSecondProcess, StoresTags) {
    // Does nothing unless launched by runInSecondProcess, which supplies the tag prefix in
    // LK_TAG_PREFIX.
    if (!ruzoduve_test::isSecondProcess()) GTEST_SKIP() << "runs as a second process";
    VDUHeartbeatDateStorage storage("HEARTBEAT_INFO_STORAGE");
    const std::string prefix = std::getenv("LK_TAG_PREFIX");
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(storage.setHearbeatDate(fnd::Date::fromUnix(1'700'000'000), prefix + std::to_string(i)));
}

TEST_F(HeartbeatTest, TwoProcessesStoringDifferentTagsKeepBoth) {
    // The child writes forty "child-" tags while this process writes forty "parent-" tags. After
    // the join all eighty must read back, so neither process's writes may drop the other's tags.
    std::thread other([&] {
        EXPECT_EQ(
            ruzoduve_test::runInSecondProcess("HeartbeatSecondProcess.StoresTags",
                                              {"LARKSPAN_HOME=" + root_.string(), "LK_TAG_PREFIX=child-"}),
            0);
    });
    VDUHeartbeatDateStorage storage("HEARTBEAT_INFO_STORAGE");
    for (int i = 0; i < 40; ++i)
        EXPECT_TRUE(
            storage.setHearbeatDate(fnd::Date::fromUnix(1'700'000'000), "parent-" + std::to_string(i)));
    other.join();
    for (const char* prefix : {"parent-", "child-"})
        for (int i = 0; i < 40; ++i)
            EXPECT_TRUE(storage.heartbeatDateForTag(prefix + std::to_string(i))) << prefix << i;
}

}  // namespace
