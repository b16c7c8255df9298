#include "analytics/engine/VZAMeasurement.h"
#include "analytics/experiments/VZAETaskManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "analytics/engine/VZAMonitorCapture.h"
#include "analytics/experiments/VZAEExperimentRequestBuilder.h"
#include "analytics/messages/NanoAccessors.h"
#include "analytics/messages/VZAFlagValue.h"
#include "analytics/messages/VZAPBSdkResponse.h"
#include "analytics/model/VZAStringAdditions.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/FileManager.h"
#include "platform/net/Reachability.h"
#include "ruzoduve/utilities/VDUGzip.h"
#include "ruzoduve/utilities/VDUNetwork.h"
#include "tools/standin/StandinServer.h"

namespace {

// Start of the virtual clock in Unix seconds; every expected timestamp is an offset from it.
constexpr double kVZAETaskManagerTestStart = 1'700'000'000.0;
constexpr double kVZAETaskManagerTestHour = 3600.0;

// The delegate's callbacks arrive on the worker queue while the test thread reads the results, so
// they lock the mutex; `answer` is atomic because the worker queue reads it and the test thread
// writes it.
class VZAETaskManagerTestDelegate : public VZAETaskManagerDelegate {
  public:
    std::atomic<bool> answer{true};
    std::mutex mutex;
    int starts = 0;
    std::vector<std::vector<VZAESnapshot>> fetched;
    std::vector<std::map<std::string, fnd::Error>> errors;

    bool respondsToShouldFetchExperiments() const override { return true; }
    bool taskManagerShouldFetchExperiments(VZAETaskManager&) override { return answer; }
    void taskManagerDidStart(VZAETaskManager&, const std::optional<std::vector<VZAESnapshot>>&,
                             const std::optional<std::vector<VZAESnapshot>>&,
                             const std::optional<std::vector<VZAESnapshot>>&) override {
        std::lock_guard lock(mutex);
        starts++;
    }
    void taskManagerDidFinishFetching(VZAETaskManager&, const std::vector<VZAESnapshot>& snapshots,
                                      const std::map<std::string, fnd::Error>& errorsBySDK) override {
        std::lock_guard lock(mutex);
        fetched.push_back(snapshots);
        errors.push_back(errorsBySDK);
    }
    void taskManagerDidUpsertPendingSnapshots(VZAETaskManager&, const std::vector<VZAESnapshot>&) override {}
};

// One snapshot for `sdk` holding one experiment `id` with one flag `flag` whose default is
// `value`, as its protobuf message.
std::shared_ptr<VZAPBSnapshot> VZAETaskManagerTestSnapshot(const std::string& sdk, int32_t id,
                                                           const std::string& flag, int64_t value) {
    auto f = VZAFlagWithDefaultValue(fnd::Value(flag), fnd::Value(value));
    auto experiment = VZAEExperiment::create(fnd::Value(int64_t(id)), {*f});
    auto snapshot = VZAESnapshot::create(sdk, {*experiment});
    return std::make_shared<VZAPBSnapshot>(snapshot->proto());
}

// An empty encoding is replaced by a fixed two-byte payload before gzipping, so the body handed to
// gzip is never empty.
std::string VZAETaskManagerTestGzip(const VZAPBExperimentResponse& response) {
    auto bytes = response.protoBuffer();
    auto gz = vdu_dataByGzippingData(bytes->empty() ? fnd::Data{0x0a, 0x00} : *bytes);
    return std::string(gz->begin(), gz->end());
}

class VZAETaskManagerTest : public ::testing::Test {
  protected:
    // mkdtemp gives each test its own folder, and the sandbox root points file access there.
    void SetUp() override {
        std::string templ = (std::filesystem::temp_directory_path() / "vzae-task-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        root_ = templ;
        fnd::FileManager::setSandboxRoot(root_);
        storage_ = std::make_shared<VZAUserDefaults>(VZAETaskManager::kSuiteName);
        auto property = std::make_shared<VZAESDKProperty>("vez_uzizadirare");
        // The request test expects this version back in the client property, and the diversion id
        // as the MD5 of this app instance ID, a dash and the SDK name.
        property->setVersion(80000);
        builder_.addSDKProperty(property);
        builder_.setAppInstanceIDSource(
            [] { return std::optional<std::string>("0123456789abcdef0123456789abcdef"); });
        network_ = VDUNetwork::initWithReachabilityHost("127.0.0.1");
        ASSERT_TRUE(network_);
        network_->reachability()->stop();
        network_->reachability()->reachabilityFlagsChanged(uint32_t(net::ReachabilityReachable));
        // Default reply for tests that script nothing else.
        answer(200, okBody());
    }
    void TearDown() override {
        // The task manager goes first, then the clock is drained so its queued work finishes
        // before the server stops.
        taskManager_.reset();
        clock_.runUntilIdle();
        server_.stop();
        // The shared monitor writes what was logged into this sandbox from its own queue: let it
        // finish before the folder goes.
        VZAMeasurement::monitor()->clearMonitoringData();
        fnd::FileManager::setSandboxRoot("");
        std::filesystem::remove_all(root_);
    }
    void makeTaskManager(double createdAt = kVZAETaskManagerTestStart) {
        taskManager_ = VZAETaskManager::create(
            dispatch::Queue::serial("VZAETaskManagerTest.worker"), network_, storage_,
            root_ + "/experiments.sql", createdAt,
            fnd::URL::parse(server_.url(standin::Server::Listener::Http, "/sdk-exp")));
        taskManager_->setRequestBuilder(&builder_);
        taskManager_->setDelegate(delegate_);
    }
    void start() {
        makeTaskManager();
        taskManager_->startTaskManager();
        // Drains the start's work on the worker queue, so the delegate has heard the start and the
        // first alarm is armed when this returns.
        clock_.runUntilIdle();
    }
    void answer(int status, std::string body) {
        // Replaces any earlier script, so only the newest reply is served.
        server_.clearScript();
        server_.script("POST", "/sdk-exp", {status, {}, std::move(body), 0, false, {}});
    }
    static std::string okBody() {
        VZAPBExperimentResponse response;
        NanoSetArray(&response, VZAPBSlot::ExperimentResponse::kSnapshots,
                     NanoObjectArray{VZAETaskManagerTestSnapshot("vez_uzizadirare", 4, "a", 1)});
        return VZAETaskManagerTestGzip(response);
    }
    double now() const { return dispatch::Clock::date().unixSeconds(); }
    // When the alarm fires next (0 when idle).
    double armed() {
        // The alarm reports its next fire as an optional date; no date means nothing is armed.
        auto when = taskManager_->alarm().scheduledTimestamp();
        return when ? when->unixSeconds() : 0;
    }
    // fire() waits for the count of monitor codes 820003 and 820002 to grow, and takes that as the
    // sign the answer was handled.
    long handled() const {
        auto codes = capture_.codes();
        return std::count(codes.begin(), codes.end(), 820003) +
               std::count(codes.begin(), codes.end(), 820002);
    }
    // Moves the clock to the armed fire and waits until its answer was handled.
    void fire() {
        // A fire needs an armed alarm.
        ASSERT_NE(0, armed());
        const long before = handled();
        const size_t requests = server_.requests().size();
        // A fire due "at once" (1 ms) is passed generously: a date near 1.7e9 s cannot
        // hold a millisecond difference exactly.
        const double delta = armed() - now();
        clock_.advance(delta < 0.01 ? 0.01 : delta);
        // A delegate that says no turns the fire into a postponement: no request is sent and
        // nothing is handled, so there is nothing to wait for.
        if (!delegate_->answer) return;
        // Gives up after a limit of 60 and prints every captured code to show how far the fetch
        // got.
        ASSERT_TRUE(clock_.runUntil([&] { return handled() > before; }, 60)) << [&] {
            std::string codes;
            for (auto code : capture_.codes()) codes += std::to_string(code) + " ";
            return codes;
        }();
        // Each fire must send exactly one request.
        EXPECT_EQ(requests + 1, server_.requests().size());
        clock_.runUntilIdle();
    }
    double key(const char* name) { return storage_->doubleForKey(name); }

    // Declared first, so it is destroyed last, after the task manager and the server.
    dispatch::VirtualClock clock_{1000.0, fnd::Date::fromUnix(kVZAETaskManagerTestStart)};
    VZAMonitorCapture capture_;
    standin::Server server_;
    std::string root_;
    std::shared_ptr<VZAUserDefaults> storage_;
    std::shared_ptr<VDUNetwork> network_;
    VZAEExperimentRequestBuilder builder_;
    std::shared_ptr<VZAETaskManagerTestDelegate> delegate_ = std::make_shared<VZAETaskManagerTestDelegate>();
    std::shared_ptr<VZAETaskManager> taskManager_;
};

TEST_F(VZAETaskManagerTest, FirstFetchTenSecondsAfterStartCarryingTheRequest) {
    start();
    EXPECT_EQ(1, delegate_->starts);
    // With no earlier success the first fetch is due ten seconds after the start.
    EXPECT_EQ(kVZAETaskManagerTestStart + 10, armed());
    fire();
    auto requests = server_.requests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_TRUE(requests[0].gzipped);
    auto request = VZAPBExperimentRequest::withBuffer(std::span<const uint8_t>(
        reinterpret_cast<const uint8_t*>(requests[0].body.data()), requests[0].body.size()));
    ASSERT_TRUE(request);
    auto clients = NanoGetMessageArray<VZAPBClientProperty>(request.get(),
                                                            VZAPBSlot::ExperimentRequest::kClientProperties);
    ASSERT_EQ(1u, clients.size());
    EXPECT_EQ(VZAMD5String("0123456789abcdef0123456789abcdef-vez_uzizadirare"),
              NanoGetString(clients[0].get(), VZAPBSlot::ClientProperty::kDiversionId));
    EXPECT_EQ(80000, NanoGetInt64(clients[0].get(), VZAPBSlot::ClientProperty::kVersion));
    auto app = NanoGetMessage<VZAPBAppProperty>(request.get(), VZAPBSlot::ExperimentRequest::kAppProperty);
    ASSERT_TRUE(app);
    EXPECT_EQ("ios", NanoGetString(app.get(), VZAPBSlot::AppProperty::kPlatform));
    EXPECT_EQ(10000, NanoGetInt64(app.get(), VZAPBSlot::AppProperty::kSdkVersion));

    // The success key holds the fire time, and the next fetch is armed 4 hours after it.
    EXPECT_EQ(kVZAETaskManagerTestStart + 10, key(VZAETaskManager::kSuccessKey));
    ASSERT_EQ(1u, delegate_->fetched.size());
    ASSERT_EQ(1u, delegate_->fetched[0].size());
    EXPECT_EQ("vez_uzizadirare", delegate_->fetched[0][0].SDKName());
    // Stored as pending right away, not manually activated.
    taskManager_->dispatchSyncOnWorkerQueue([&] {
        auto pending = taskManager_->database()->fetchAllPendingSnapshots(nullptr);
        ASSERT_TRUE(pending && pending->size() == 1);
        EXPECT_FALSE((*pending)[0].manuallyActivated());
    });
    EXPECT_EQ(kVZAETaskManagerTestStart + 10 + 4 * kVZAETaskManagerTestHour, armed());
}

TEST_F(VZAETaskManagerTest, AStartAnHourAfterASuccessFetchesThreeHoursLater) {
    // A success one hour before the start leaves three of the four hours, so the fetch is armed at
    // start + 3 h.
    storage_->setDouble(kVZAETaskManagerTestStart - kVZAETaskManagerTestHour, VZAETaskManager::kSuccessKey);
    start();
    EXPECT_EQ(kVZAETaskManagerTestStart + 3 * kVZAETaskManagerTestHour, armed());
}

TEST_F(VZAETaskManagerTest, FailuresClimbTheLadderUntilTheTriesAreUsedUp) {
    start();
    fire();
    const double success = kVZAETaskManagerTestStart + 10;
    answer(500, "");
    // Hours after the last success for each retry: 4 h, then gaps of 0.5, 1, 2, 4, 8 and 16 h,
    // doubling each time. After six retries nothing is armed.
    const double ladder[] = {4.5, 5.5, 7.5, 11.5, 19.5, 35.5};
    EXPECT_EQ(success + 4 * kVZAETaskManagerTestHour, armed());
    fire();
    // The failure key holds the time of the first failed fire, 4 h after the success.
    EXPECT_EQ(success + 4 * kVZAETaskManagerTestHour, key(VZAETaskManager::kFailureKey));
    for (double hours : ladder) {
        SCOPED_TRACE(hours);
        EXPECT_EQ(success + hours * kVZAETaskManagerTestHour, armed());
        fire();
    }
    // The tries are used up, so the alarm is left idle, code 820024 is logged and the success key
    // is cleared.
    EXPECT_EQ(0, armed());
    EXPECT_TRUE(capture_.containsCode(820024));
    EXPECT_TRUE(storage_->objectForKey(VZAETaskManager::kSuccessKey).isNull());
}

// Pure arithmetic: no service needed.
TEST(VZAETaskManager, WithoutASuccessTheLadderCountsFromCreation) {
    // Sets the time the task manager reads as "now"; the task manager is never started.
    dispatch::VirtualClock clock(1000.0, fnd::Date::fromUnix(kVZAETaskManagerTestStart));
    auto taskManager = VZAETaskManager::create(dispatch::Queue::serial("VZAETaskManagerTest.ladder"), nullptr,
                                               nullptr, "", kVZAETaskManagerTestStart - 100, std::nullopt);
    // With neither key set the first fetch is due ten seconds from now, and the call sets the
    // initial fetch flag.
    EXPECT_EQ(kVZAETaskManagerTestStart + 10, taskManager->fetchTimeFromLastSuccessfulTimestamp(0, 0));
    EXPECT_TRUE(taskManager->hasMadeInitialFetch());
    // With no success the ladder counts from creation (start − 100): a failure before creation +
    // 30 min gives that first step.
    EXPECT_EQ(kVZAETaskManagerTestStart - 100 + 1800,
              taskManager->fetchTimeFromLastSuccessfulTimestamp(0, kVZAETaskManagerTestStart - 200));
    // A failure past the first step moves to the next one, 1 h later.
    EXPECT_EQ(kVZAETaskManagerTestStart - 100 + 1800 + 3600,
              taskManager->fetchTimeFromLastSuccessfulTimestamp(0, kVZAETaskManagerTestStart + 2000));
    // A failure far beyond every step means the tries are used up, so 0 is returned.
    EXPECT_EQ(0, taskManager->fetchTimeFromLastSuccessfulTimestamp(0, kVZAETaskManagerTestStart + 200'000));
    // A success in the future counts as lying as far in the past.
    EXPECT_EQ(kVZAETaskManagerTestStart - 50 + 4 * kVZAETaskManagerTestHour,
              taskManager->fetchTimeFromLastSuccessfulTimestamp(kVZAETaskManagerTestStart + 50, 0));
}

TEST_F(VZAETaskManagerTest, A429HoldsTwelveHoursAndA503Too) {
    for (int status : {429, 503}) {
        SCOPED_TRACE(status);
        // The success is set so its 4-hour interval comes due 20 seconds from now.
        storage_->setDouble(now() - 4 * kVZAETaskManagerTestHour + 20, VZAETaskManager::kSuccessKey);
        answer(status, "");
        start();
        fire();
        const double refused = now();
        // The backoff key holds the refusal time, and the next fetch is held off 12 h from it.
        EXPECT_EQ(refused, key(VZAETaskManager::kBackoffKey));
        EXPECT_EQ(refused + 12 * kVZAETaskManagerTestHour, armed());
        answer(200, okBody());
        fire();
        // A later success clears both the backoff key and the failure key.
        EXPECT_TRUE(storage_->objectForKey(VZAETaskManager::kBackoffKey).isNull());
        EXPECT_TRUE(storage_->objectForKey(VZAETaskManager::kFailureKey).isNull());
        // Drops this task manager and drains its work before the next status starts a new one.
        taskManager_.reset();
        clock_.runUntilIdle();
    }
}

TEST_F(VZAETaskManagerTest, AnEarlierArmedAlarmIsKeptALaterOneReplaced) {
    start();
    EXPECT_EQ(kVZAETaskManagerTestStart + 10, armed());
    // A success now would put the next fetch 4 h out, later than the one already armed, so the
    // earlier alarm stays and code 820017 is logged.
    storage_->setDouble(kVZAETaskManagerTestStart, VZAETaskManager::kSuccessKey);
    taskManager_->dispatchSyncOnWorkerQueue(
        [&] { taskManager_->scheduleFetchingExperimentsOnWorkerQueue(); });
    EXPECT_TRUE(capture_.containsCode(820017));
    EXPECT_EQ(kVZAETaskManagerTestStart + 10, armed());
    taskManager_->dispatchSyncOnWorkerQueue([&] {
        // Arming the alarm 5 h out by hand makes the computed start + 4 h the earlier time, so
        // scheduling replaces it.
        taskManager_->alarm().runAfterDelay(5 * kVZAETaskManagerTestHour, [] {});
        taskManager_->scheduleFetchingExperimentsOnWorkerQueue();
    });
    EXPECT_EQ(kVZAETaskManagerTestStart + 4 * kVZAETaskManagerTestHour, armed());
}

TEST_F(VZAETaskManagerTest, ADelegateThatSaysNoTurnsTheFireIntoAPostponement) {
    // Timing treats the postponement like a success: the success key holds the fire time and the
    // next fire is 4 h later.
    delegate_->answer = false;
    start();
    fire();
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_EQ(kVZAETaskManagerTestStart + 10, key(VZAETaskManager::kSuccessKey));
    EXPECT_EQ(kVZAETaskManagerTestStart + 10 + 4 * kVZAETaskManagerTestHour, armed());
}

TEST_F(VZAETaskManagerTest, AnswersAndWhatTheyCountAs) {
    struct Case {
        const char* what;
        int status;
        std::string body;
        bool success;
        size_t snapshots;
    };
    // Holds one top-level snapshot plus six per-SDK responses, each carrying a snapshot named
    // "inner". The same six responses alone make up `perSDK`.
    VZAPBExperimentResponse mixed;
    NanoSetArray(&mixed, VZAPBSlot::ExperimentResponse::kSnapshots,
                 NanoObjectArray{VZAETaskManagerTestSnapshot("top", 1, "a", 1)});
    NanoObjectArray responses;
    for (auto [name, status] : std::vector<std::pair<std::string, int>>{
             {"one", 1}, {"two", 2}, {"three", 3}, {"seven", 7}, {"fine", 0}, {"", 2}}) {
        auto response = std::make_shared<VZAPBSdkResponse>();
        if (!name.empty()) NanoSetString(response.get(), VZAPBSlot::SdkResponse::kSdkName, fnd::Value(name));
        NanoSetInt32(response.get(), VZAPBSlot::SdkResponse::kErrorCode, status);
        auto inner = VZAETaskManagerTestSnapshot("inner", 2, "a", 2);
        NanoSetMessage(response.get(), VZAPBSlot::SdkResponse::kSnapshot, inner.get());
        responses.emplace_back(std::move(response));
    }
    NanoSetArray(&mixed, VZAPBSlot::ExperimentResponse::kSdkResponses, responses);
    VZAPBExperimentResponse perSDK;
    NanoSetArray(&perSDK, VZAPBSlot::ExperimentResponse::kSdkResponses, responses);
    const std::string garbage = "certainly not gzip";
    const Case cases[] = {
        {"204 without a body", 204, "", true, 0},
        {"snapshots win over per-SDK snapshots", 200, VZAETaskManagerTestGzip(mixed), true, 1},
        {"per-SDK snapshots take their response's name", 200, VZAETaskManagerTestGzip(perSDK), true, 6},
        {"a body that does not inflate is a failure", 200, garbage, false, 0},
        {"an inflated body that does not decode is a failure", 200,
         [] {
             // Inflates cleanly but the bytes do not decode as a response.
             auto gz = vdu_dataByGzippingData(fnd::Data{0xff, 0xff, 0xff});
             return std::string(gz->begin(), gz->end());
         }(),
         false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        capture_.clear();
        // Each case starts with no keys set, so the success and failure keys show only this case's
        // outcome.
        storage_->clearAllData();
        delegate_->fetched.clear();
        delegate_->errors.clear();
        answer(c.status, c.body);
        start();
        fire();
        // Exactly one of the two keys is set, depending on whether the answer counted as a
        // success.
        EXPECT_EQ(c.success, !storage_->objectForKey(VZAETaskManager::kSuccessKey).isNull());
        EXPECT_EQ(!c.success, !storage_->objectForKey(VZAETaskManager::kFailureKey).isNull());
        ASSERT_EQ(c.success ? 1u : 0u, delegate_->fetched.size());
        if (c.success) {
            EXPECT_EQ(c.snapshots, delegate_->fetched[0].size());
            // Only the response without a name of its own keeps its snapshot's name.
            const auto inner = std::count_if(delegate_->fetched[0].begin(), delegate_->fetched[0].end(),
                                             [](const VZAESnapshot& s) { return s.SDKName() == "inner"; });
            EXPECT_EQ(c.snapshots == 6 ? 1 : 0, inner);
        }
        // Per-SDK errors are reported even when the top-level snapshots win over the per-SDK ones.
        if (c.success && c.snapshots) {
            std::map<std::string, int64_t> codes;
            for (const auto& [name, error] : delegate_->errors[0]) {
                EXPECT_EQ(kVZAEExperimentErrorDomain, error.domain());
                codes[name] = error.code();
            }
            EXPECT_EQ(
                (std::map<std::string, int64_t>{{"one", -2}, {"two", -3}, {"three", -4}, {"seven", -1}}),
                codes);
        }
        taskManager_.reset();
        clock_.runUntilIdle();
    }
}

TEST_F(VZAETaskManagerTest, ResetReplacesTheFileAndFetchesAtOnce) {
    start();
    fire();
    taskManager_->dispatchSyncOnWorkerQueue(
        [&] { EXPECT_EQ(1u, taskManager_->database()->fetchAllPendingSnapshots(nullptr)->size()); });
    // A 503 sets the backoff key, so reset() has all three keys to clear.
    answer(503, "");
    fire();
    taskManager_->reset();
    clock_.runUntilIdle();
    for (const char* name :
         {VZAETaskManager::kSuccessKey, VZAETaskManager::kFailureKey, VZAETaskManager::kBackoffKey})
        EXPECT_TRUE(storage_->objectForKey(name).isNull()) << name;
    taskManager_->dispatchSyncOnWorkerQueue(
        [&] { EXPECT_TRUE(taskManager_->database()->fetchAllPendingSnapshots(nullptr)->empty()); });
    // After the reset the fetch is armed 1 ms ahead, not 10 s, and the third request goes out on
    // the next fire.
    EXPECT_NEAR(now() + 0.001, armed(), 1e-6);
    answer(200, okBody());
    fire();
    EXPECT_EQ(3u, server_.requests().size());
}

}  // namespace
