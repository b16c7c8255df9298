/*
 * Tests the data transport's registrar, transformer, upload coordinator, life-cycle forwarding,
 * application wrapper and reachability. Most tests drive time with a virtual clock and force
 * network state through LARKSPAN_REACHABILITY. They then wait on a component's queue so its
 * asynchronous work has finished before checking. A recording uploader collects (target,
 * conditions) pairs. A counting storage counts expiry checks and background calls, and it and a
 * draining transformer append to a shared list so the order of termination calls can be checked.
 */
#include "ruzoduve/data_transport/ZVRCORLifecycle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/NotificationCenter.h"
#include "ruzoduve/data_transport/ZVRCORApplication.h"
#include "ruzoduve/data_transport/ZVRCORFlatFileStorage.h"
#include "ruzoduve/data_transport/ZVRCORReachability.h"
#include "ruzoduve/data_transport/ZVRCORRegistrar.h"
#include "ruzoduve/data_transport/ZVRCORTransformer.h"
#include "ruzoduve/data_transport/ZVRCORTransport.h"
#include "ruzoduve/data_transport/ZVRCORUploadCoordinator.h"
#include "ruzoduve/data_transport/testing/StorageTesting.h"
#include "platform/net/Reachability.h"
#include "platform/foundation/testing/LoadAllowance.h"

namespace {

// Every append and read takes the mutex. The life-cycle test clears the list just before posting
// termination, so only that notification's calls are seen.
std::mutex lifecycleOrderMutex;
std::vector<std::string> lifecycleOrder;
void noteLifecycle(const std::string& s) {
    std::lock_guard lock(lifecycleOrderMutex);
    lifecycleOrder.push_back(s);
}

// A storage that records the life-cycle calls and expiry checks it gets.
class CountingStorage : public ZVRCORStorageProtocol {
  public:
    // Each callback is answered at once: stores succeed, batches and batch ID sets are empty, and
    // no target has events.
    void storeEvent(std::shared_ptr<ZVRCOREvent>, StoreCompletion c) override { c(true, std::nullopt); }
    void batchWithEventSelector(ZVRCORStorageEventSelector, fnd::Date, BatchCompletion c) override { c({}, {}); }
    void removeBatchWithID(int64_t, bool, std::function<void()> c) override {
        if (c) c();
    }
    void batchIDsForTarget(int64_t, std::function<void(std::optional<std::set<int64_t>>)> c) override { c({}); }
    void hasEventsForTarget(int64_t, std::function<void(bool)> c) override { c(false); }
    void checkForExpirations() override { ++expiryChecks; }
    void appWillBackground(ZVRCORApplicationProtocol&) override { ++backgrounds; }
    // Only termination is recorded in the order list; backgrounding is counted instead.
    void appWillTerminate(ZVRCORApplicationProtocol&) override { noteLifecycle("storage"); }
    std::atomic<int> expiryChecks{0}, backgrounds{0};
};

class Dropper : public ZVRCOREventTransformer {
  public:
    // Returning null drops the event, so the completion reports nothing written and no error.
    std::shared_ptr<ZVRCOREvent> transformZVREvent(std::shared_ptr<ZVRCOREvent>) override { return nullptr; }
};

class DrainingTransformer : public ZVRCORTransformer {
  public:
    using ZVRCORTransformer::ZVRCORTransformer;
    // Records its name only after the base class has finished terminating, so the entry marks the
    // end of its drain.
    void appWillTerminate(ZVRCORApplicationProtocol& app) override {
        ZVRCORTransformer::appWillTerminate(app);
        noteLifecycle("transformer");
    }
};

// registerStorage is asynchronous, but the read that follows waits on the same serial queue and so
// sees it; the table returned is a copy.
TEST(ZVRCORRegistrarTest, LaterRegistrationReplacesAndReadsAreCopies) {
    auto r = std::make_shared<ZVRCORRegistrar>();
    auto a = std::make_shared<CountingStorage>(), b = std::make_shared<CountingStorage>();
    r->registerStorage(a, 1001);
    EXPECT_EQ(r->targetToStorage().at(1001), a) << "a read after a registration sees it";
    auto copy = r->targetToStorage();
    r->registerStorage(b, 1001);
    EXPECT_EQ(r->targetToStorage().at(1001), b);
    EXPECT_EQ(copy.at(1001), a) << "a table handed out does not change under its reader";
}

TEST(ZVRCORTransformerTest, StoresUnchangedDropsOnNilAndRefusesWithoutStorage) {
    dispatch::VirtualClock clock;
    rztest::Sandbox sandbox;
    ZVRCOREvent::registerForCoding();
    rztest::NoTaskApplication app;
    auto registrar = std::make_shared<ZVRCORRegistrar>();
    auto storage = std::make_shared<ZVRCORFlatFileStorage>(nullptr, app);
    registrar->registerStorage(storage, 1001);
    auto transformer = std::make_shared<ZVRCORTransformer>(app, registrar);

    // Each case names a target, a transformer list and the completion's expected results; target
    // 1003 has no registered storage.
    struct Case {
        const char* what;
        int64_t target;
        std::vector<std::shared_ptr<ZVRCOREventTransformer>> transformers;
        bool written, error;
    } cases[] = {
        {"no transformers", 1001, {}, true, false},
        {"dropped", 1001, {std::make_shared<Dropper>()}, false, false},
        {"no storage for the target", 1003, {}, false, true},
    };
    for (auto& c : cases) {
        auto t = ZVRCORTransport::make("137", c.transformers, c.target);
        t->setTransformerInstance(transformer);
        auto e = t->eventForTransport();
        e->setDataObject(std::make_shared<rztest::Bytes>());
        std::atomic<int> calls{0};
        // Both start as the opposite of the expectation, so a completion that never sets them
        // fails the check.
        bool written = !c.written, hadError = !c.error;
        t->sendDataEvent(*e, [&](bool ok, std::optional<fnd::Error> error) {
            ++calls;
            written = ok;
            hadError = error.has_value();
        });
        // Terminating the transformer and then the storage drains queued work, so the completion
        // has run and background tasks have ended before the checks.
        transformer->appWillTerminate(app);
        storage->appWillTerminate(app);
        EXPECT_EQ(calls.load(), 1) << c.what;
        EXPECT_EQ(written, c.written) << c.what;
        EXPECT_EQ(hadError, c.error) << c.what;
        EXPECT_EQ(app.activeTasks(), 0u) << c.what << ": every background task ends";
    }
}

class CoordinatorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Forces wifi so every upload is made with conditions 4; one uploader serves targets 1000
        // and 1002.
        setenv("LARKSPAN_REACHABILITY", "wifi", 1);
        registrar->registerUploader(uploader, 1000);
        registrar->registerUploader(uploader, 1002);
        coordinator = std::make_shared<ZVRCORUploadCoordinator>(registrar, app);
    }
    void TearDown() override {
        // Terminating the coordinator leaves no timer running into the next test.
        coordinator->appWillTerminate(app);
        unsetenv("LARKSPAN_REACHABILITY");
    }
    // Runs every timer due on the virtual clock, then waits on the coordination queue so uploads
    // those timers started have been made.
    void settle() {
        clock.runUntilIdle();
        coordinator->coordinationQueue().sync([] {});
    }

    dispatch::VirtualClock clock;
    rztest::NoTaskApplication app;
    std::shared_ptr<ZVRCORRegistrar> registrar = std::make_shared<ZVRCORRegistrar>();
    std::shared_ptr<rztest::RecordingUploader> uploader = std::make_shared<rztest::RecordingUploader>();
    std::shared_ptr<ZVRCORUploadCoordinator> coordinator;
};

// After 0.4 s nothing has been uploaded. At 0.5 s the first tick uploads both targets, and 30 s
// later the second tick brings the total to 4 calls. In the background a tick adds none, but a
// forced upload still does, with conditions 4 | 16.
TEST_F(CoordinatorTest, TimerFirstAfterHalfASecondThenEveryThirtyInTheForegroundOnly) {
    coordinator->startTimer();
    settle();
    clock.advance(0.4);
    settle();
    EXPECT_TRUE(uploader->calls().empty());
    clock.advance(0.1);
    settle();
    EXPECT_EQ(uploader->calls(), (std::vector<std::pair<int64_t, int64_t>>{{1000, 4}, {1002, 4}}));
    clock.advance(30);
    settle();
    EXPECT_EQ(uploader->calls().size(), 4u);
    app.background = true;
    clock.advance(30);
    settle();
    EXPECT_EQ(uploader->calls().size(), 4u) << "ticks in the background upload nothing";
    coordinator->forceUploadForTarget(1002);
    settle();
    ASSERT_EQ(uploader->calls().size(), 5u);
    EXPECT_EQ(uploader->calls().back(), (std::pair<int64_t, int64_t>{1002, 4 | 16}));
}

TEST_F(CoordinatorTest, ConditionsFollowReachabilityAndOfflineUploadsNothing) {
    struct Case {
        const char* env;
        int64_t conditions;
    } cases[] = {{"wifi", 4}, {"cellular", 2}, {"offline", 1}};
    // The loop ends with offline forced, so the forced and direct uploads below run with
    // conditions 1 and reach no uploader.
    for (auto& c : cases) {
        setenv("LARKSPAN_REACHABILITY", c.env, 1);
        EXPECT_EQ(ZVRCORUploadCoordinator::uploadConditions(), c.conditions) << c.env;
    }
    coordinator->forceUploadForTarget(1002);
    coordinator->uploadTargets({1000, 1002}, ZVRCORUploadCoordinator::uploadConditions());
    settle();
    EXPECT_TRUE(uploader->calls().empty());
}

// One storage behind targets 999, 1000 and 1001 is checked once, not three times; foregrounding
// also starts the timer and backgrounding stops it.
TEST_F(CoordinatorTest, ForegroundChecksExpiryOncePerDistinctStorage) {
    auto shared = std::make_shared<CountingStorage>(), other = std::make_shared<CountingStorage>();
    for (int64_t t : {999, 1000, 1001}) registrar->registerStorage(shared, t);
    registrar->registerStorage(other, 1003);
    coordinator->appWillForeground(app);
    EXPECT_EQ(shared->expiryChecks.load(), 1);
    EXPECT_EQ(other->expiryChecks.load(), 1);
    EXPECT_TRUE(coordinator->timerRunning());
    coordinator->appWillBackground(app);
    settle();
    EXPECT_FALSE(coordinator->timerRunning());
}

TEST(ZVRCORLifecycleTest, BackgroundReachesCoordinatorAndStorageAndTerminateDrainsInOrder) {
    dispatch::VirtualClock clock;
    auto& application = ZVRCORApplication::sharedApplication();
    // Creating the shared life-cycle object registers its observers before any notification is
    // posted.
    ZVRCORLifecycle::sharedInstance();
    auto installed = ZVRCORTransformer::sharedInstance();
    // The installed transformer is swapped for one that records termination, and is restored at
    // the end.
    ZVRCORTransformer::setSharedInstance(
        std::make_shared<DrainingTransformer>(application, ZVRCORRegistrar::sharedInstance()));
    auto storage = std::make_shared<CountingStorage>();
    ZVRCORRegistrar::sharedInstance()->registerStorage(storage, 4242);
    auto coordinator = ZVRCORUploadCoordinator::sharedInstance();

    auto& center = fnd::NotificationCenter::defaultCenter();
    // Posting the platform's notification is enough for the shared application to report the
    // background and for the storage behind target 4242 to be told once.
    center.post(kZVRCORPlatformDidEnterBackgroundNotification);
    EXPECT_TRUE(application.isRunningInBackground());
    EXPECT_EQ(storage->backgrounds.load(), 1);
    // The timer is checked only after the coordination queue has drained.
    coordinator->coordinationQueue().sync([] {});
    EXPECT_FALSE(coordinator->timerRunning());

    center.post(kZVRCORPlatformWillEnterForegroundNotification);
    EXPECT_FALSE(application.isRunningInBackground());
    EXPECT_TRUE(coordinator->timerRunning());

    // A scene stopping being active counts as going to the background, and its coming to
    // the foreground as coming back.
    center.post(kZVRCORPlatformSceneWillDeactivateNotification);
    EXPECT_TRUE(application.isRunningInBackground());
    EXPECT_EQ(storage->backgrounds.load(), 2);
    center.post(kZVRCORPlatformSceneWillEnterForegroundNotification);
    EXPECT_FALSE(application.isRunningInBackground());

    {
        std::lock_guard lock(lifecycleOrderMutex);
        lifecycleOrder.clear();
    }
    // Termination must reach the transformer before the storage, matching the forwarding order.
    center.post(kZVRCORPlatformWillTerminateNotification);
    {
        std::lock_guard lock(lifecycleOrderMutex);
        EXPECT_EQ(lifecycleOrder, (std::vector<std::string>{"transformer", "storage"}));
    }
    EXPECT_FALSE(coordinator->timerRunning());
    // Registering null for 4242 leaves a null entry that fan-out skips, so this storage is no
    // longer called by later tests.
    ZVRCORRegistrar::sharedInstance()->registerStorage(nullptr, 4242);
    ZVRCORTransformer::setSharedInstance(installed);
}

// Outside an extension a background task gets a non-zero ID; with LARKSPAN_APP_EXTENSION set, none
// is begun and 0 is returned.
TEST(ZVRCORApplicationTest, NoBackgroundTaskInAnExtension) {
    auto& application = ZVRCORApplication::sharedApplication();
    auto id = application.beginBackgroundTaskWithName("ZVRStorage", {});
    EXPECT_NE(id, 0u);
    application.endBackgroundTask(id);
    setenv("LARKSPAN_APP_EXTENSION", "1", 1);
    EXPECT_TRUE(ZVRCORApplication::isAppExtension());
    EXPECT_EQ(application.beginBackgroundTaskWithName("ZVRStorage", {}), 0u);
    application.endBackgroundTask(0);  // the identifier passed around is 0; ending it does nothing
    unsetenv("LARKSPAN_APP_EXTENSION");
}

// With no forced value, a new object's flags equal a fresh read of the same address, or 0 if it
// cannot be watched.
TEST(ZVRCORReachabilityTest, StartUpFlagsAnswerBeforeAnyCallback) {
    unsetenv("LARKSPAN_REACHABILITY");
    ZVRCORReachability r;
    auto net = net::Reachability::createWithName("0.0.0.0");
    const uint32_t expected = net ? net->flags() : 0;
    EXPECT_EQ(r.flags(), expected);
    EXPECT_EQ(ZVRCORReachability::currentFlags(), ZVRCORReachability::sharedInstance().flags());
    // Reachable alone counts as reachable. Adding connection-required makes it unreachable, while
    // adding the WWAN flag keeps it reachable and marks it cellular.
    struct Case {
        uint32_t flags;
        bool reachable, cellular;
    } cases[] = {{0, false, false},
                 {net::ReachabilityReachable, true, false},
                 {net::ReachabilityReachable | net::ReachabilityConnectionRequired, false, false},
                 {net::ReachabilityReachable | net::ReachabilityIsWWAN, true, true}};
    for (auto& c : cases) {
        EXPECT_EQ(ZVRCORFlagsReachable(c.flags), c.reachable) << c.flags;
        EXPECT_EQ(ZVRCORFlagsCellular(c.flags), c.cellular) << c.flags;
    }
}

TEST(ZVRCORReachabilityTest, ReportsReachItsQueueWhileTheMainLoopDoesNotRun) {
    auto net = net::Reachability::createWithName("0.0.0.0");
    const uint32_t now = net ? net->flags() : 0;
    // When the start-up flags are 0, a report would also be 0 and could not be told apart from
    // none.
    if (now == 0) GTEST_SKIP() << "no route off this machine: every report would be 0, as before any";
    ZVRCORReachability r;
    // The watcher's first report comes from a thread of its own: waited for with a generous
    // bound, and nothing here runs the main loop.
    const auto deadline = std::chrono::steady_clock::now() + lktest::allowingForLoad(60);
    // Polls every 2 ms until the latest report matches the current flags or the deadline passes.
    while (r.callbackFlags() != now && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(r.callbackFlags(), now);
}

}  // namespace
