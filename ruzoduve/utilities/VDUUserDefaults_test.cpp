/*
 * Tests VDUUserDefaults inside a per-process sandbox under the temp directory, covering typed
 * reads and writes, refused keys and values, the empty suite name, the one-second delayed flush on
 * a virtual clock, and the exit flush. Two tests run this binary again as a second process,
 * passing the sandbox and suite through the environment. The VDUSwizzler-free
 * VDUUserDefaultsSecondProcess tests skip themselves unless they are running in that second
 * process.
 */
#include "ruzoduve/utilities/VDUUserDefaults.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/foundation/Log.h"
#include "ruzoduve/utilities/SecondProcessTestSupport.h"
#include "ruzoduve/utilities/VDULogger.h"

namespace {

class VDUUserDefaultsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps concurrent runs apart, and remove_all clears anything a previous
        // run with the same id left behind.
        root_ = std::filesystem::temp_directory_path() / ("vdudefaults-" + std::to_string(getpid()));
        std::filesystem::remove_all(root_);
        fnd::FileManager::setSandboxRoot(root_.string());
        VDULoggerResetForTesting();
    }
    void TearDown() override {
        // A write leaves its suite a flush due a second later (on whatever clock is in force
        // then): it runs now, so none is left to write into the sandbox of a later test, or
        // into this one while it is being removed.
        (void)fnd::UserDefaults::standard().synchronize();
        for (const char* suite : {"org.larkspan.test", "org.larkspan.short-lived"})
            (void)fnd::UserDefaults::suite(suite)->synchronize();
        fnd::FileManager::setSandboxRoot("");
        std::filesystem::remove_all(root_);
    }
    bool logged(const std::string& text) {
        // Waits for the logger's pending writes, so a message logged just before is already in the
        // capture when it is searched.
        VDULoggerWaitForWrites();
        return log_.contains(text);
    }
    std::filesystem::path root_;
    fnd::LogCapture log_;
};

TEST_F(VDUUserDefaultsTest, TypedReadsAndWrites) {
    auto d = VDUUserDefaults::make("org.larkspan.test");
    // Missing keys read as false and 0.
    EXPECT_FALSE(d->boolForKey("missing"));
    EXPECT_EQ(d->integerForKey("missing"), 0);
    d->setObject(fnd::Value("42 apples"), "s");
    // A string value read as an integer gives its leading number: "42 apples" reads as 42.
    EXPECT_EQ(d->integerForKey("s"), 42);
    d->setBool(true, "b");
    d->setDouble(2.5, "d");
    EXPECT_TRUE(d->boolForKey("b"));
    EXPECT_EQ(d->doubleForKey("d"), 2.5);
    // The container-typed getters return the stored value as it is, here a bool asked for as a
    // string.
    EXPECT_EQ(d->stringForKey("b"), fnd::Value(true)) << "returned unchanged, whatever its type";
    d->removeObjectForKey("b");
    EXPECT_TRUE(d->objectForKey("b").isNull());
}

TEST_F(VDUUserDefaultsTest, InvalidKeysAndValuesAreRefused) {
    auto d = VDUUserDefaults::make();
    // An empty key reads as null and logs I-VDU000001.
    EXPECT_TRUE(d->objectForKey("").isNull());
    EXPECT_TRUE(logged("<VodadeUtilities>[I-VDU000001] Cannot get object for invalid user default key."));
    d->setBool(true, "");
    EXPECT_TRUE(logged(
        "[VodadeUtilities/UserDefaults][I-VDU000002] Cannot set object for invalid user default key."));
    // The null inside the array makes the value invalid, so it is logged and the key "k" stays
    // absent.
    d->setObject(fnd::Value::array({fnd::Value(1), fnd::Value()}), "k");
    EXPECT_TRUE(
        logged("[I-VDU000003] Cannot set invalid object to user defaults. Must be a string, number, array, "
               "dictionary, date, or data. Value: "));
    EXPECT_TRUE(d->objectForKey("k").isNull());
}

// An empty name and no name both use the standard store, so a write through one is read through
// the other and through fnd::UserDefaults::standard().
TEST_F(VDUUserDefaultsTest, EmptySuiteNameIsTheStandardStore) {
    auto a = VDUUserDefaults::make("");
    auto b = VDUUserDefaults::make();
    a->setInteger(7, "shared");
    EXPECT_EQ(b->integerForKey("shared"), 7);
    EXPECT_EQ(fnd::UserDefaults::standard().integerForKey("shared"), 7);
}

TEST_F(VDUUserDefaultsTest, BurstFromAQueueThreadFlushesOnceASecondAfterItsLastWrite) {
    // Timers run on the virtual clock, so the one-second delay is stepped by advance() rather than
    // waited for.
    dispatch::VirtualClock clock;
    // A suite never used before in this process (the shared store keeps what it wrote).
    static int run = 0;
    // Each repetition of the test gets its own suite name, since a suite already written keeps its
    // values within the process.
    const std::string suite = "org.larkspan.burst" + std::to_string(run++);
    auto d = VDUUserDefaults::make(suite);
    auto worker = dispatch::Queue::serial("writer");
    worker.async([d] { d->setInteger(1, "a"); });
    clock.advance(0.5);
    worker.async([d] { d->setInteger(2, "b"); });
    // Trace: the write at 0 s schedules a flush at 1 s; the write at 0.5 s moves it to 1.5 s. At
    // 1.49 s nothing has flushed, at 1.51 s one flush has run, and five seconds later still only
    // one.
    clock.runUntilIdle();
    clock.advance(0.99);
    EXPECT_EQ(d->synchronizeCount(), 0);
    clock.advance(0.02);
    EXPECT_EQ(d->synchronizeCount(), 1);
    clock.advance(5);
    EXPECT_EQ(d->synchronizeCount(), 1);
    ASSERT_TRUE(std::filesystem::exists(fnd::UserDefaults::suite(suite)->filePath()));

    // Another process reads what was flushed.
    EXPECT_EQ(ruzoduve_test::runInSecondProcess("VDUUserDefaultsSecondProcess.ReadsTheBurst",
                                                {"LARKSPAN_HOME=" + root_.string(), "LK_SUITE=" + suite}),
              0);
}

// A process that ends in order right after a write still leaves the value on disk.
TEST_F(VDUUserDefaultsTest, SuitesThatAreGoneDropOutOfTheExitFlush) {
    // The list may already hold suites from earlier tests in this process, so growth is measured
    // from here.
    const size_t before = VDUUserDefaults::exitFlushListSize();
    for (int i = 0; i < 50; ++i) {
        auto suite = VDUUserDefaults::make("org.larkspan.short-lived");
        suite->setInteger(i, "count");
        // Each iteration's suite is destroyed at the end of the iteration, and the next write
        // drops it from the list, so only last can be added.
        EXPECT_TRUE(suite->synchronize());
    }
    auto last = VDUUserDefaults::make("org.larkspan.short-lived");
    last->setInteger(50, "count");
    EXPECT_LE(VDUUserDefaults::exitFlushListSize(), before + 1);
    EXPECT_TRUE(last->synchronize());
}

TEST_F(VDUUserDefaultsTest, PendingFlushesRunAtOrderlyExit) {
    // The second process writes without synchronize() and ends in order; only the exit flush can
    // put the value on disk.
    EXPECT_EQ(ruzoduve_test::runInSecondProcess("VDUUserDefaultsSecondProcess.WritesAndExits",
                                                {"LARKSPAN_HOME=" + root_.string()}),
              0);
    // A separate store object reads what the second process left in the suite's file.
    fnd::UserDefaults fresh("org.larkspan.exit");
    EXPECT_EQ(fresh.integerForKey("written"), 42);
}

TEST(VDUUserDefaultsSecondProcess, WritesAndExits) {
    if (!ruzoduve_test::isSecondProcess()) GTEST_SKIP() << "runs as a second process";
    // d is constructed before its first write registers the exit handler, so the handler runs
    // before d is destroyed and finds it still alive.
    static auto d = VDUUserDefaults::make("org.larkspan.exit");  // alive until exit
    d->setInteger(42, "written");
}

TEST(VDUUserDefaultsSecondProcess, ReadsTheBurst) {
    if (!ruzoduve_test::isSecondProcess()) GTEST_SKIP() << "runs as a second process";
    // The suite name comes from the environment the first process set.
    auto d = VDUUserDefaults::make(std::string(std::getenv("LK_SUITE")));
    EXPECT_EQ(d->integerForKey("a"), 1);
    EXPECT_EQ(d->integerForKey("b"), 2);
}

}  // namespace
