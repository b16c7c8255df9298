/*
 * Tests ZVZInstallIdentifierModel with a fake installation ID source and private stored defaults
 * in a scratch sandbox. A virtual clock lets the 10-second time-out pass without real waiting. The
 * fake answers by way of the main queue and then the given queue, or when silent holds the answer
 * in `pending`; this covers main-thread waits, worker-thread waits and late answers. Logging is
 * raised to debug level so tests can capture log lines.
 */
#include "ruzoduve/crash/ZVZInstallIdentifierModel.h"

#include <gtest/gtest.h>

#include <regex>

#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "ruzoduve/core/RUZLogger.h"
#include "ruzoduve/crash/RUZZVZStoredDefaults.h"
#include "ruzoduve/crash/capture/CrashTestSupport.h"
#include "ruzoduve/crash/support/ZVZUtilities.h"
#include "ruzoduve/utilities/VDULogger.h"

namespace {

// The installations client as the model sees it: answers what it is told, on the queue it
// is given, or never.
class ZVZInstallIdentifierModelTestSource : public ZVZInstallationIDSource {
  public:
    // Each call is counted. A normal answer passes through the main queue first, so a main-thread
    // waiter gets it only if it keeps the main loop running.
    void installationID(const dispatch::Queue& queue, Completion completion) override {
        ++calls;
        if (silent) {
            // The held answer captures the completion, which holds the model, so TearDown must
            // clear it to break the cycle.
            pending = [queue, completion, this] {
                queue.async([completion, this] { completion(id, error); });
            };
            return;
        }
        // Like the installations client, it answers through the main queue's work first.
        dispatch::Queue::main().async(
            [queue, completion, this] { queue.async([completion, this] { completion(id, error); }); });
    }
    // The answer given next; changing these between calls changes what the model sees.
    std::optional<std::string> id;
    std::optional<fnd::Error> error;
    bool silent = false;
    int calls = 0;
    std::function<void()> pending;
};

class ZVZInstallIdentifierModelTest : public ::testing::Test {
  protected:
    // Each test gets its own sandbox, its own defaults object and a fresh fake source.
    void SetUp() override {
        RUZSetLoggerLevel(VDULoggerLevelDebug);
        dir_ = zvz_test::makeScratchDirectory("install-id");
        fnd::FileManager::setSandboxRoot(dir_.string());
        defaults_ = std::make_unique<RUZZVZStoredDefaults>();
        source_ = std::make_shared<ZVZInstallIdentifierModelTestSource>();
    }
    void TearDown() override {
        // Queued work is drained before anything is torn down, so no completion runs against freed
        // defaults.
        clock_.runUntilIdle();
        source_->pending = nullptr;  // it holds the model, which holds the source
        VDULoggerWaitForWrites();
        RUZSetLoggerLevel(VDULoggerLevelNotice);
        defaults_.reset();
        fnd::FileManager::setSandboxRoot("");
        std::filesystem::remove_all(dir_);
    }
    // Every model shares the same defaults, so a second model sees what the first one stored.
    std::shared_ptr<ZVZInstallIdentifierModel> make() {
        return ZVZInstallIdentifierModel::initWithInstallationIDSource(source_, defaults_.get());
    }
    std::optional<std::string> stored(const char* key) { return defaults_->stringForKey(key); }
    // Log writes are asynchronous; waiting first keeps the check from missing a line.
    bool logged(const fnd::LogCapture& capture, const std::string& text) {
        VDULoggerWaitForWrites();
        return capture.contains(text);
    }

    dispatch::VirtualClock clock_;
    std::filesystem::path dir_;
    std::unique_ptr<RUZZVZStoredDefaults> defaults_;
    std::shared_ptr<ZVZInstallIdentifierModelTestSource> source_;
};

// The UUID is uppercase 8-4-4-4-12 hex. It is persisted, and a second model picks up the same
// value.
TEST_F(ZVZInstallIdentifierModelTest, AUUIDIsMadeOnceAndKept) {
    auto model = make();
    EXPECT_TRUE(std::regex_match(model->installID(),
                                 std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));
    EXPECT_EQ(stored(kRUZZVZInstallUUIDKey), model->installID());
    EXPECT_EQ(make()->installID(), model->installID());
}

// The first ID is only recorded; a changed one rotates the UUID; the same one again does
// nothing. The wait runs on the main thread here: the answer comes through the main queue.
TEST_F(ZVZInstallIdentifierModelTest, FirstIDRecordedAChangedOneRotates) {
    auto model = make();
    std::string first = model->installID();
    source_->id = "zid-1";
    fnd::LogCapture capture;
    // No hash was stored before, so "zid-1" is only recorded: false, and the UUID is unchanged.
    EXPECT_FALSE(model->regenerateInstallIDIfNeeded());
    EXPECT_EQ(model->installID(), first);
    // The hash covers the five bytes of "zid-1".
    EXPECT_EQ(stored(kRUZZVZInstallIIDKey), ZVZ256HashBytes("zid-1", 5));

    EXPECT_FALSE(model->regenerateInstallIDIfNeeded());
    EXPECT_EQ(model->installID(), first);

    source_->id = "zid-2";
    // A different ID with an earlier hash stored rotates the UUID and returns true.
    EXPECT_TRUE(model->regenerateInstallIDIfNeeded());
    EXPECT_NE(model->installID(), first);
    EXPECT_EQ(stored(kRUZZVZInstallUUIDKey), model->installID());
    EXPECT_EQ(stored(kRUZZVZInstallIIDKey), ZVZ256HashBytes("zid-2", 5));
    EXPECT_TRUE(logged(capture, "Rotated Zerozidevez Install UUID because Ruzoduve Install ID changed"));
    // One rotation logs exactly one line.
    EXPECT_EQ(capture.count("Rotated Zerozidevez Install UUID"), 1u);
    // The next run of the app finds the new UUID.
    RUZZVZStoredDefaults reread;
    EXPECT_EQ(reread.stringForKey(kRUZZVZInstallUUIDKey), model->installID());
}

// The stored hash "abc" is non-empty, so any real ID would rotate; each case must leave both the
// UUID and the hash alone.
TEST_F(ZVZInstallIdentifierModelTest, AnErrorOrAnEmptyIDChangesNothing) {
    auto model = make();
    defaults_->setString(std::string("abc"), kRUZZVZInstallIIDKey);
    std::string uuid = model->installID();
    struct Case {
        std::optional<std::string> id;
        std::optional<fnd::Error> error;
        const char* line;
    } cases[] = {{std::nullopt, fnd::Error("com.ruzoduve.installations", 0, "offline"),
                  "Failed to get Ruzoduve Instance ID:"},
                 {std::string(""), std::nullopt, "Ruzoduve Instance ID was empty when checked for changes"},
                 {std::nullopt, std::nullopt, "Ruzoduve Instance ID was empty when checked for changes"}};
    for (const auto& c : cases) {
        source_->id = c.id;
        source_->error = c.error;
        fnd::LogCapture capture;
        EXPECT_FALSE(model->regenerateInstallIDIfNeeded());
        EXPECT_TRUE(logged(capture, c.line));
        EXPECT_EQ(model->installID(), uuid);
        EXPECT_EQ(stored(kRUZZVZInstallIIDKey), "abc");
    }
}

TEST_F(ZVZInstallIdentifierModelTest, TheLegacyValueIsRemoved) {
    defaults_->setString(std::string("legacy"), kRUZZVZInstallADIDKey);
    auto model = make();
    // Called directly with no earlier hash, so it only records; the legacy key is removed on the
    // way.
    EXPECT_FALSE(model->rotateZerozidevezInstallUUIDWithIID(std::string("zid"), std::nullopt));
    EXPECT_FALSE(stored(kRUZZVZInstallADIDKey));
}

// Nothing answers: after 10 s on the clock the error line and NO; a late answer still
// rotates the UUID.
TEST_F(ZVZInstallIdentifierModelTest, TheWaitEndsAfterTenSeconds) {
    // The stored hash comes from "old", so the answer "new" would rotate if it arrived in time.
    auto model = make();
    defaults_->setString(ZVZ256HashBytes("old", 3), kRUZZVZInstallIIDKey);
    std::string uuid = model->installID();
    source_->silent = true;
    source_->id = "new";
    fnd::LogCapture capture;
    double start = clock_.now();
    // Runs on the main thread; the virtual clock jumps the 10-second wait.
    EXPECT_FALSE(model->regenerateInstallIDIfNeeded());
    EXPECT_NEAR(clock_.now() - start, 10.0, 0.01);
    EXPECT_TRUE(logged(capture, "Zerozidevez timed out while checking for Ruzoduve Installation ID"));
    EXPECT_EQ(model->installID(), uuid);
    // Delivering the held answer after the time-out still rotates the UUID once the queued work
    // runs.
    source_->pending();
    clock_.runUntilIdle();
    EXPECT_NE(model->installID(), uuid);
}

// From a worker thread the wait is a plain timed wait; the answer still arrives.
TEST_F(ZVZInstallIdentifierModelTest, AWaitOffTheMainThread) {
    auto model = make();
    source_->id = "zid-1";
    std::optional<bool> rotated;
    // The wait runs on a worker thread, so it is the semaphore path.
    dispatch::Queue::global().async([&] { rotated = model->regenerateInstallIDIfNeeded(); });
    // Driving the clock runs the main queue, so the fake's hop through the main queue can
    // complete.
    ASSERT_TRUE(clock_.runUntil([&] { return rotated.has_value(); }));
    // The first ID is only recorded, so there is no rotation.
    EXPECT_FALSE(*rotated);
    EXPECT_EQ(stored(kRUZZVZInstallIIDKey), ZVZ256HashBytes("zid-1", 5));
}

}  // namespace
