/*
 * Exercises the user-defaults heartbeat store over a fresh sandbox root per test, using an
 * atomic-write hook to make the suite's file fail as a full disk would. It checks that dates
 * persist for a later object, that a failed write leaves the old date, that wrong values read as
 * no date, and that two objects writing at once lose no tag.
 */
#include "ruzoduve/utilities/VDUHeartbeatDateStorageUserDefaults.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "platform/foundation/FileManager.h"

namespace {

class VDUHeartbeatDateStorageUserDefaultsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps apart the roots of test processes that run at once.
        root_ = std::filesystem::temp_directory_path() / ("vduheartbeatdefaults-" + std::to_string(getpid()));
        std::filesystem::remove_all(root_);
        fnd::FileManager::setSandboxRoot(root_.string());
    }
    void TearDown() override {
        // Cleared here too, so a test that fails before clearing the hook does not make later
        // tests fail their writes.
        fnd::FileManager::setAtomicWriteHook(nullptr);
        fnd::FileManager::setSandboxRoot("");
        std::filesystem::remove_all(root_);
    }
    std::filesystem::path root_;
};

TEST_F(VDUHeartbeatDateStorageUserDefaultsTest, DatesPerTagReachTheDiskOrTheWriteSaysNo) {
    auto defaults = VDUUserDefaults::make("org.larkspan.heartbeats");
    VDUHeartbeatDateStorageUserDefaults store(defaults, "heartbeats");
    EXPECT_FALSE(store.heartbeatDateForTag("core"));
    const fnd::Date first = fnd::Date::fromUnix(1700000000);
    const fnd::Date second = fnd::Date::fromUnix(1700086400);
    EXPECT_TRUE(store.setHearbeatDate(first, "core"));
    EXPECT_TRUE(store.setHearbeatDate(second, "crash"));
    EXPECT_EQ(store.heartbeatDateForTag("core"), first);
    EXPECT_EQ(store.heartbeatDateForTag("crash"), second);

    // A full disk: the write says no and the store keeps what the disk has.
    fnd::FileManager::setAtomicWriteHook([](fnd::AtomicWriteStage stage, const std::string&, const std::string& path) {
        // ENOSPC comes back only once the temporary copy of this suite's file is written, so other
        // files and other stages go through.
        return stage == fnd::AtomicWriteStage::TemporaryWritten &&
                       path.find("org.larkspan.heartbeats") != std::string::npos
                   ? ENOSPC
                   : 0;
    });
    EXPECT_FALSE(store.setHearbeatDate(second, "core"));
    fnd::FileManager::setAtomicWriteHook(nullptr);
    // setHearbeatDate put back the object it read before the failed write, so the earlier date is
    // still the answer.
    EXPECT_EQ(store.heartbeatDateForTag("core"), first);

    // What a later launch reads from the suite's file.
    VDUHeartbeatDateStorageUserDefaults later(VDUUserDefaults::make("org.larkspan.heartbeats"), "heartbeats");
    EXPECT_EQ(later.heartbeatDateForTag("core"), first);
    EXPECT_EQ(later.heartbeatDateForTag("crash"), second);

    // Something else under the key, or a tag that holds no date, reads as no date.
    defaults->setObject(fnd::Value("not a dictionary"), "heartbeats");
    EXPECT_FALSE(store.heartbeatDateForTag("core"));
    defaults->setObject(fnd::Value::dictionary({{"core", fnd::Value(3)}}), "heartbeats");
    EXPECT_FALSE(store.heartbeatDateForTag("core"));
    EXPECT_TRUE(defaults->synchronize());
}

// Two objects over one suite and key writing different tags at once lose neither tag.
TEST_F(VDUHeartbeatDateStorageUserDefaultsTest, TwoObjectsOverOneSuiteAreOneStore) {
    VDUHeartbeatDateStorageUserDefaults a(VDUUserDefaults::make("org.larkspan.shared"), "heartbeats");
    VDUHeartbeatDateStorageUserDefaults b(VDUUserDefaults::make("org.larkspan.shared"), "heartbeats");
    // Forty tags per thread, eighty in all, each of which must survive the other thread's writes.
    constexpr int kRounds = 40;
    auto write = [](VDUHeartbeatDateStorageUserDefaults& store, const std::string& prefix) {
        for (int i = 0; i < kRounds; ++i)
            EXPECT_TRUE(store.setHearbeatDate(fnd::Date::fromUnix(1700000000 + i), prefix + std::to_string(i)));
    };
    std::thread first([&] { write(a, "a"); });
    std::thread second([&] { write(b, "b"); });
    first.join();
    second.join();
    // A third object reads from the file, so a lost update on either side shows up here.
    VDUHeartbeatDateStorageUserDefaults later(VDUUserDefaults::make("org.larkspan.shared"), "heartbeats");
    for (int i = 0; i < kRounds; ++i) {
        EXPECT_EQ(later.heartbeatDateForTag("a" + std::to_string(i)), fnd::Date::fromUnix(1700000000 + i)) << i;
        EXPECT_EQ(later.heartbeatDateForTag("b" + std::to_string(i)), fnd::Date::fromUnix(1700000000 + i)) << i;
    }
}

}  // namespace
