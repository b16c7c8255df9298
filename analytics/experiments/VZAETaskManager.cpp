/*
 * Schedules and runs experiment fetches on a serial background queue, stores the fetched snapshots
 * in the experiment database as pending, and reports start, fetch results and upserts to a
 * delegate. startTaskManager opens the database on the worker queue, settles stale and pending
 * snapshots, hands the stored snapshots to the delegate and arms the alarm. Each fetch ends in
 * handleFetchingExperimentsResponse, which records success, failure or backoff times in persisted
 * storage and then schedules again, so the cycle continues until retries are used up. The public
 * calls copy their input and hop to the worker queue; all of them hold only a weak reference
 * except reset, which keeps the manager alive until it has run.
 */
#include "analytics/experiments/VZAETaskManager.h"

#include <cmath>

#include "analytics/config/VZAServiceEndpoints.h"
#include "analytics/engine/VZAScheduler.h"
#include "analytics/experiments/VZAEExperimentRequestBuilder.h"
#include "analytics/experiments/VZAEManager.h"
#include "analytics/messages/NanoAccessors.h"
#include "analytics/messages/VZAPBSdkResponse.h"
#include "analytics/model/VZAFileUtil.h"
#include "platform/dispatch/Clock.h"
#include "ruzoduve/utilities/VDUGzip.h"
#include "ruzoduve/utilities/VDUNetwork.h"

namespace {

// This is the tolerance for treating a stored time, a fetch time or a delay as zero.
constexpr double kVZAETaskManagerEpsilon = 2.220446049250313e-16;  // 2^-52

// Every time decision in this file reads this one clock.
double VZAETaskManagerNow() {
    return dispatch::Clock::date().unixSeconds();
}

// What the log lines show of a message: its fields as text.
fnd::Value VZAETaskManagerDescription(const NANOMessageBase& message) {
    // Gives the class name and the size of the encoded bytes, with 0 when encoding fails.
    auto bytes = message.protoBuffer();
    return fnd::Value(message.className() + " (" + std::to_string(bytes ? bytes->size() : 0) + " bytes)");
}

}  // namespace

std::optional<fnd::URL> VZAETaskManager::defaultExperimentsURL() {
    return VZAServiceEndpoints::experimentsURL();
}

std::shared_ptr<VZAETaskManager> VZAETaskManager::create() {
    auto queue = dispatch::Queue::serial("VZAExperimentWorkerQueue",
                                         dispatch::Queue::global(dispatch::Priority::Background));
    auto url = defaultExperimentsURL();
    return create(queue, VDUNetwork::initWithReachabilityHost(url ? url->host() : "127.0.0.1"),
                  std::make_shared<VZAUserDefaults>(kSuiteName), VZAMeasurementFilePath(kDatabaseFileName),
                  VZAETaskManagerNow(), url);
}

std::shared_ptr<VZAETaskManager> VZAETaskManager::create(dispatch::Queue workerQueue,
                                                         std::shared_ptr<VDUNetwork> network,
                                                         std::shared_ptr<VZAUserDefaults> persistedStorage,
                                                         std::string databasePath, double initTimestamp,
                                                         std::optional<fnd::URL> experimentsURL) {
    // Creates the object inside a shared_ptr, because the async paths call weak_from_this and
    // shared_from_this, and those need shared ownership.
    return std::shared_ptr<VZAETaskManager>(
        new VZAETaskManager(std::move(workerQueue), std::move(network), std::move(persistedStorage),
                            std::move(databasePath), initTimestamp, std::move(experimentsURL)));
}

VZAETaskManager::VZAETaskManager(dispatch::Queue workerQueue, std::shared_ptr<VDUNetwork> network,
                                 std::shared_ptr<VZAUserDefaults> persistedStorage, std::string databasePath,
                                 double initTimestamp, std::optional<fnd::URL> experimentsURL)
    : workerQueue_(std::move(workerQueue)),
      alarm_(std::make_unique<VZAAlarm>(workerQueue_, "VZAExperimentAlarm")),
      network_(std::move(network)),
      persistedStorage_(std::move(persistedStorage)),
      databasePath_(std::move(databasePath)),
      experimentsURL_(std::move(experimentsURL)),
      requestBuilder_(&VZAEExperimentRequestBuilder::sharedInstance()),
      initializationTimestamp_(initTimestamp) {}

VZAETaskManager::~VZAETaskManager() = default;

void VZAETaskManager::startTaskManager() {
    std::weak_ptr<VZAETaskManager> weak = weak_from_this();
    // The queued start holds only a weak reference, so a manager released before the block runs
    // does nothing.
    dispatchAsyncOnWorkerQueue([weak] {
        if (auto self = weak.lock()) self->startTaskManagerOnWorkerQueue();
    });
}

void VZAETaskManager::startTaskManagerOnWorkerQueue() {
    VZAScheduler::checkOnBackgroundThreadWithMethodName("startTaskManagerOnWorkerQueue");
    // The database is opened only here, so any call that reaches the worker queue earlier finds
    // database_ null; the later paths check for that.
    database_ = VZAEDatabase::initWithPath(databasePath_);
    // Without a database, nothing is read, no delegate is told, and no fetch is scheduled.
    if (!database_) return;
    fetchAllSnapshotsOnWorkerQueue();
    // Runs whether or not the settling transaction in fetchAllSnapshotsOnWorkerQueue succeeded.
    scheduleFetchingExperimentsOnWorkerQueue();
}

void VZAETaskManager::fetchAllSnapshotsOnWorkerQueue() {
    VZAScheduler::checkOnBackgroundThreadWithMethodName("fetchAllSnapshotsOnWorkerQueue");
    auto& monitor = VZAEManager::monitor();
    // Stale activated snapshots are deleted first, and then pending ones are activated, in one
    // transaction. A failure in either step returns false and stops the second step.
    const bool started = database_->performTransaction([&] {
        fnd::Error error;
        if (!database_->deleteStaleActivatedSnapshots(&error)) {
            monitor.logWithLevel(1, 820006, "Cannot delete stale activated snapshots. Error", error);
            return false;
        }
        if (!database_->activatePendingSnapshotsAutomatically(&error)) {
            monitor.logWithLevel(1, 820007, "Cannot activate pending snapshots automatically. Error", error);
            return false;
        }
        return true;
    });
    if (!started) {
        monitor.logWithLevel(2, 820008, "Failed to start the task manager");
        return;
    }
    monitor.logWithLevel(8, 820009, "Successfully start the task manager");
    auto delegate = this->delegate();
    // Without a delegate, the stored snapshots are not read at all.
    if (!delegate) return;
    struct Read {
        std::optional<std::vector<VZAESnapshot>> (VZAEDatabase::*fetch)(fnd::Error*);
        int64_t code;
        const char* message;
    };
    // The order is activated, pending, launched, which matches the arguments of
    // taskManagerDidStart.
    const Read reads[] = {
        {&VZAEDatabase::fetchAllActivatedSnapshots, 820010,
         "Error in fetching all activated snapshots. Error"},
        {&VZAEDatabase::fetchAllPendingSnapshots, 820011, "Error in fetching all pending snapshots. Error"},
        {&VZAEDatabase::fetchAllLaunchedSnapshots, 820012,
         "Error in fetching all launched snapshots. Error"}};
    std::optional<std::vector<VZAESnapshot>> results[3];
    for (int i = 0; i < 3; ++i) {
        fnd::Error error;
        bool errorSet = false;
        results[i] = (database_.get()->*reads[i].fetch)(&error);
        errorSet = !error.domain().empty();
        // An error is logged only when the result is absent or empty and the error has a domain. A
        // non-empty result is passed on without logging.
        if ((!results[i] || results[i]->empty()) && errorSet)
            monitor.logWithLevel(2, reads[i].code, reads[i].message, error);
    }
    // Absent results are handed over as nullopt.
    delegate->taskManagerDidStart(*this, results[0], results[1], results[2]);
}

double VZAETaskManager::fetchTimeFromLastSuccessfulTimestamp(double success, double failure) {
    const double now = VZAETaskManagerNow();
    // A success time in the future is mirrored into the past by the same distance: success at
    // now+50 gives now-50. An unset success of 0 gives 0.
    const double successPast = now - std::fabs(success - now);
    double base = successPast + kFetchInterval;
    // Only the first call per manager takes this path. The fetch comes at least 10 s from now, or
    // one interval after the last success if that is later. The exchange sets the flag, so later
    // calls skip this path.
    if (!hasMadeInitialFetch_.exchange(true)) return std::max(now + 10, base);
    // With no failure stored, the fetch comes one interval after the last success.
    if (!(failure > 0)) return base;
    // With no success stored, retries count from the initialization time instead.
    if (successPast == 0) base = initializationTimestamp_;
    // Retries step by 1800 s doubled each time, so the cumulative offsets are 1800, 5400, 12600,
    // 27000, 55800 and 113400 s; the first time past the last failure is used. Example: base T and
    // failure T+2000. T+1800 is not later than the failure, so T+5400 is returned.
    for (int i = 0; i < 6; ++i) {
        base += 1800.0 * double(1 << i);
        if (base > failure) return base;
    }
    // Returns 0 when six steps do not pass the last failure, and the scheduler reads 0 as retries
    // used up.
    return 0;
}

void VZAETaskManager::scheduleFetchingExperimentsOnWorkerQueue() {
    VZAScheduler::checkOnBackgroundThreadWithMethodName("scheduleFetchingExperimentsOnWorkerQueue");
    auto& monitor = VZAEManager::monitor();
    const double success = persistedStorage_->doubleForKey(kSuccessKey);
    const double failure = persistedStorage_->doubleForKey(kFailureKey);
    double fetchTime = fetchTimeFromLastSuccessfulTimestamp(success, failure);
    // With retries used up, the success time is cleared and no alarm is armed.
    if (std::fabs(fetchTime) < kVZAETaskManagerEpsilon) {
        persistedStorage_->removeObjectForKey(kSuccessKey);
        monitor.logWithLevel(2, 820024, "Network attempted too many times. Will not schedule new network.");
        return;
    }
    const double now = VZAETaskManagerNow();
    const auto armed = alarm_->scheduledTimestamp();
    // An alarm that is not armed counts as time 0.
    const double armedTime = armed ? armed->unixSeconds() : 0;
    // An armed alarm at or before the new fetch time is kept. Scheduling goes on only when no
    // alarm is armed or the armed one is later.
    if (armedTime != 0 && !(armedTime > fetchTime)) {
        monitor.logWithLevel(8, 820017,
                             "Do not schedule a fetch task. Task already exists. Will be executed in seconds",
                             armedTime - now);
        return;
    }
    const double backoff = persistedStorage_->doubleForKey(kBackoffKey);
    // The backoff time is set after a 503 or 429. Within kBackoffInterval of it, the fetch waits
    // until backoff plus that interval.
    if (std::fabs(backoff) >= kVZAETaskManagerEpsilon && now - backoff < kBackoffInterval)
        fetchTime = std::max(fetchTime, backoff + kBackoffInterval);
    double delay = fetchTime - now;
    // A delay that is zero or in the past becomes 1 ms, so the alarm still gets a positive delay.
    if (std::fabs(delay) < kVZAETaskManagerEpsilon || delay < 0) delay = 0.001;
    bool shouldFetch = true;
    // The delegate is asked now, at scheduling, not when the alarm fires. A delegate without the
    // method, or no delegate, means fetch.
    if (auto delegate = this->delegate(); delegate && delegate->respondsToShouldFetchExperiments())
        shouldFetch = delegate->taskManagerShouldFetchExperiments(*this);
    std::weak_ptr<VZAETaskManager> weak = weak_from_this();
    alarm_->runAfterDelay(delay, [weak, shouldFetch] {
        auto self = weak.lock();
        if (!self) return;
        if (shouldFetch)
            self->fetchExperiments();
        else
            self->postponeFetchExperiments();
    });
}

// A skipped fetch is counted as a success now, and failure and backoff are cleared. The next alarm
// is therefore a full fetch interval away, not a retry.
void VZAETaskManager::postponeFetchExperiments() {
    persistedStorage_->setDouble(VZAETaskManagerNow(), kSuccessKey);
    persistedStorage_->removeObjectForKey(kFailureKey);
    persistedStorage_->removeObjectForKey(kBackoffKey);
    scheduleFetchingExperimentsOnWorkerQueue();
}

void VZAETaskManager::fetchExperiments() {
    // The request is built anew for every fetch, so dynamic custom properties are asked each time.
    const VZAPBExperimentRequest request = requestBuilder_->request();
    auto payload = request.protoBuffer();
    VZAEManager::monitor().logWithLevel(8, 820001, "Fetching new experiments. Request",
                                        VZAETaskManagerDescription(request));
    // No network, or a request that does not encode, goes down the failure path with status 0. It
    // is recorded and retried on the backoff steps.
    if (!network_ || !payload) {
        handleFetchingExperimentsResponse(0, std::nullopt, std::nullopt);
        return;
    }
    std::weak_ptr<VZAETaskManager> weak = weak_from_this();
    // The reply is delivered on the worker queue, so the handler below runs there.
    network_->postURL(experimentsURL_, *payload, workerQueue_, false,
                      [weak](std::optional<net::Response> response, std::optional<fnd::Data> data,
                             std::optional<fnd::Error> error) {
                          auto self = weak.lock();
                          if (!self) return;
                          std::optional<fnd::Data> body;
                          bool readable = true;
                          // An absent or empty body stays absent but counts as readable. Only a
                          // failed gzip inflate marks the body unreadable.
                          if (data && !data->empty()) {
                              fnd::Error inflateError;
                              body = vdu_dataByInflatingGzippedData(*data, &inflateError);
                              if (!body) {
                                  VZAEManager::monitor().logWithLevel(
                                      2, 820023, "Cannot inflate downloaded experiment data. Error",
                                      inflateError);
                                  readable = false;
                              }
                          }
                          // A missing HTTP response is passed on as status 0, which counts as a
                          // failure.
                          self->handleFetchingExperimentsResponse(response ? response->statusCode : 0, body,
                                                                  error, readable);
                      });
}

void VZAETaskManager::recordFailure(int statusCode, const std::optional<fnd::Error>& error) {
    const double now = VZAETaskManagerNow();
    persistedStorage_->setDouble(now, kFailureKey);
    // HTTP 503 (Service Unavailable) and 429 (Too Many Requests) also start the backoff window, on
    // top of the failure time that drives the retry steps.
    if (statusCode == 503 || statusCode == 429) persistedStorage_->setDouble(now, kBackoffKey);
    VZAEManager::monitor().logWithLevel(1, 820002, "Network fetch failed. Will retry later. Code, error",
                                        int64_t(statusCode), error ? VZALogContext(*error) : VZALogContext());
    scheduleFetchingExperimentsOnWorkerQueue();
}

void VZAETaskManager::handleFetchingExperimentsResponse(int statusCode, const std::optional<fnd::Data>& data,
                                                        const std::optional<fnd::Error>& error,
                                                        bool bodyReadable) {
    // Only 200 and 204 can count as success. Status 0, from local failures, is treated like any
    // other failing code.
    if (statusCode != 200 && statusCode != 204) {
        recordFailure(statusCode, error);
        return;
    }
    // An answer whose body cannot be read says nothing about the snapshots: counting it as
    // a success would hold the next try back for 4 hours with nothing learnt.
    auto response = bodyReadable ? VZAPBExperimentResponse::withBuffer(data ? &*data : nullptr) : nullptr;
    // A body marked unreadable, or one that does not parse, goes down the failure path despite the
    // good status.
    if (!response) {
        recordFailure(statusCode, error);
        return;
    }
    auto& monitor = VZAEManager::monitor();
    monitor.logWithLevel(8, 820003, "Successful fetch. Got network response. Code, data", int64_t(statusCode),
                         VZAETaskManagerDescription(*response));
    // Success clears failure and backoff, so the retry steps start over after the next failure.
    persistedStorage_->setDouble(VZAETaskManagerNow(), kSuccessKey);
    persistedStorage_->removeObjectForKey(kFailureKey);
    persistedStorage_->removeObjectForKey(kBackoffKey);
    auto snapshots =
        experimentSnapshotsFromExperimentResponse(response.get()).value_or(std::vector<VZAESnapshot>{});
    auto errors = errorsFromExperimentResponse(response.get()).value_or(std::map<std::string, fnd::Error>{});
    // An empty response, or one that does not convert, writes nothing to the database.
    if (!snapshots.empty()) {
        fnd::Error writeError;
        // database_ may still be null if start failed. That case and an upsert error are both
        // logged with the SDK names.
        if (!database_ || !database_->upsertPendingExperimentSnapshots(snapshots, &writeError)) {
            fnd::Array names;
            for (const auto& snapshot : snapshots) names.push_back(fnd::Value(snapshot.SDKName()));
            monitor.logWithLevel(1, 820022, "Cannot upsert pending snapshots. Error, snapshots", writeError,
                                 fnd::Value(std::move(names)));
        }
    }
    // The delegate gets the snapshots and the per-SDK errors even when storing them failed.
    if (auto delegate = this->delegate()) delegate->taskManagerDidFinishFetching(*this, snapshots, errors);
    scheduleFetchingExperimentsOnWorkerQueue();
}

std::optional<std::vector<VZAESnapshot>> VZAETaskManager::experimentSnapshotsFromExperimentResponse(
    const VZAPBExperimentResponse* response) {
    auto& monitor = VZAEManager::monitor();
    if (!response) {
        monitor.logWithLevel(2, 820015, "Cannot create experiment snapshots from nil response");
        return std::nullopt;
    }
    auto messages = NanoGetMessageArray<VZAPBSnapshot>(response, VZAPBSlot::ExperimentResponse::kSnapshots);
    // Top-level snapshots are preferred, and snapshots nested in per-SDK responses are used only
    // when there are none.
    if (messages.empty()) {
        for (const auto& sdkResponse :
             NanoGetMessageArray<VZAPBSdkResponse>(response, VZAPBSlot::ExperimentResponse::kSdkResponses)) {
            auto snapshot =
                NanoGetMessage<VZAPBSnapshot>(sdkResponse.get(), VZAPBSlot::SdkResponse::kSnapshot);
            if (!snapshot) continue;
            auto name = NanoGetString(sdkResponse.get(), VZAPBSlot::SdkResponse::kSdkName);
            // A non-empty SDK name on the SDK response overrides the snapshot's own name. Example:
            // response name "x" with a snapshot named "" gives a snapshot named "x" instead of one
            // rejected for an empty name.
            if (name && !name->empty())
                NanoSetString(snapshot.get(), VZAPBSlot::Snapshot::kSdkName, fnd::Value(*name));
            messages.push_back(std::move(snapshot));
        }
    }
    std::vector<VZAESnapshot> snapshots;
    // Messages that do not convert are logged and dropped, so the result can be present but empty.
    for (const auto& message : messages) {
        if (auto snapshot = VZAESnapshot::withProtobuf(*message))
            snapshots.push_back(std::move(*snapshot));
        else
            monitor.logWithLevel(2, 820016, "Cannot create a snapshot from the proto");
    }
    return snapshots;
}

// Maps status 1 to -2, 2 to -3 and 3 to -4, and every other status to -1. The caller never passes
// 0.
int64_t VZAETaskManager::errorCodeForStatus(uint32_t status) {
    switch (status) {
        case 1:
            return -2;
        case 2:
            return -3;
        case 3:
            return -4;
        default:
            return -1;
    }
}

std::optional<std::map<std::string, fnd::Error>> VZAETaskManager::errorsFromExperimentResponse(
    const VZAPBExperimentResponse* response) {
    if (!response) return std::nullopt;
    std::map<std::string, fnd::Error> errors;
    for (const auto& sdkResponse :
         NanoGetMessageArray<VZAPBSdkResponse>(response, VZAPBSlot::ExperimentResponse::kSdkResponses)) {
        // The int32 is reinterpreted as unsigned, so a negative value becomes large and maps to
        // -1.
        const uint32_t status = uint32_t(NanoGetInt32(sdkResponse.get(), VZAPBSlot::SdkResponse::kErrorCode));
        auto name = NanoGetString(sdkResponse.get(), VZAPBSlot::SdkResponse::kSdkName);
        // An SDK response with status 0, or with no name to key by, adds no error. A later
        // response with the same name replaces an earlier one.
        if (status == 0 || !name || name->empty()) continue;
        errors.insert_or_assign(*name, fnd::Error(kVZAEExperimentErrorDomain, errorCodeForStatus(status)));
    }
    return errors;
}

std::optional<std::vector<VZAESnapshot>> VZAETaskManager::experimentSnapshotsFromData(
    const std::optional<fnd::Data>& data) {
    if (!data || data->empty()) {
        VZAEManager::monitor().logWithLevel(2, 820025, "Cannot create experiment snapshots from empty data");
        return std::nullopt;
    }
    // A buffer that does not parse gives a null response, which the callee logs as 820015.
    auto response = VZAPBExperimentResponse::withBuffer(&*data);
    return experimentSnapshotsFromExperimentResponse(response.get());
}

void VZAETaskManager::activatePendingSnapshot(const std::optional<VZAESnapshot>& snapshot, double timestamp) {
    if (!snapshot) {
        VZAEManager::monitor().logWithLevel(0, 820013, "Cannot activate an empty snapshot");
        return;
    }
    std::weak_ptr<VZAETaskManager> weak = weak_from_this();
    // The snapshot is copied into the block, so the caller's object need not outlive the call.
    dispatchAsyncOnWorkerQueue([weak, snapshot = *snapshot, timestamp] {
        auto self = weak.lock();
        if (!self || !self->database_) return;
        self->database_->performTransaction([&] {
            fnd::Error error;
            // Returning false hands the failure to the transaction after logging 820014.
            if (self->database_->activateSnapshot(&snapshot, timestamp, &error)) return true;
            VZAEManager::monitor().logWithLevel(1, 820014, "Cannot activate snapshot for SDK Name. Error",
                                                snapshot.SDKName(), error);
            return false;
        });
    });
}

void VZAETaskManager::resetToDefaultsForSDKName(const std::string& SDKName) {
    // An empty name is rejected before anything is queued.
    if (SDKName.empty()) {
        VZAEManager::monitor().logWithLevel(1, 820018, "Cannot reset to defaults for empty SDK name");
        return;
    }
    std::weak_ptr<VZAETaskManager> weak = weak_from_this();
    dispatchAsyncOnWorkerQueue([weak, SDKName] {
        auto self = weak.lock();
        if (!self) return;
        fnd::Error error;
        // A database that was never opened is logged as a failure, with an empty error.
        if (!self->database_ || !self->database_->deleteActivatedExperimentsOfSDKName(SDKName, &error))
            VZAEManager::monitor().logWithLevel(
                1, 820019, "Cannot reset to defaults in the database. SDK Name, error", SDKName, error);
    });
}

void VZAETaskManager::upsertPendingSnapshots(const std::vector<VZAESnapshot>& snapshots) {
    if (snapshots.empty()) {
        VZAEManager::monitor().logWithLevel(2, 820020, "Cannot upsert empty pending snapshot list");
        return;
    }
    std::weak_ptr<VZAETaskManager> weak = weak_from_this();
    dispatchAsyncOnWorkerQueue([weak, snapshots] {
        auto self = weak.lock();
        if (!self) return;
        fnd::Error error;
        // The delegate is told only when the upsert succeeds. Otherwise the failure is logged.
        if (self->database_ && self->database_->upsertPendingExperimentSnapshots(snapshots, &error)) {
            if (auto delegate = self->delegate())
                delegate->taskManagerDidUpsertPendingSnapshots(*self, snapshots);
            return;
        }
        VZAEManager::monitor().logWithLevel(
            1, 820021, "Cannot upsert pending snapshots into the database. Error", error);
    });
}

void VZAETaskManager::reset() {
    // Holds a strong reference, so the reset runs even if every other owner has let go.
    auto self = shared_from_this();
    dispatchAsyncOnWorkerQueue([self] {
        // The database is reset only if it was opened. The stored times are cleared in any case.
        if (self->database_) self->database_->reset();
        self->persistedStorage_->removeObjectForKey(kBackoffKey);
        self->persistedStorage_->removeObjectForKey(kFailureKey);
        self->persistedStorage_->removeObjectForKey(kSuccessKey);
        // Schedules again right away, with no success, failure or backoff times stored.
        self->scheduleFetchingExperimentsOnWorkerQueue();
    });
}
