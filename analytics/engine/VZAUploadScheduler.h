#pragma once
// VZAUploadScheduler — decides when the measurement data goes out and arms the one-shot
// upload alarm for it: from the time of the latest stored data, the last successful and
// failed uploads, the real-time and debug state, the retry schedule and a server back-off.
// It also keeps the upload suspension that follows a failed deletion of sent bundles.
//
// What a caller may rely on:
// - While collection is off (the isCollectionEnabled hook) nothing is planned: updateSchedule()
//   cancels the alarm, stops listening to reachability and ends the background task, and an
//   alarm that fires anyway runs no upload. What is stored stays stored.
// - updateSchedule() leaves the alarm armed for the next upload time, or leaves an alarm
//   that fires no later, or (nothing to upload, no time, no network, suspended) cancels it
//   and ends the analytics background task. Without network the scheduler listens to the
//   client's reachability and re-plans on the worker queue when it changes.
// - The alarm's block puts the upload handler on the worker queue (block ID
//   "VZAMeasurement:1566") while the scheduler lives; a scheduler that goes cancels it.
// - A suspension lasts 3,600 s of device uptime, which comes from the dispatch clock
//   (moves with virtual time in tests, counts time asleep), or until a bundle is made.
// - Worker queue only, except the alarm and reachability callbacks, which re-dispatch.

#include <functional>
#include <memory>

#include "analytics/engine/VZAAlarm.h"
#include "analytics/engine/VZAPipelineSettings.h"

class VDUNetwork;
class VDUNetworkReachabilityDelegate;
class VZADatabase;
class VZAPersistedConfig;
class VZAScheduler;

// What planning asks of the controller's other collaborators; empty members do nothing.
struct VZAUploadScheduleHooks {
    // The alarm to arm: the controller's "Measurement timer", which switching collection off
    // cancels. None: the scheduler makes one of its own.
    std::shared_ptr<VZAAlarm> alarm;
    // Collection is on at this moment (asked on the worker queue). Empty: always on.
    std::function<bool()> isCollectionEnabled;
    // The remote configuration may switch to a newer stored configuration.
    std::function<void()> activateNewSnapshot;
    // Writes the persisted settings to disk and ends the analytics background task.
    std::function<void()> terminateBackgroundTask;
};

class VZAUploadScheduler : public std::enable_shared_from_this<VZAUploadScheduler> {
  public:
    static constexpr double kSuspensionSeconds = 3600;

    static std::shared_ptr<VZAUploadScheduler> create(VZADatabase& database,
                                                      std::shared_ptr<VZAPersistedConfig> persistedConfig,
                                                      VZAPipelineSettings settings,
                                                      std::shared_ptr<VDUNetwork> network,
                                                      const VZAScheduler& scheduler,
                                                      VZAUploadScheduleHooks hooks = {});
    ~VZAUploadScheduler();

    // What the alarm runs on the worker queue (the upload).
    void setUploadHandler(std::function<void()> handler) { uploadHandler_ = std::move(handler); }

    void updateSchedule();
    // The isCollectionEnabled hook's answer; when off, the alarm is cancelled as well.
    bool isCollectionEnabled();
    // Seconds since 1970; 0 when no upload is due.
    double nextUploadingTime();
    // The bundle queue or the raw events table holds something (the database's answer).
    bool hasDataToUpload();

    // Device uptime in seconds, as of the suspension's start; 0 when not suspended.
    double suspendedUploadTimestamp() const { return suspendedUploadTimestamp_; }
    void setSuspendedUploadTimestamp(double uptime) { suspendedUploadTimestamp_ = uptime; }
    static double deviceUptime();

    VZAAlarm& alarm() { return *alarm_; }
    void terminateBackgroundTask();
    void activateNewSnapshot();

    struct ReachabilityListener;

  private:
    VZAUploadScheduler(VZADatabase& database, std::shared_ptr<VZAPersistedConfig> persistedConfig,
                       VZAPipelineSettings settings, std::shared_ptr<VDUNetwork> network,
                       const VZAScheduler& scheduler, VZAUploadScheduleHooks hooks);
    // Cancels the alarm, stops listening to reachability, ends the background task.
    void stop();

    VZADatabase& database_;
    std::shared_ptr<VZAPersistedConfig> persistedConfig_;
    VZAPipelineSettings settings_;
    std::shared_ptr<VDUNetwork> network_;
    const VZAScheduler& scheduler_;
    VZAUploadScheduleHooks hooks_;
    std::shared_ptr<VZAAlarm> alarm_;
    std::function<void()> uploadHandler_;
    std::shared_ptr<ReachabilityListener> reachabilityListener_;
    double suspendedUploadTimestamp_ = 0;
};
