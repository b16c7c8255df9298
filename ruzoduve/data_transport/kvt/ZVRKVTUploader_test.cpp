/*
 * Drives ZVRKVTUploader end to end against local servers: SetUp wires a registrar, an upload
 * coordinator, a flat-file storage registered for targets 999 to 1003 and the uploader registered
 * for 1000 to 1003. A telemetry collector answers uploads with per-target scripts, and its URLs
 * replace the real endpoints through setUploadURLsForTesting. Each test stores events, asks the
 * uploader or coordinator for an upload, and calls settle() to run the virtual dispatch clock
 * until the operation queue is empty. It then checks what the collector received, what the store
 * still holds and the next upload time the uploader remembered. The last tests swap in a standin
 * server over TLS that answers with redirects, odd statuses and endless or oversized bodies.
 */
#include "ruzoduve/data_transport/kvt/ZVRKVTUploader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>

#include "platform/dispatch/VirtualClock.h"
#include "platform/net/ServerTrust.h"
#include "ruzoduve/data_transport/ZVRCOREndpoints.h"
#include "ruzoduve/data_transport/ZVRCORFlatFileStorage.h"
#include "ruzoduve/data_transport/ZVRCORRegistrar.h"
#include "ruzoduve/data_transport/ZVRCORUploadCoordinator.h"
#include "ruzoduve/data_transport/kvt/ZVRKVTPostTestSupport.h"
#include "ruzoduve/data_transport/testing/StorageTesting.h"
#include "tools/standin/Bombs.h"
#include "tools/standin/StandinServer.h"
#include "tools/telemetry-collector/TelemetryCollector.h"

namespace {

// One hour in milliseconds, the unit of next upload times and of waitLeft; the quarter is fifteen
// minutes, the wait the cases below expect when an answer names none.
constexpr int64_t kZVRKVTUploaderTestHour = 3'600'000;
constexpr int64_t kZVRKVTUploaderTestQuarter = 900'000;
// Real seconds a test waits at most for work that goes over real sockets.
constexpr double kZVRKVTUploaderTestRealWait = 90;

// Builds one scripted collector answer. Leaving waitMillis out gives an answer the cases below
// expect to fall back to the fifteen-minute wait.
telemetry::Step ZVRKVTUploaderTestStep(int status, std::optional<int64_t> waitMillis = std::nullopt) {
    telemetry::Step step;
    step.status = status;
    step.waitMillis = waitMillis;
    return step;
}

class ZVRKVTUploaderTest : public ::testing::Test {
  protected:
    // Each test gets a fresh registrar, coordinator, storage and uploader, so next upload times
    // and URL tables never carry over between tests.
    void SetUp() override {
        // Registration comes before any event is stored, since storing encodes the event.
        ZVRCOREvent::registerForCoding();
        // The reachability variable is read when events are stored: with "wifi" a tier-4 event
        // forces an upload; tests switch it to "offline" to store without forcing.
        setenv("LARKSPAN_REACHABILITY", "wifi", 1);
        registrar = std::make_shared<ZVRCORRegistrar>();
        coordinator = std::make_shared<ZVRCORUploadCoordinator>(registrar, app);
        storage = std::make_shared<ZVRCORFlatFileStorage>(coordinator, app);
        // An uploader of the test's own instead of sharedInstance(), so load() and the
        // process-wide registrar stay untouched.
        uploader = std::make_shared<ZVRKVTUploader>(registrar, app);
        // Target 999 gets a storage but no uploader, so only 1000 to 1003 can ever reach this
        // uploader.
        for (int64_t t : {999, 1000, 1001, 1002, 1003}) registrar->registerStorage(storage, t);
        for (int64_t t : {1000, 1001, 1002, 1003}) registrar->registerUploader(uploader, t);
        // From here on no test reaches ZVRCOREndpoints: every target points at a plain-HTTP
        // collector until a test replaces the table.
        useCollector(false);
    }
    void TearDown() override {
        // The timer stops first so no new pass starts; settle() then lets running uploads end
        // before the collector they talk to is destroyed.
        coordinator->stopTimer();
        settle();
        collector.reset();
        // Anchors added for TLS tests are removed so trust does not leak into the next test.
        net::ServerTrust::removeAllAnchorCertificates();
        unsetenv("LARKSPAN_REACHABILITY");
    }

    void useCollector(bool tls) {
        // The old collector stops before the new one takes its place, so late requests cannot land
        // in a server the test no longer inspects.
        if (collector) collector->stop();
        telemetry::Collector::Options options;
        options.tls = tls;
        collector = std::make_unique<telemetry::Collector>(options);
        std::map<int64_t, fnd::URL> urls;
        for (int64_t t : {1000, 1001, 1002, 1003})
            urls.emplace(t, *fnd::URL::parse(collector->urlForTarget(t)));
        uploader->setUploadURLsForTesting(urls);
        // With TLS the collector's own CA is trusted, otherwise the uploader's HTTPS requests
        // would fail verification.
        if (tls) net::ServerTrust::addAnchorCertificates(collector->certificates().ca.certificatePem);
    }

    // Stores an event whose payload is `text`; a tier-4 event also forces an upload.
    void store(int64_t target, int tier, const std::string& text) {
        // Target 1001 gets the mapping id "137", the same pairing the collector's valid case below
        // uses; every other target gets "1206".
        auto e = ZVRCOREvent::make(target == 1001 ? "137" : "1206", target);
        e->setDataObject(std::make_shared<rztest::Bytes>(fnd::Data(text.begin(), text.end())));
        e->setQosTier(tier);
        e->setClockSnapshot(ZVRCORClock::snapshot());
        bool done = false;
        storage->storeEvent(e, [&](bool written, std::optional<fnd::Error>) {
            EXPECT_TRUE(written);
            done = true;
        });
        // storeEvent completes on the storage queue; the empty sync waits for that, so `done`, a
        // stack variable the callback captures by reference, is set before this returns.
        storage->storageQueue().sync([] {});
        EXPECT_TRUE(done);
    }
    // Lets every queued upload run to its end (replies come over real sockets). The bound is
    // generous: a sanitized build on a busy machine is slow, and only a failing run waits it out.
    void settle() {
        // The coordination queue is synced inside the predicate so a pass the coordinator is about
        // to hand the uploader is queued before the operation count is read; otherwise a count of
        // zero could come too early.
        ASSERT_TRUE(clock.runUntil(
            [&] {
                coordinator->coordinationQueue().sync([] {});
                return uploader->uploadOperationQueue().operationCount() == 0;
            },
            kZVRKVTUploaderTestRealWait));
        // Batch removals and returns that an ending upload posted to the storage queue land before
        // the test reads the store.
        storage->storageQueue().sync([] {});
    }
    void upload(int64_t target, int64_t conditions) {
        uploader->uploadTarget(target, conditions);
        settle();
    }
    // The payloads left in the store for the target (events and batches).
    std::multiset<std::string> stored(int64_t target) {
        std::multiset<std::string> out;
        // Reads every event of the target as one batch, with a limit one minute past the dispatch
        // clock's now.
        auto batch =
            storage->batchWithEventSelector(ZVRCORStorageEventSelector::eventSelectorForTarget(target),
                                            fnd::Date::fromUnix(dispatch::Clock::date().unixSeconds() + 60));
        std::shared_ptr<ZVRCORUploadBatch> b;
        batch->observe(
            storage->storageQueue(), [&](const VDPResolution& v) { b = v.objectAs<ZVRCORUploadBatch>(); },
            [](const fnd::Error&) {});
        // The batch promise resolves on the storage queue; runUntilIdle then lets the observer
        // callback that sets `b` run.
        clock.runUntil([&] { return !batch->isPending(); }, kZVRKVTUploaderTestRealWait);
        clock.runUntilIdle();
        // No batch means nothing is stored, giving an empty set.
        if (!b) return out;
        for (const auto& e : b->events()) {
            const auto& bytes = *e->serializedDataObjectBytes();
            out.insert(std::string(bytes.begin(), bytes.end()));
        }
        // The batch goes back with false; tests later upload the same events after calling
        // stored(), so this read leaves the store as it was.
        auto back = storage->removeBatchWithID(b->batchID(), false);
        clock.runUntil([&] { return !back->isPending(); }, kZVRKVTUploaderTestRealWait);
        return out;
    }
    // The payloads of every event the collector received, in order.
    std::vector<std::string> received(size_t upload) {
        std::vector<std::string> out;
        auto uploads = collector->uploads();
        // An index past the collector's uploads gives an empty vector, which fails the comparisons
        // cleanly instead of indexing out of range.
        if (upload >= uploads.size()) return out;
        for (const auto& r : uploads[upload].requests)
            for (const auto& e : r.events)
                if (e.payload) out.emplace_back(e.payload->begin(), e.payload->end());
        // Sorted, so comparisons do not depend on the order of requests or events within the
        // upload.
        std::sort(out.begin(), out.end());
        return out;
    }
    // Milliseconds from now to the target's next upload time (nullopt when none).
    std::optional<int64_t> waitLeft(int64_t target) {
        auto next = uploader->nextUploadTimeForTarget(target);
        if (!next) return std::nullopt;
        // A saturated time is passed through unchanged so the subtraction cannot overflow;
        // otherwise, with the virtual clock unmoved since the answer, an hour's wait reads exactly
        // 3,600,000.
        if (next->timeMillis() == INT64_MAX) return INT64_MAX;
        return next->timeMillis() - ZVRCORClock::snapshot()->timeMillis();
    }

    dispatch::VirtualClock clock;
    rztest::Sandbox sandbox;
    rztest::NoTaskApplication app;
    std::shared_ptr<ZVRCORRegistrar> registrar;
    std::shared_ptr<ZVRCORUploadCoordinator> coordinator;
    std::shared_ptr<ZVRCORFlatFileStorage> storage;
    std::shared_ptr<ZVRKVTUploader> uploader;
    std::unique_ptr<telemetry::Collector> collector;
};

TEST_F(ZVRKVTUploaderTest, OfflineNeverUploadsAndUrgentIgnoresTheNextTime) {
    store(1001, 3, "a");
    // Without a network nothing is sent, neither by a direct upload nor by a high-priority pass
    // through the coordinator.
    upload(1001, ZVRCORUploadConditionNoNetwork);
    coordinator->uploadTargets({1001}, ZVRCORUploadConditionNoNetwork | ZVRCORUploadConditionHighPriority);
    settle();
    EXPECT_EQ(collector->uploadCount(), 0u);

    // A time an hour ahead blocks the ordinary upload below although wifi is up.
    uploader->setNextUploadTime(ZVRCORClock::clockSnapshotInTheFuture(kZVRKVTUploaderTestHour), 1001);
    upload(1001, ZVRCORUploadConditionWifiData);
    EXPECT_EQ(collector->uploadCount(), 0u);
    EXPECT_EQ(stored(1001), (std::multiset<std::string>{"a"}));

    // High priority ignores the next upload time and sends the stored event.
    upload(1001, ZVRCORUploadConditionWifiData | ZVRCORUploadConditionHighPriority);
    ASSERT_EQ(collector->uploadCount(), 1u);
    EXPECT_EQ(received(0), (std::vector<std::string>{"a"}));
    EXPECT_TRUE(stored(1001).empty());
    // The upload's background task is ended, and the last one begun carries the uploader's task
    // name.
    EXPECT_EQ(app.activeTasks(), 0u);
    EXPECT_EQ(app.begun().back(), "ZVRKVTUploader-upload");
}

// Stores one event per tier 0 to 5 and uploads under each condition: mobile data sends tiers 3 and
// 4 only, wifi sends all but tier 2, and wifi with high priority sends all six.
TEST_F(ZVRKVTUploaderTest, TheNetworkDecidesWhichTiersGo) {
    struct Case {
        int64_t conditions;
        std::vector<std::string> sent;
        std::multiset<std::string> kept;
    } cases[] = {
        {ZVRCORUploadConditionMobileData, {"t3", "t4"}, {"t0", "t1", "t2", "t5"}},
        {ZVRCORUploadConditionWifiData, {"t0", "t1", "t3", "t4", "t5"}, {"t2"}},
        {ZVRCORUploadConditionWifiData | ZVRCORUploadConditionHighPriority,
         {"t0", "t1", "t2", "t3", "t4", "t5"},
         {}},
    };
    for (const auto& c : cases) {
        // Offline while storing, so the tier-4 event forces nothing.
        setenv("LARKSPAN_REACHABILITY", "offline", 1);
        for (int tier = 0; tier <= 5; ++tier) store(1000, tier, "t" + std::to_string(tier));
        settle();
        setenv("LARKSPAN_REACHABILITY", "wifi", 1);
        const size_t before = collector->uploadCount();
        upload(1000, c.conditions);
        ASSERT_EQ(collector->uploadCount(), before + 1) << c.conditions;
        EXPECT_EQ(received(before), c.sent) << c.conditions;
        EXPECT_EQ(stored(1000), c.kept) << c.conditions;
        // Empty the store for the next case.
        collector->script(1000, {ZVRKVTUploaderTestStep(200, 0)});
        upload(1000, ZVRCORUploadConditionWifiData | ZVRCORUploadConditionHighPriority);
        collector->clearScripts();
        // Clears the time the first answer of the case set, so the next case's ordinary upload is
        // not held back.
        uploader->setNextUploadTime(nullptr, 1000);
    }
}

TEST_F(ZVRKVTUploaderTest, AnAnswerOfAnHourBlocksTheTargetForAnHour) {
    collector->script(1002, {ZVRKVTUploaderTestStep(200, kZVRKVTUploaderTestHour)});
    store(1002, 3, "first");
    upload(1002, ZVRCORUploadConditionWifiData);
    ASSERT_EQ(collector->uploadCount(), 1u);
    // The virtual clock has not moved since the answer, so the wait is exactly the hour given.
    EXPECT_EQ(waitLeft(1002), kZVRKVTUploaderTestHour);
    store(1002, 3, "second");
    // Clock advances are in seconds: 3,599 s leaves one second of the 3,600 s wait, so nothing
    // goes.
    clock.advance(3599);
    upload(1002, ZVRCORUploadConditionWifiData);
    EXPECT_EQ(collector->uploadCount(), 1u);
    // Two more seconds pass the hour, and only the event stored afterwards is sent.
    clock.advance(2);
    upload(1002, ZVRCORUploadConditionWifiData);
    ASSERT_EQ(collector->uploadCount(), 2u);
    EXPECT_EQ(received(1), (std::vector<std::string>{"second"}));
}

TEST_F(ZVRKVTUploaderTest, ServiceUnavailableKeepsTheEventsAndResendsAfterRetryAfter) {
    auto unavailable = ZVRKVTUploaderTestStep(503);
    // Retry-After is in seconds: 120 gives a next time 120,000 ms ahead.
    unavailable.retryAfter = "120";
    collector->script(1001, {unavailable, ZVRKVTUploaderTestStep(200, 0)});
    store(1001, 3, "kept");
    upload(1001, ZVRCORUploadConditionWifiData);
    ASSERT_EQ(collector->uploadCount(), 1u);
    EXPECT_EQ(waitLeft(1001), 120'000);
    EXPECT_EQ(stored(1001), (std::multiset<std::string>{"kept"}));
    // At 119 s the wait still holds; at 121 s the second scripted answer, a 200, takes the kept
    // event.
    clock.advance(119);
    upload(1001, ZVRCORUploadConditionWifiData);
    EXPECT_EQ(collector->uploadCount(), 1u);
    clock.advance(2);
    upload(1001, ZVRCORUploadConditionWifiData);
    ASSERT_EQ(collector->uploadCount(), 2u);
    EXPECT_EQ(received(1), (std::vector<std::string>{"kept"}));
    EXPECT_TRUE(stored(1001).empty());
}

// What each answer does to the events and to the next upload time.
TEST_F(ZVRKVTUploaderTest, AnswersDecideWhatIsKeptAndWhenToTryNext) {
    // Builds an answer with an optional Retry-After header and an optionally gzipped body.
    auto step = [](int status, std::optional<int64_t> wait = std::nullopt, std::string retryAfter = {},
                   bool gzip = false) {
        auto s = ZVRKVTUploaderTestStep(status, wait);
        s.retryAfter = std::move(retryAfter);
        s.gzipBody = gzip;
        return s;
    };
    struct Case {
        const char* name;
        telemetry::Step step;
        bool kept;
        int64_t wait;
    } cases[] = {
        {"429 keeps", step(429), true, kZVRKVTUploaderTestQuarter},
        {"500 keeps", step(500, std::nullopt, "7"), true, 7'000},
        {"400 without body deletes", step(400), false, kZVRKVTUploaderTestQuarter},
        {"200 without body blocks 15 minutes", step(200), false, kZVRKVTUploaderTestQuarter},
        {"the body wins over Retry-After", step(200, 5'000, "60"), false, 5'000},
        {"a gzipped answer is inflated", step(200, 6'000, {}, true), false, 6'000},
        {"Retry-After with a fraction", step(503, std::nullopt, "2.9"), true, 2'000},
        {"a negative wait counts as none", step(200, -1'000), false, 0},
        {"a negative Retry-After counts as none", step(503, std::nullopt, "-5"), true, 0},
        {"Retry-After that is no number", step(503, std::nullopt, "soon"), true, kZVRKVTUploaderTestQuarter},
        {"a huge Retry-After saturates", step(503, std::nullopt, "99999999999999999999"), true, INT64_MAX},
        {"a huge wait saturates", step(200, INT64_MAX), false, INT64_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        collector->script(1003, {c.step});
        store(1003, 3, "x");
        const size_t before = collector->uploadCount();
        // High priority, so the wait the previous case left on 1003 cannot block this upload.
        upload(1003, ZVRCORUploadConditionWifiData | ZVRCORUploadConditionHighPriority);
        ASSERT_EQ(collector->uploadCount(), before + 1);
        EXPECT_EQ(waitLeft(1003), c.wait);
        EXPECT_EQ(stored(1003).size(), c.kept ? 1u : 0u);
        // Empty the store for the next case.
        collector->script(1003, {ZVRKVTUploaderTestStep(200, 0)});
        upload(1003, ZVRCORUploadConditionWifiData | ZVRCORUploadConditionHighPriority);
        EXPECT_TRUE(stored(1003).empty());
    }
}

TEST_F(ZVRKVTUploaderTest, ADroppedConnectionKeepsTheEventsAndTheTime) {
    // The connection drops before any answer arrives, so the scripted wait of 1,000 ms never
    // reaches the uploader.
    auto drop = ZVRKVTUploaderTestStep(200, 1'000);
    drop.drop = true;
    collector->script(1000, {drop});
    store(1000, 3, "dropped");
    upload(1000, ZVRCORUploadConditionWifiData);
    ASSERT_EQ(collector->uploadCount(), 1u);
    // No answer means no next time is recorded, and the event stays.
    EXPECT_EQ(waitLeft(1000), std::nullopt);
    EXPECT_EQ(stored(1000), (std::multiset<std::string>{"dropped"}));
}

TEST_F(ZVRKVTUploaderTest, RedirectsKeepTheTargetAndGiveTheKeyOnlyToTheSameOrigin) {
    const std::string payload(300, 'r');  // gzips shorter, so the body is sent gzipped
    struct Case {
        std::string location;
        bool key;
    } cases[] = {
        {collector->baseURL() + "/moved/log/v1/zll", true},
        {"http://localhost:" + std::to_string(collector->port()) + "/log/v1/zll", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        collector->clearScripts();
        auto moved = ZVRKVTUploaderTestStep(302);
        moved.location = c.location;
        collector->script(1001, {moved, ZVRKVTUploaderTestStep(200, 0)});
        store(1001, 3, payload);
        const size_t before = collector->uploadCount();
        upload(1001, ZVRCORUploadConditionWifiData | ZVRCORUploadConditionHighPriority);
        auto uploads = collector->uploads();
        // Two uploads reach the collector per case: the redirected request and the one that
        // follows the location.
        ASSERT_EQ(uploads.size(), before + 2);
        const auto& again = uploads[before + 1];
        EXPECT_EQ(again.headers.count("x-zoda-api-key"), c.key ? 1u : 0u);
        // The follow-up keeps the same user agent, so the redirect does not change which target
        // the collector sees.
        EXPECT_EQ(again.headers.at("user-agent"), "datatransport/9.0.1 zllsupport/9.0.1 apple/");
        EXPECT_TRUE(again.gzipped);
        EXPECT_GT(again.bodyLength, payload.size());
        if (c.key) {
            ASSERT_EQ(again.eventCount(), 1u);
            EXPECT_EQ(again.requests[0].events[0].payload->size(), payload.size());
        }
        // The same origin accepts it; another origin without the key refuses, and a
        // refusal deletes.
        EXPECT_EQ(again.status, c.key ? 200 : 401);
        // In both cases the event is gone: accepted at the same origin, refused with 401
        // elsewhere.
        EXPECT_TRUE(stored(1001).empty());
    }
}

TEST_F(ZVRKVTUploaderTest, TheFirstOperationThatSendsCancelsTheRestOfItsPass) {
    store(1000, 3, "kvt");
    store(1001, 3, "zll");
    // One pass covers both targets; 1000's operation sends first and drops 1001's queued
    // operation, so only one upload arrives and "zll" stays.
    coordinator->uploadTargets({1000, 1001}, ZVRCORUploadConditionWifiData);
    settle();
    ASSERT_EQ(collector->uploadCount(), 1u);
    EXPECT_EQ(collector->uploads()[0].target, 1000);
    EXPECT_EQ(stored(1001), (std::multiset<std::string>{"zll"}));
}

TEST_F(ZVRKVTUploaderTest, TimerPassesRunInTheForegroundAndUrgentEventsForceInTheBackground) {
    collector->script(1000, {ZVRKVTUploaderTestStep(200, 0)});
    // The timer drives passes; the first falls between 0.4 s and 0.6 s of virtual time.
    coordinator->startTimer();
    store(1000, 3, "one");
    clock.advance(0.4);
    settle();
    EXPECT_EQ(collector->uploadCount(), 0u);
    clock.advance(0.2);
    settle();
    ASSERT_EQ(collector->uploadCount(), 1u);

    store(1000, 3, "two");
    // A further 24 s is short of the 30.5 s interval; 11 s more passes it.
    clock.advance(24);
    settle();
    EXPECT_EQ(collector->uploadCount(), 1u);
    clock.advance(11);  // past 30.5 s and its leeway
    settle();
    ASSERT_EQ(collector->uploadCount(), 2u);
    EXPECT_EQ(received(1), (std::vector<std::string>{"two"}));

    // In the background the timer sends nothing: a tier-1 event waits 65 s unsent.
    app.background = true;
    store(1000, 1, "quiet");
    clock.advance(65);
    settle();
    EXPECT_EQ(collector->uploadCount(), 2u);
    // A tier-4 event forces an upload in the background, which also carries the waiting tier-1
    // event.
    store(1000, 4, "urgent");
    settle();
    ASSERT_EQ(collector->uploadCount(), 3u);
    EXPECT_EQ(received(2), (std::vector<std::string>{"quiet", "urgent"}));
}

// An application whose background tasks the test expires.
class ZVRKVTUploaderTestExpiringApp : public ZVRCORApplicationProtocol {
  public:
    TaskID beginBackgroundTaskWithName(const std::string&, std::function<void()> expiration) override {
        std::lock_guard lock(mutex);
        // Task ids start at 1 and each begun task keeps its expiration handler until ended.
        handlers[++next] = std::move(expiration);
        return next;
    }
    void endBackgroundTask(TaskID task) override {
        std::lock_guard lock(mutex);
        handlers.erase(task);
    }
    bool isRunningInBackground() const override { return false; }
    void expireAll() {
        // Handlers run on a copy made under the lock, so a handler that calls endBackgroundTask
        // does not deadlock on the non-recursive mutex.
        std::map<TaskID, std::function<void()>> copy;
        {
            std::lock_guard lock(mutex);
            copy = handlers;
        }
        for (auto& [id, handler] : copy) handler();
    }
    size_t open() {
        std::lock_guard lock(mutex);
        return handlers.size();
    }
    std::mutex mutex;
    std::map<TaskID, std::function<void()>> handlers;
    TaskID next = 0;
};

TEST_F(ZVRKVTUploaderTest, AnExpiringBackgroundTaskCancelsTheRequestAndKeepsTheEvents) {
    ZVRKVTUploaderTestExpiringApp expiring;
    // An uploader bound to the expiring application; it is not registered, but it finds the
    // storage for 1001 through the fixture's registrar.
    auto own = std::make_shared<ZVRKVTUploader>(registrar, expiring);
    own->setUploadURLsForTesting(
        std::map<int64_t, fnd::URL>{{1001, *fnd::URL::parse(collector->urlForTarget(1001))}});
    telemetry::Step held;
    held.hold = true;
    collector->script(1001, {held});
    store(1001, 3, "held");
    own->uploadTarget(1001, ZVRCORUploadConditionWifiData);
    // Waits until the collector holds the request, so the expiry below hits an upload in flight.
    ASSERT_TRUE(clock.runUntil([&] { return collector->heldCount() == 1; }, kZVRKVTUploaderTestRealWait));
    expiring.expireAll();
    ASSERT_TRUE(clock.runUntil([&] { return own->uploadOperationQueue().operationCount() == 0; }, kZVRKVTUploaderTestRealWait));
    // The held request is released only after the operation ended, so its answer cannot count.
    collector->release();
    // The expiry ended the task, no next time was recorded and the event stays.
    EXPECT_EQ(expiring.open(), 0u);
    EXPECT_FALSE(own->nextUploadTimeForTarget(1001));
    EXPECT_EQ(stored(1001), (std::multiset<std::string>{"held"}));
}

// The wait answers true at once with nothing queued, false once its time is up with an
// upload still held by the server, and true again when that upload has ended.
TEST_F(ZVRKVTUploaderTest, WaitingForTheUploadsEndsWithThemOrAtTheTimeout) {
    EXPECT_TRUE(uploader->waitForUploadFinishedWithTimeout(5));
    telemetry::Step held;
    held.hold = true;
    collector->script(1001, {held});
    store(1001, 3, "held");
    uploader->uploadTarget(1001, ZVRCORUploadConditionWifiData);
    ASSERT_TRUE(clock.runUntil([&] { return collector->heldCount() == 1; }, kZVRKVTUploaderTestRealWait));
    const double before = clock.now();
    // The two seconds are measured on the virtual clock, and the held operation is still queued
    // afterwards.
    EXPECT_FALSE(uploader->waitForUploadFinishedWithTimeout(2));
    EXPECT_GE(clock.now() - before, 2.0) << "the timeout is the dispatch clock's";
    EXPECT_EQ(uploader->uploadOperationQueue().operationCount(), 1u);
    collector->release();
    settle();
    EXPECT_TRUE(uploader->waitForUploadFinishedWithTimeout(0.5));
    EXPECT_EQ(received(0), (std::vector<std::string>{"held"}));
}

TEST_F(ZVRKVTUploaderTest, TargetsWithoutStorageOrURLSendNothing) {
    auto lonely = std::make_shared<ZVRCORRegistrar>();
    // This registrar has no storage for 1001, so no operation is even queued.
    auto other = std::make_shared<ZVRKVTUploader>(lonely, app);
    other->uploadTarget(1001, ZVRCORUploadConditionWifiData);
    EXPECT_EQ(other->uploadOperationQueue().operationCount(), 0u);

    // An empty URL table: an operation runs but sends nothing, keeps the event and records no next
    // time.
    uploader->setUploadURLsForTesting(std::map<int64_t, fnd::URL>{});
    store(1001, 3, "nowhere");
    upload(1001, ZVRCORUploadConditionWifiData);
    EXPECT_EQ(collector->uploadCount(), 0u);
    EXPECT_EQ(stored(1001), (std::multiset<std::string>{"nowhere"}));
    EXPECT_EQ(waitLeft(1001), std::nullopt);
}

TEST_F(ZVRKVTUploaderTest, UploadsOverTLS) {
    useCollector(true);
    // A tier-4 event forces the upload through the coordinator; no explicit upload call is needed.
    store(1002, 4, "secure");  // forces an upload
    settle();
    ASSERT_EQ(collector->uploadCount(), 1u);
    EXPECT_EQ(collector->uploads()[0].status, 200);
    EXPECT_EQ(received(0), (std::vector<std::string>{"secure"}));
    // Target 1002 gets the API key header, matching the key the test support builds.
    EXPECT_EQ(collector->uploads()[0].headers.at("x-zoda-api-key"), ZVRKVTBuildAPIKey());
    EXPECT_TRUE(stored(1002).empty());
}

TEST_F(ZVRKVTUploaderTest, UploadsRunWhileEventsArriveAndTheTimerTicks) {
    for (int64_t t : {1000, 1001}) collector->script(t, {ZVRKVTUploaderTestStep(200, 0)});
    coordinator->startTimer();
    std::atomic<int> written{0};
    std::vector<std::thread> senders;
    // Three threads store 30 events each, alternating 1000 and 1001 by (s + i) % 2 while the timer
    // runs.
    for (int s = 0; s < 3; ++s)
        senders.emplace_back([&, s] {
            // Tier 2 is left out: the earlier test shows wifi passes keep tier-2 events, so they
            // would never arrive here.
            const int tiers[] = {0, 1, 3, 4, 5};
            for (int i = 0; i < 30; ++i) {
                const int64_t target = (s + i) % 2 ? 1001 : 1000;
                auto e = ZVRCOREvent::make(target == 1001 ? "137" : "1206", target);
                const std::string text = "s" + std::to_string(s) + "-" + std::to_string(i);
                e->setDataObject(std::make_shared<rztest::Bytes>(fnd::Data(text.begin(), text.end())));
                e->setQosTier(tiers[i % 5]);
                e->setClockSnapshot(ZVRCORClock::snapshot());
                // The callback runs on the storage queue, so the counter is atomic.
                storage->storeEvent(e, [&](bool ok, std::optional<fnd::Error>) { written += ok ? 1 : 0; });
            }
        });
    // Ticks of 31 s are just past the 30.5 s interval, so each tick can start a pass while senders
    // still store.
    for (int tick = 0; tick < 8; ++tick) {
        clock.advance(31);
        settle();
    }
    for (auto& t : senders) t.join();
    // After the senders finish, twelve more ticks drain whatever they stored last.
    for (int tick = 0; tick < 12; ++tick) {
        clock.advance(31);
        settle();
    }
    EXPECT_EQ(written.load(), 90);
    // A set counts each payload once, so 90 means every one of the 90 distinct payloads arrived.
    std::set<std::string> received;
    for (const auto& upload : collector->uploads())
        for (const auto& request : upload.requests)
            for (const auto& event : request.events)
                received.emplace(event.payload->begin(), event.payload->end());
    EXPECT_EQ(received.size(), 90u);
    EXPECT_TRUE(stored(1000).empty());
    EXPECT_TRUE(stored(1001).empty());
}

}  // namespace

namespace {

// The collector refuses what is no upload of the target its path names.
TEST(ZVRKVTCollectorChecks, RefusesBadHeadersBodiesAndSizes) {
    dispatch::VirtualClock clock;
    telemetry::Collector::Options options;
    // A body limit of 4,096 bytes, so the 8,192-byte case is refused with 413.
    options.maxBody = 4096;
    telemetry::Collector collector(options);
    // A well-formed request body for 1001, built the way the upload operation builds it.
    auto valid = [] {
        auto e = ZVRCOREvent::make("137", 1001);
        e->setDataObject(std::make_shared<rztest::Bytes>(fnd::Data{1, 2}));
        e->setClockSnapshot(ZVRCORClock::snapshot());
        return *ZVRKVTUploadOperation::constructRequestProtoWithEvents({e});
    }();
    struct Case {
        const char* name;
        std::string path;
        int64_t userAgentTarget;
        std::optional<std::string> key;
        std::string contentType;
        fnd::Data body;
        int status;
    } cases[] = {
        {"valid", "/log/v1/zll", 1001, ZVRKVTBuildAPIKey(), "application/x-protobuf", valid, 200},
        {"no key", "/log/v1/zll", 1001, std::nullopt, "application/x-protobuf", valid, 401},
        {"wrong key", "/log/v1/zll", 1001, "nope", "application/x-protobuf", valid, 401},
        {"a key for 1000", "/log/v1/kvt", 1000, ZVRKVTBuildAPIKey(), "application/x-protobuf", valid, 400},
        {"another target's agent", "/log/v1/zll", 1002, ZVRKVTBuildAPIKey(), "application/x-protobuf", valid,
         400},
        {"wrong type", "/log/v1/zll", 1001, ZVRKVTBuildAPIKey(), "text/plain", valid, 400},
        {"no request", "/log/v1/zll", 1001, ZVRKVTBuildAPIKey(), "application/x-protobuf", {0x0f, 0xff}, 400},
        {"empty", "/log/v1/zll", 1001, ZVRKVTBuildAPIKey(), "application/x-protobuf", {}, 400},
        {"too large", "/log/v1/zll", 1001, ZVRKVTBuildAPIKey(), "application/x-protobuf", fnd::Data(8192, 1),
         413},
        {"no target", "/elsewhere", 1001, ZVRKVTBuildAPIKey(), "application/x-protobuf", valid, 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case posts one hand-built request and expects the collector's status.
        const auto status = ZVRKVTTestPostStatus(
            clock, ZVRKVTTestUploadRequest(collector.baseURL() + c.path, c.userAgentTarget, c.contentType, c.key,
                                           c.body));
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, c.status);
    }
}

}  // namespace

namespace {

// A server that answers every telemetry upload as scripted, over TLS.
struct ZVRKVTUploaderTestHostile {
    standin::Server server;
    // Every target points at the same HTTPS "/log" path, so one script for POST "/log" answers any
    // target.
    std::map<int64_t, fnd::URL> urls() const {
        std::map<int64_t, fnd::URL> out;
        for (int64_t t : {1000, 1001, 1002, 1003})
            out.emplace(t, *fnd::URL::parse(server.url(standin::Server::Listener::Https, "/log")));
        return out;
    }
};

}  // namespace

// Crash reports and other events stay queued unless their body reached the service and was
// answered: redirects that drop the body or leave HTTPS, malformed statuses and answers too
// large to take are failures; a redirect to another origin carries no key.
TEST_F(ZVRKVTUploaderTest, HostileAnswersKeepTheEventsAndTheKey) {
    ZVRKVTUploaderTestHostile hostile;
    // Trust the standin server's CA so its HTTPS listener verifies.
    net::ServerTrust::addAnchorCertificates(hostile.server.certificates().ca.certificatePem);
    uploader->setUploadURLsForTesting(hostile.urls());
    using L = standin::Server::Listener;
    const std::string plain =
        "http://localhost:" + std::to_string(hostile.server.port(L::Http)) + "/elsewhere";
    const std::string otherOrigin =
        "https://localhost:" + std::to_string(hostile.server.port(L::Https)) + "/elsewhere";
    // Unscripted requests, such as those that follow a redirect, get an empty 200.
    hostile.server.setFallback({200, {}, "", 0, false, {}});
    auto redirect = [](int status, const std::string& to) {
        standin::Answer a;
        a.status = status;
        a.location = to;
        return a;
    };
    standin::Answer endless;
    endless.endless = true;
    standin::Answer bomb503;
    bomb503.status = 503;
    bomb503.headers = {{"Content-Encoding", "zstd"}};
    // A zstd body declared to inflate to 4 GiB (4 << 30 bytes).
    bomb503.body = standin::bomb("zstd", uint64_t(4) << 30);
    standin::Answer odd;
    odd.status = 999;
    struct Case {
        const char* name;
        standin::Answer answer;
        bool kept;
        size_t requests;  // that reached the server, the redirect's target included
    };
    // Redirects leaving HTTPS, odd statuses and bodies too large or endless keep the event after
    // one request; a 302 or 307 to another origin is followed and the empty 200 there deletes it.
    const std::vector<Case> cases = {
        {"303 to another origin", redirect(303, otherOrigin), true, 1},
        {"302 to plain HTTP", redirect(302, plain), true, 1},
        {"307 to plain HTTP", redirect(307, plain), true, 1},
        {"308 to plain HTTP", redirect(308, plain), true, 1},
        {"status 999", odd, true, 1},
        {"an endless 200", endless, true, 1},
        {"a 503 carrying a 4 GiB zstd bomb", bomb503, true, 1},
        {"307 to another origin", redirect(307, otherOrigin), false, 2},
        {"302 to another origin", redirect(302, otherOrigin), false, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hostile.server.script("POST", "/log", c.answer);
        hostile.server.clearRequests();
        store(1002, 3, "crash report");
        upload(1002, ZVRCORUploadConditionWifiData | ZVRCORUploadConditionHighPriority);
        auto logged = hostile.server.requests();
        ASSERT_EQ(logged.size(), c.requests);
        // The first request always carries the key, so the check on the second below is
        // meaningful.
        EXPECT_FALSE(logged[0].header("X-Zoda-Api-Key").empty());
        for (const auto& r : logged) {
            EXPECT_EQ(r.listener, "https") << "nothing in clear text";
            EXPECT_EQ(r.method, "POST");
            EXPECT_GT(r.body.size(), 0u);
        }
        if (logged.size() > 1) {
            // A followed redirect to another origin carries no key.
            EXPECT_TRUE(logged[1].header("X-Zoda-Api-Key").empty()) << "the key stays home";
        }
        EXPECT_EQ(stored(1002).size(), c.kept ? 1u : 0u);
        // Empty the store for the next case.
        hostile.server.script("POST", "/log", {200, {}, "", 0, false, {}});
        upload(1002, ZVRCORUploadConditionWifiData | ZVRCORUploadConditionHighPriority);
        ASSERT_TRUE(stored(1002).empty());
    }
}

// A server that sends a byte now and then holds an upload no longer than its total limit
// (virtual time); the events stay and the next upload goes out.
TEST_F(ZVRKVTUploaderTest, ATricklingServerHoldsAnUploadForItsTotalLimitOnly) {
    ZVRKVTUploaderTestHostile hostile;
    net::ServerTrust::addAnchorCertificates(hostile.server.certificates().ca.certificatePem);
    uploader->setUploadURLsForTesting(hostile.urls());
    standin::Answer trickle;
    trickle.endless = true;
    // One byte every 0.01 s, so no read ever sits idle long.
    trickle.chunk = 1;
    trickle.interval = 0.01;
    hostile.server.script("POST", "/log", trickle);
    store(1001, 3, "held");
    uploader->uploadTarget(1001, ZVRCORUploadConditionWifiData | ZVRCORUploadConditionHighPriority);
    const double start = clock.now();
    auto running = [&] {
        coordinator->coordinationQueue().sync([] {});
        return uploader->uploadOperationQueue().operationCount() > 0;
    };
    // Each round waits up to 2 s for a new byte or for the upload to end, then advances 10 s of
    // virtual time; the 600 s bound ends a failing run.
    while (running() && clock.now() - start < 600) {
        const uint64_t before = hostile.server.bytesSent();
        clock.runUntil([&] { return hostile.server.bytesSent() > before || !running(); }, 2);
        clock.advance(10);
    }
    settle();
    // The 130 s bound leaves room over the two-minute limit for the 10 s steps of the loop.
    EXPECT_LE(clock.now() - start, 130) << "the total limit is two minutes";
    EXPECT_GT(hostile.server.bytesSent(), 0u);
    EXPECT_EQ(stored(1001), (std::multiset<std::string>{"held"}));
    // The next upload goes to a good server and delivers.
    useCollector(false);
    collector->script(1001, {ZVRKVTUploaderTestStep(200, 0)});
    upload(1001, ZVRCORUploadConditionWifiData | ZVRCORUploadConditionHighPriority);
    ASSERT_EQ(collector->uploadCount(), 1u);
    EXPECT_EQ(received(0), (std::vector<std::string>{"held"}));
}
