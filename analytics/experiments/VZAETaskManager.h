#pragma once
// VZAETaskManager — the background half of the experiments client. On its serial worker
// queue it opens, cleans and loads the experiments database, fetches snapshots from the
// experiments service every 4 hours (retrying a failure up to 6 times at doubling
// intervals, staying away 12 hours after a 429 or 503), stores fetched snapshots as
// pending and carries out the activations and writes the manager asks for.
//
// What a caller may rely on:
// - Everything that touches the database, the suite keys and the alarm runs on the worker
//   queue; activatePendingSnapshot(), resetToDefaultsForSDKName(), upsertPendingSnapshots()
//   and reset() may be called from any thread and only enqueue.
// - The delegate hears on the worker queue. Blocks that outlive a call hold the task
//   manager weakly, except reset's.
// - Whether a fire fetches or postpones is decided when it is scheduled; a postponement
//   counts as a success for timing.
// - Only a 200 or 204 whose body inflates and decodes (or that has no body) is a success;
//   any other answer, a transport failure or an unreadable body is a failure.

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/engine/VZAAlarm.h"
#include "analytics/experiments/VZAEDatabase.h"
#include "analytics/experiments/VZAETaskManagerDelegate.h"
#include "analytics/messages/VZAPBExperimentResponse.h"
#include "analytics/model/VZAUserDefaults.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/URL.h"
#include "platform/net/HttpMessage.h"

class VDUNetwork;
class VZAEExperimentRequestBuilder;

inline constexpr const char* kVZAEExperimentErrorDomain = "com.vodade.zav.measurement.experiment.ErrorDomain";

class VZAETaskManager : public std::enable_shared_from_this<VZAETaskManager> {
  public:
    static constexpr const char* kSuiteName = "VZAExperimentSuiteName";
    static constexpr const char* kSuccessKey = "VZAExperimentFetchSuccessTimestamp";
    static constexpr const char* kFailureKey = "VZAExperimentFetchFailureTimestamp";
    static constexpr const char* kBackoffKey = "VZAExperimentFetchBackoffTimestamp";
    static constexpr const char* kDatabaseFileName = "vodade_experimentation_database.sql";
    static constexpr double kFetchInterval = 14'400;    // 4 hours
    static constexpr double kBackoffInterval = 43'200;  // 12 hours

    // The experiments service's URL: "<analytics base>/sdk-exp" (VZAServiceEndpoints).
    static std::optional<fnd::URL> defaultExperimentsURL();
    // The process's task manager: its own worker queue, alarm, network client and suite,
    // the measurement directory's database file and the default URL.
    static std::shared_ptr<VZAETaskManager> create();
    static std::shared_ptr<VZAETaskManager> create(dispatch::Queue workerQueue,
                                                   std::shared_ptr<VDUNetwork> network,
                                                   std::shared_ptr<VZAUserDefaults> persistedStorage,
                                                   std::string databasePath, double initTimestamp,
                                                   std::optional<fnd::URL> experimentsURL);
    virtual ~VZAETaskManager();

    virtual void startTaskManager();
    // The next fetch time (seconds since 1970); 0 when the tries are used up.
    double fetchTimeFromLastSuccessfulTimestamp(double success, double failure);
    void scheduleFetchingExperimentsOnWorkerQueue();
    void fetchExperiments();
    void postponeFetchExperiments();
    // `bodyReadable` is false when a body came but did not inflate.
    void handleFetchingExperimentsResponse(int statusCode, const std::optional<fnd::Data>& data,
                                           const std::optional<fnd::Error>& error, bool bodyReadable = true);

    // The snapshots and per-SDK errors of an answer (nothing for a null message).
    static std::optional<std::vector<VZAESnapshot>> experimentSnapshotsFromExperimentResponse(
        const VZAPBExperimentResponse* response);
    static std::optional<std::map<std::string, fnd::Error>> errorsFromExperimentResponse(
        const VZAPBExperimentResponse* response);
    static std::optional<std::vector<VZAESnapshot>> experimentSnapshotsFromData(
        const std::optional<fnd::Data>& data);
    // The error code of an SDK response status: 1 -> -2, 2 -> -3, 3 -> -4, others -> -1.
    static int64_t errorCodeForStatus(uint32_t status);

    // What the manager asks for; virtual so a test can stand in for the background half.
    virtual void activatePendingSnapshot(const std::optional<VZAESnapshot>& snapshot, double timestamp);
    virtual void resetToDefaultsForSDKName(const std::string& SDKName);
    virtual void upsertPendingSnapshots(const std::vector<VZAESnapshot>& snapshots);
    virtual void reset();

    void dispatchAsyncOnWorkerQueue(dispatch::Queue::Work work) const { workerQueue_.async(std::move(work)); }
    void dispatchSyncOnWorkerQueue(const dispatch::Queue::Work& work) const { workerQueue_.sync(work); }

    std::shared_ptr<VZAETaskManagerDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<VZAETaskManagerDelegate> delegate) { delegate_ = std::move(delegate); }
    bool hasMadeInitialFetch() const { return hasMadeInitialFetch_; }
    void setHasMadeInitialFetch(bool made) { hasMadeInitialFetch_ = made; }
    double initializationTimestamp() const { return initializationTimestamp_; }
    void setInitializationTimestamp(double timestamp) { initializationTimestamp_ = timestamp; }
    // Tests: the builder the requests come from (default: the shared one).
    void setRequestBuilder(VZAEExperimentRequestBuilder* builder) { requestBuilder_ = builder; }

    const dispatch::Queue& workerQueue() const { return workerQueue_; }
    VZAAlarm& alarm() { return *alarm_; }
    VZAUserDefaults& persistedStorage() { return *persistedStorage_; }
    // Worker queue only; null until the start opened the database.
    VZAEDatabase* database() { return database_.get(); }

  protected:
    VZAETaskManager(dispatch::Queue workerQueue, std::shared_ptr<VDUNetwork> network,
                    std::shared_ptr<VZAUserDefaults> persistedStorage, std::string databasePath,
                    double initTimestamp, std::optional<fnd::URL> experimentsURL);
    void startTaskManagerOnWorkerQueue();
    void fetchAllSnapshotsOnWorkerQueue();
    void recordFailure(int statusCode, const std::optional<fnd::Error>& error);

    dispatch::Queue workerQueue_;
    std::unique_ptr<VZAAlarm> alarm_;
    std::shared_ptr<VDUNetwork> network_;
    std::shared_ptr<VZAUserDefaults> persistedStorage_;
    std::unique_ptr<VZAEDatabase> database_;
    const std::string databasePath_;
    std::optional<fnd::URL> experimentsURL_;
    VZAEExperimentRequestBuilder* requestBuilder_;
    // Worker queue only.
    std::atomic<bool> hasMadeInitialFetch_{false};
    std::weak_ptr<VZAETaskManagerDelegate> delegate_;
    std::atomic<double> initializationTimestamp_{0};
};
