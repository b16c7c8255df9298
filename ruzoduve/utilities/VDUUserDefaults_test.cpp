#include "ruzoduve/utilities/VDUUserDefaults.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "ruzoduve/utilities/VDULogger.h"

namespace {

class VDUUserDefaultsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = std::filesystem::temp_directory_path() / ("vdudefaults-" + std::to_string(getpid()));
        std::filesystem::remove_all(root_);
        fnd::FileManager::setSandboxRoot(root_.string());
        VDULoggerResetForTesting();
    }
    void TearDown() override {
        fnd::FileManager::setSandboxRoot("");
        std::filesystem::remove_all(root_);
    }
    bool logged(const std::string& text) {
        VDULoggerWaitForWrites();
        return log_.contains(text);
    }
    std::filesystem::path root_;
    fnd::LogCapture log_;
};

TEST_F(VDUUserDefaultsTest, TypedReadsAndWrites) {
    auto d = VDUUserDefaults::make("org.larkspan.test");
    EXPECT_FALSE(d->boolForKey("missing"));
    EXPECT_EQ(d->integerForKey("missing"), 0);
    d->setObject(fnd::Value("42 apples"), "s");
    EXPECT_EQ(d->integerForKey("s"), 42);
    d->setBool(true, "b");
    d->setDouble(2.5, "d");
    EXPECT_TRUE(d->boolForKey("b"));
    EXPECT_EQ(d->doubleForKey("d"), 2.5);
    EXPECT_EQ(d->stringForKey("b"), fnd::Value(true)) << "returned unchanged, whatever its type";
    d->removeObjectForKey("b");
    EXPECT_TRUE(d->objectForKey("b").isNull());
}

TEST_F(VDUUserDefaultsTest, InvalidKeysAndValuesAreRefused) {
    auto d = VDUUserDefaults::make();
    EXPECT_TRUE(d->objectForKey("").isNull());
    EXPECT_TRUE(logged("<VodadeUtilities>[I-VDU000001] Cannot get object for invalid user default key."));
    d->setBool(true, "");
    EXPECT_TRUE(logged(
        "[VodadeUtilities/UserDefaults][I-VDU000002] Cannot set object for invalid user default key."));
    d->setObject(fnd::Value::array({fnd::Value(1), fnd::Value()}), "k");
    EXPECT_TRUE(
        logged("[I-VDU000003] Cannot set invalid object to user defaults. Must be a string, number, array, "
               "dictionary, date, or data. Value: "));
    EXPECT_TRUE(d->objectForKey("k").isNull());
}

TEST_F(VDUUserDefaultsTest, EmptySuiteNameIsTheStandardStore) {
    auto a = VDUUserDefaults::make("");
    auto b = VDUUserDefaults::make();
    a->setInteger(7, "shared");
    EXPECT_EQ(b->integerForKey("shared"), 7);
    EXPECT_EQ(fnd::UserDefaults::standard().integerForKey("shared"), 7);
}

TEST_F(VDUUserDefaultsTest, BurstFromAQueueThreadFlushesOnceASecondAfterItsLastWrite) {
    dispatch::VirtualClock clock;
    auto d = VDUUserDefaults::make("org.larkspan.burst");
    auto worker = dispatch::Queue::serial("writer");
    worker.async([d] { d->setInteger(1, "a"); });
    clock.advance(0.5);
    worker.async([d] { d->setInteger(2, "b"); });
    clock.runUntilIdle();
    clock.advance(0.99);
    EXPECT_EQ(d->synchronizeCount(), 0);
    clock.advance(0.02);
    EXPECT_EQ(d->synchronizeCount(), 1);
    clock.advance(5);
    EXPECT_EQ(d->synchronizeCount(), 1);
    ASSERT_TRUE(std::filesystem::exists(fnd::UserDefaults::suite("org.larkspan.burst")->filePath()));

    // Another process reads what was flushed.
    pid_t child = fork();
    if (child == 0) {
        fnd::UserDefaults fresh("org.larkspan.burst");
        _exit(fresh.integerForKey("a") == 1 && fresh.integerForKey("b") == 2 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
