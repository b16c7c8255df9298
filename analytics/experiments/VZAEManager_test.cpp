/*
 * Tests the experiments manager against a recording fake task manager and scripted observers, with
 * a virtual clock for time. Each test builds a fresh manager over the fake and registers SDKs with
 * default flags. It then pushes fetch results through the fake's worker queue, as the background
 * half would, and checks lookups, activation, status, resets, experiment IDs and delegate
 * callbacks. Captured log codes confirm the paths where a call is refused. Because work on the
 * manager's serial queue and on the worker queue can each queue work on the other, tests call
 * settle() before reading state that arrives asynchronously.
 */
#include "analytics/experiments/VZAEManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "analytics/engine/VZAMonitorCapture.h"
#include "analytics/experiments/VZAEExperimentRequestBuilder.h"
#include "analytics/experiments/VZAETaskManager.h"
#include "analytics/messages/NanoAccessors.h"
#include "analytics/messages/VZAFlagValue.h"
#include "platform/dispatch/VirtualClock.h"

namespace {

// Start of the virtual clock in Unix seconds. Activation hands the current time to the task
// manager, so the recorded timestamp equals this value while the clock stays put.
constexpr double kVZAEManagerTestNow = 1'700'000'000.0;

// The background half as the manager sees it: records what it is asked and, like the real
// one, confirms pending writes to its delegate on its worker queue.
class VZAEManagerTestTaskManager : public VZAETaskManager {
  public:
    // Uses its own serial worker queue, so delegate callbacks arrive off the test thread, as they
    // do from the real task manager.
    VZAEManagerTestTaskManager()
        : VZAETaskManager(dispatch::Queue::serial("VZAEManagerTest.worker"), nullptr, nullptr, "", 0,
                          std::nullopt) {}
    // Empty, so nothing is loaded at start. Every snapshot in these tests comes through
    // finishFetch.
    void startTaskManager() override {}
    // The manager calls this from its serial queue while the test reads, hence the mutex. A null
    // snapshot is recorded with an empty name.
    void activatePendingSnapshot(const std::optional<VZAESnapshot>& snapshot, double timestamp) override {
        std::lock_guard lock(mutex);
        activations.emplace_back(snapshot ? snapshot->SDKName() : "", timestamp);
    }
    void resetToDefaultsForSDKName(const std::string& name) override {
        std::lock_guard lock(mutex);
        resetsToDefaults.push_back(name);
    }
    // The record is written at once, but the confirmation to the delegate comes later on the
    // worker queue. That delay is why settle() drains the worker queue before a test activates.
    void upsertPendingSnapshots(const std::vector<VZAESnapshot>& snapshots) override {
        {
            std::lock_guard lock(mutex);
            for (const auto& snapshot : snapshots) upserted.push_back(snapshot);
        }
        // Copies the snapshots into the block, because the caller's vector may be gone by the time
        // the block runs.
        dispatchAsyncOnWorkerQueue([this, snapshots] {
            if (auto d = delegate()) d->taskManagerDidUpsertPendingSnapshots(*this, snapshots);
        });
    }
    // Atomic because the manager may call this from its serial queue while the test reads the
    // count.
    void reset() override { resets++; }

    // Sends a fetch answer the way the real task manager does, on the worker queue.
    void finishFetch(const std::vector<VZAESnapshot>& snapshots,
                     const std::map<std::string, fnd::Error>& errors) {
        // Synchronous, so the delegate call has returned before finishFetch does. Anything the
        // delegate queued elsewhere still needs settle().
        dispatchSyncOnWorkerQueue(
            [&] { delegate()->taskManagerDidFinishFetching(*this, snapshots, errors); });
    }

    // Guards activations, resetsToDefaults and upserted, which the manager writes from its queues
    // while the test reads them.
    std::mutex mutex;
    std::vector<std::pair<std::string, double>> activations;
    std::vector<std::string> resetsToDefaults;
    std::vector<VZAESnapshot> upserted;
    std::atomic<int> resets{0};
};

// An observer that implements what the test asks of it.
class VZAEManagerTestObserver : public VZAEExperimentObserverDelegate {
  public:
    // Choose which optional delegate methods the observer claims to implement. asks and answer
    // script its reply to the should-fetch question.
    bool notices = true, errors = true, asks = false, answer = true;
    std::optional<dispatch::Queue> ownQueue;
    std::atomic<int> noticeCount{0};
    std::atomic<bool> noticeOnMain{false};
    std::mutex mutex;
    std::vector<int64_t> errorCodes;

    bool respondsToClientDidReceiveNewSnapshot() const override { return notices; }
    void clientDidReceiveNewSnapshot(const std::shared_ptr<VZAEClient>&) override {
        // True only when the notice runs on the main queue and not on the observer's own queue.
        // This lets a test tell the two delivery paths apart.
        noticeOnMain = dispatch::Queue::main().isCurrent() && !(ownQueue && ownQueue->isCurrent());
        noticeCount++;
    }
    bool respondsToDidReceiveFetchError() const override { return errors; }
    void clientDidReceiveFetchError(const std::shared_ptr<VZAEClient>&, const fnd::Error& error) override {
        std::lock_guard lock(mutex);
        errorCodes.push_back(error.code());
    }
    bool respondsToShouldFetchExperiments() const override { return asks; }
    bool shouldFetchExperimentsForClient(const std::shared_ptr<VZAEClient>&) override { return answer; }
    bool respondsToQueue() const override { return ownQueue.has_value(); }
    std::optional<dispatch::Queue> queue() const override { return ownQueue; }
};

VZAPBFlag VZAEManagerTestFlag(const std::string& name, const fnd::Value& value) {
    return *VZAFlagWithDefaultValue(fnd::Value(name), value);
}

// A snapshot of `sdk` with experiments {id, {flag name, value}...}.
VZAESnapshot VZAEManagerTestSnapshot(
    const std::string& sdk, const std::vector<std::pair<int32_t, std::vector<VZAPBFlag>>>& experiments) {
    // ID 0 marks a launched experiment. Any other ID is an ordinary experiment.
    std::vector<VZAEExperiment> list;
    for (const auto& [id, flags] : experiments)
        list.push_back(*VZAEExperiment::create(fnd::Value(int64_t(id)), flags));
    return *VZAESnapshot::create(sdk, list);
}

class VZAEManagerTest : public ::testing::Test {
  protected:
    // A fresh fake and manager per test, so registrations and snapshots never carry over. create()
    // makes the manager the fake's delegate but does not start it.
    void SetUp() override {
        taskManager_ = std::shared_ptr<VZAEManagerTestTaskManager>(new VZAEManagerTestTaskManager());
        manager_ = VZAEManager::create(taskManager_);
    }
    // The default declares three flags: a (integer 1), b (string "bee") and c (double 0.5). The
    // tests read these back as the default tier.
    std::shared_ptr<VZAEClient> registerSDK(const std::string& name,
                                            VZAEManager::DefaultFlags defaults = {
                                                {fnd::Value("a"), fnd::Value(int64_t(1))},
                                                {fnd::Value("b"), fnd::Value("bee")},
                                                {fnd::Value("c"), fnd::Value(0.5)}}) {
        return manager_->registerSDKProperty(std::make_shared<VZAESDKProperty>(name), defaults);
    }
    // Waits for the manager's queued work (and the worker's) to finish.
    void settle() {
        manager_->dispatchSyncOnSerialQueue([] {});
        // Three steps are needed. The serial queue is drained first, so queued handling has
        // reached the task manager. The worker queue is drained next, so upsert confirmations
        // reach the delegate. The serial queue is drained again for whatever those confirmations
        // queued.
        taskManager_->dispatchSyncOnWorkerQueue([] {});
        manager_->dispatchSyncOnSerialQueue([] {});
    }
    // Delivers one snapshot as a fetch result and waits until it is pending. It then activates it
    // through the client and requires success.
    void fetchAndActivate(std::shared_ptr<VZAEClient> client, const VZAESnapshot& snapshot) {
        taskManager_->finishFetch({snapshot}, {});
        settle();
        ASSERT_TRUE(client->activateLatestSnapshot(nullptr));
    }

    // Drives the manager's notion of now, so a test can advance time without waiting.
    dispatch::VirtualClock clock_{1000.0, fnd::Date::fromUnix(kVZAEManagerTestNow)};
    // Collects the monitor's log records, so tests can check which codes were logged.
    VZAMonitorCapture capture_;
    std::shared_ptr<VZAEManagerTestTaskManager> taskManager_;
    std::shared_ptr<VZAEManager> manager_;
};

TEST_F(VZAEManagerTest, RegistrationIsSeenAtOnceAndOneBadDefaultRefusesIt) {
    auto client = registerSDK("sdk");
    ASSERT_TRUE(client);
    // No settling: the lookup queues behind the registration.
    EXPECT_EQ(fnd::Value(int64_t(1)), client->valueForFlag("a"));
    EXPECT_EQ(fnd::Value("bee"), (*client)["b"]);
    EXPECT_EQ(fnd::Value(0.5), (*client)["c"]);
    // Looking up by name gives back the very client that registration returned.
    EXPECT_EQ(client, manager_->clientForSDKName("sdk"));

    capture_.clear();
    // One invalid default (an empty array) refuses the whole registration, even though "ok" is
    // valid. A later lookup of "ok" is null.
    EXPECT_FALSE(registerSDK(
        "bad", {{fnd::Value("ok"), fnd::Value(int64_t(1))}, {fnd::Value("list"), fnd::Value(fnd::Array{})}}));
    EXPECT_TRUE(capture_.containsCode(850002));
    EXPECT_TRUE(capture_.containsCode(800002));
    EXPECT_TRUE(manager_->flagValueForFlagName("ok", "bad").isNull());
    EXPECT_TRUE(capture_.containsCode(800012));
    // A null property and an empty SDK name are both refused.
    EXPECT_FALSE(manager_->registerSDKProperty(nullptr, {}));
    EXPECT_FALSE(registerSDK(""));
    EXPECT_TRUE(capture_.containsCode(800000));
    EXPECT_TRUE(capture_.containsCode(800001));

    // Registering again replaces the defaults.
    registerSDK("sdk", {{fnd::Value("a"), fnd::Value(int64_t(7))}});
    EXPECT_EQ(fnd::Value(int64_t(7)), client->valueForFlag("a"));
    // "b" is absent from the new defaults and now reads null, so registering again replaces the
    // defaults rather than merging them.
    EXPECT_TRUE(client->valueForFlag("b").isNull());
    EXPECT_TRUE(capture_.containsCode(800003));
}

TEST_F(VZAEManagerTest, LookupsReadDeclaredFlagsActivatedThenLaunchedThenDefault) {
    auto client = registerSDK("sdk");
    // Only its name slot is set, so the flag has no value and a lookup of "b" falls through to the
    // launched tier.
    VZAPBFlag valueless;
    NanoSetString(&valueless, VZAPBSlot::Flag::kName, fnd::Value("b"));
    // Experiment 0 (launched) sets a=10 and b="launched". Experiment 5 sets a=50, a valueless b,
    // and an undeclared z. Expected: a gives 50, b gives "launched", c gives the default 0.5, and
    // z gives null.
    fetchAndActivate(client, VZAEManagerTestSnapshot(
                                 "sdk", {{0,
                                          {VZAEManagerTestFlag("a", fnd::Value(int64_t(10))),
                                           VZAEManagerTestFlag("b", fnd::Value("launched"))}},
                                         {5,
                                          {VZAEManagerTestFlag("a", fnd::Value(int64_t(50))), valueless,
                                           VZAEManagerTestFlag("z", fnd::Value(int64_t(1)))}}}));
    EXPECT_EQ(fnd::Value(int64_t(50)), client->valueForFlag("a"));  // activated
    EXPECT_EQ(fnd::Value("launched"), client->valueForFlag("b"));   // no value: launched
    EXPECT_EQ(fnd::Value(0.5), client->valueForFlag("c"));          // default
    EXPECT_TRUE(client->valueForFlag("z").isNull());                // never declared
    EXPECT_TRUE(capture_.containsCode(800014));
    // The launched experiment's ID 0 is left out, so only 5 remains.
    EXPECT_EQ((std::vector<int64_t>{5}), manager_->experimentIDs());

    // Only a launched experiment: the activated snapshot becomes empty in memory.
    fetchAndActivate(
        client, VZAEManagerTestSnapshot("sdk", {{0, {VZAEManagerTestFlag("a", fnd::Value(int64_t(11)))}}}));
    // a now comes from the launched experiment (11). b has no snapshot value left, so it drops
    // back to its default.
    EXPECT_EQ(fnd::Value(int64_t(11)), client->valueForFlag("a"));
    EXPECT_EQ(fnd::Value("bee"), client->valueForFlag("b"));
    EXPECT_TRUE(manager_->experimentIDs().empty());
    // The fake's mutex is held for the rest of the test while its vectors are read.
    std::lock_guard lock(taskManager_->mutex);
    ASSERT_EQ(2u, taskManager_->activations.size());
    // This is the second activation. It is stamped with the starting time because the clock never
    // moved.
    EXPECT_EQ(std::make_pair(std::string("sdk"), kVZAEManagerTestNow), taskManager_->activations[1]);
}

TEST_F(VZAEManagerTest, ActivationWithoutPendingSnapshotAndTheStatusTable) {
    // -1 before registration, then -2 once the SDK is registered but nothing is activated.
    EXPECT_EQ(-1, manager_->activatedSnapshotStatusOfSDKName("sdk"));
    auto client = registerSDK("sdk");
    EXPECT_EQ(-2, manager_->activatedSnapshotStatusOfSDKName("sdk"));
    fnd::Error error;
    // With nothing pending, activation fails, logs a code, and leaves the error's domain empty.
    EXPECT_FALSE(client->activateLatestSnapshot(&error));
    EXPECT_TRUE(error.domain().empty());
    EXPECT_TRUE(capture_.containsCode(800023));
    // An empty SDK name is reported through the error's description.
    EXPECT_FALSE(manager_->activateSnapshotOfSDK("", &error));
    EXPECT_EQ("SDK name cannot be empty", error.localizedDescription());

    fetchAndActivate(
        client, VZAEManagerTestSnapshot("sdk", {{3, {VZAEManagerTestFlag("a", fnd::Value(int64_t(3)))}}}));
    EXPECT_EQ(0, manager_->activatedSnapshotStatusOfSDKName("sdk"));
    // 259'200 s is 3 × 86'400, exactly three days, and the snapshot is not yet stale. One more
    // second makes the status 1, so staleness begins only past three days.
    clock_.advance(259'200);
    EXPECT_FALSE(client->hasStaleSnapshot());
    clock_.advance(1);
    EXPECT_EQ(1, manager_->activatedSnapshotStatusOfSDKName("sdk"));
    EXPECT_TRUE(client->hasStaleSnapshot());
}

TEST_F(VZAEManagerTest, ResetToDefaultsKeepsLaunchedValuesAndResetDropsEverything) {
    auto client = registerSDK("sdk");
    client->resetToDefaults();
    EXPECT_TRUE(capture_.containsCode(800026));
    fetchAndActivate(
        client, VZAEManagerTestSnapshot("sdk", {{0, {VZAEManagerTestFlag("a", fnd::Value(int64_t(10)))}},
                                                {4, {VZAEManagerTestFlag("a", fnd::Value(int64_t(40)))}}}));
    // 40 comes from activated experiment 4, which shadows the launched 10.
    EXPECT_EQ(fnd::Value(int64_t(40)), client->valueForFlag("a"));
    client->resetToDefaults();
    // The activated snapshot is gone, so the launched 10 shows and the status is back to -2.
    EXPECT_EQ(fnd::Value(int64_t(10)), client->valueForFlag("a"));
    EXPECT_EQ(-2, manager_->activatedSnapshotStatusOfSDKName("sdk"));
    {
        std::lock_guard lock(taskManager_->mutex);
        // resetToDefaults was called twice, but only one reset reached the task manager. The
        // first, made when nothing was activated, was not forwarded.
        EXPECT_EQ((std::vector<std::string>{"sdk"}), taskManager_->resetsToDefaults);
    }
    // reset() is asynchronous, hence settle(). Afterwards even the launched value is gone and a
    // reads its default 1.
    manager_->reset();
    settle();
    EXPECT_EQ(1, taskManager_->resets.load());
    EXPECT_EQ(fnd::Value(int64_t(1)), client->valueForFlag("a"));
}

TEST_F(VZAEManagerTest, ExperimentIDsAscendingWithoutDiversionKeyedSDKs) {
    auto plain = registerSDK("plain");
    auto keyed = std::make_shared<VZAESDKProperty>("keyed");
    // Because this SDK has a diversion key, its experiments are kept out of experimentIDs().
    keyed->setDiversionKey("user-7");
    auto keyedClient = manager_->registerSDKProperty(keyed, {{fnd::Value("a"), fnd::Value(int64_t(0))}});
    EXPECT_TRUE(manager_->experimentIDs().empty());
    fetchAndActivate(
        plain, VZAEManagerTestSnapshot("plain", {{9, {VZAEManagerTestFlag("a", fnd::Value(int64_t(1)))}},
                                                 {2, {VZAEManagerTestFlag("b", fnd::Value(int64_t(1)))}},
                                                 {0, {VZAEManagerTestFlag("c", fnd::Value(int64_t(1)))}}}));
    fetchAndActivate(keyedClient, VZAEManagerTestSnapshot(
                                      "keyed", {{1, {VZAEManagerTestFlag("a", fnd::Value(int64_t(1)))}}}));
    // plain activated 9, 2 and 0. The result drops the launched 0 and sorts the rest to {2, 9}.
    // keyed's 1 is left out.
    EXPECT_EQ((std::vector<int64_t>{2, 9}), manager_->experimentIDs());
}

TEST_F(VZAEManagerTest, NoticesErrorsAndTheFetchQuestionReachOnlyWhatObserversImplement) {
    // With no registered clients the answer is no.
    EXPECT_FALSE(manager_->taskManagerShouldFetchExperiments(*taskManager_));
    auto noticed = registerSDK("noticed");
    auto quiet = registerSDK("quiet");
    auto ownQueue = registerSDK("own");
    auto observer = std::make_shared<VZAEManagerTestObserver>();
    auto silent = std::make_shared<VZAEManagerTestObserver>();
    silent->notices = silent->errors = false;
    silent->asks = true;
    silent->answer = false;
    auto queued = std::make_shared<VZAEManagerTestObserver>();
    queued->ownQueue = dispatch::Queue::serial("VZAEManagerTest.observer");
    noticed->setDelegate(observer);
    quiet->setDelegate(silent);
    ownQueue->setDelegate(queued);
    settle();
    // Observers without the question count as yes.
    EXPECT_TRUE(manager_->taskManagerShouldFetchExperiments(*taskManager_));

    capture_.clear();
    // Three snapshots arrive, with fetch errors for "noticed" (-2) and "quiet" (-3).
    taskManager_->finishFetch(
        {VZAEManagerTestSnapshot("noticed", {{1, {}}}), VZAEManagerTestSnapshot("quiet", {{2, {}}}),
         VZAEManagerTestSnapshot("own", {{3, {}}})},
        {{"noticed", fnd::Error(kVZAEExperimentErrorDomain, -2)},
         {"quiet", fnd::Error(kVZAEExperimentErrorDomain, -3)}});
    settle();
    // Notices are delivered asynchronously on other queues, so the test waits for them on the
    // virtual clock.
    ASSERT_TRUE(clock_.runUntil([&] { return observer->noticeCount == 1 && queued->noticeCount == 1; }, 10));
    EXPECT_TRUE(observer->noticeOnMain);
    EXPECT_FALSE(queued->noticeOnMain);
    EXPECT_EQ(0, silent->noticeCount.load());
    {
        std::lock_guard lock(taskManager_->mutex);
        // Two of the three fetched snapshots reach the task manager as pending upserts, each
        // marked manually activated.
        ASSERT_EQ(2u, taskManager_->upserted.size());
        for (const auto& snapshot : taskManager_->upserted) EXPECT_TRUE(snapshot.manuallyActivated());
    }
    // Only "noticed" hears of its error. silent does not implement the error callback, and "own"
    // had no error.
    EXPECT_EQ((std::vector<int64_t>{-2}), observer->errorCodes);
    EXPECT_TRUE(silent->errorCodes.empty());
    // Every SDK's snapshot is pending, noticed or not.
    EXPECT_TRUE(quiet->activateLatestSnapshot(nullptr));

    capture_.clear();
    // An empty fetch answer logs a code while the delegate call is still running.
    taskManager_->finishFetch({}, {});
    EXPECT_TRUE(capture_.containsCode(800020));

    // Only the observer that answers no is left wanting fetches: none then.
    noticed->setDelegate(silent);
    ownQueue->setDelegate(silent);
    EXPECT_FALSE(manager_->taskManagerShouldFetchExperiments(*taskManager_));
}

TEST_F(VZAEManagerTest, LookupsFromManyThreadsDuringRegistrationAndActivation) {
    auto client = registerSDK("sdk");
    std::atomic<bool> stop{false};
    std::atomic<long> lookups{0};
    std::vector<std::thread> readers;
    // Four readers loop over lookups while the test thread re-registers other SDKs and activates
    // new snapshots. a must always read as a number, whether it comes from the defaults or from a
    // snapshot.
    for (int i = 0; i < 4; ++i)
        readers.emplace_back([&] {
            while (!stop) {
                auto value = client->valueForFlag("a");
                EXPECT_TRUE(value.isNumber());
                manager_->experimentIDs();
                manager_->activatedSnapshotStatusOfSDKName("sdk");
                lookups++;
            }
        });
    // The readers are running before the writes start.
    while (lookups.load() < 4) std::this_thread::yield();
    for (int round = 0; round < 30; ++round) {
        // Only three names are used, so later rounds re-register SDKs that are already registered.
        registerSDK("other" + std::to_string(round % 3));
        taskManager_->finishFetch(
            {VZAEManagerTestSnapshot("sdk",
                                     {{round + 1, {VZAEManagerTestFlag("a", fnd::Value(int64_t(round)))}}})},
            {});
        settle();
        client->activateLatestSnapshot(nullptr);
    }
    stop = true;
    for (auto& reader : readers) reader.join();
    EXPECT_GT(lookups.load(), 0);
    // The last round is 29, so its activated snapshot sets a to 29.
    EXPECT_EQ(fnd::Value(int64_t(29)), client->valueForFlag("a"));
}

}  // namespace
