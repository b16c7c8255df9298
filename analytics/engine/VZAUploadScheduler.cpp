/*
 * Plans the one-shot upload alarm on the analytics worker queue. updateSchedule checks collection,
 * suspension, waiting data, a next time and the network, then arms the alarm unless it already
 * fires no later. nextUploadingTime derives that time from stored data times, upload history,
 * real-time and debug state and the retry schedule. The reachability listener and the alarm's
 * block reach the planner only through weak pointers.
 */
#include "analytics/engine/VZAUploadScheduler.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "analytics/engine/VZAMonitor.h"
#include "analytics/engine/VZAScheduler.h"
#include "analytics/model/VZAPersistedConfig.h"
#include "analytics/store/VZADatabase.h"
#include "platform/dispatch/Clock.h"
#include "ruzoduve/utilities/VDUNetwork.h"

struct VZAUploadScheduler::ReachabilityListener : VDUNetworkReachabilityDelegate {
    // Weak, so the listener, which the planner owns, does not keep the planner alive.
    std::weak_ptr<VZAUploadScheduler> owner;
    dispatch::Queue queue;
    ReachabilityListener(std::weak_ptr<VZAUploadScheduler> o, dispatch::Queue q)
        : owner(std::move(o)), queue(std::move(q)) {}
    // Called on the main thread: the planning belongs to the worker queue.
    void reachabilityDidChange() override {
        queue.async([weak = owner] {
            if (auto self = weak.lock()) self->updateSchedule();
        });
    }
};

// The constructor is private, and the planner must be owned by a shared_ptr before weak_from_this
// in updateSchedule works and before the listener can point back at it.
std::shared_ptr<VZAUploadScheduler> VZAUploadScheduler::create(
    VZADatabase& database, std::shared_ptr<VZAPersistedConfig> persistedConfig, VZAPipelineSettings settings,
    std::shared_ptr<VDUNetwork> network, const VZAScheduler& scheduler, VZAUploadScheduleHooks hooks) {
    std::shared_ptr<VZAUploadScheduler> planner(
        new VZAUploadScheduler(database, std::move(persistedConfig), std::move(settings), std::move(network),
                               scheduler, std::move(hooks)));
    planner->reachabilityListener_ = std::make_shared<ReachabilityListener>(planner, scheduler.workerQueue());
    return planner;
}

VZAUploadScheduler::VZAUploadScheduler(VZADatabase& database,
                                       std::shared_ptr<VZAPersistedConfig> persistedConfig,
                                       VZAPipelineSettings settings, std::shared_ptr<VDUNetwork> network,
                                       const VZAScheduler& scheduler, VZAUploadScheduleHooks hooks)
    : database_(database),
      persistedConfig_(std::move(persistedConfig)),
      settings_(std::move(settings)),
      network_(std::move(network)),
      scheduler_(scheduler),
      hooks_(std::move(hooks)),
      alarm_(hooks_.alarm ? hooks_.alarm
                          : std::make_shared<VZAAlarm>(scheduler.workerQueue(), kVZAMeasurementTimerName)) {}

VZAUploadScheduler::~VZAUploadScheduler() {
    if (network_) network_->setReachabilityDelegate({});
    // A shared alarm outlives this planner: its pending fire would reach no one.
    alarm_->cancel();
}

double VZAUploadScheduler::deviceUptime() {
    // The clock cannot fail to know its boot date, so a suspension always has a known start.
    return dispatch::Clock::date().secondsSince(dispatch::Clock::bootDate());
}

void VZAUploadScheduler::terminateBackgroundTask() {
    if (hooks_.terminateBackgroundTask) hooks_.terminateBackgroundTask();
}

void VZAUploadScheduler::activateNewSnapshot() {
    if (hooks_.activateNewSnapshot) hooks_.activateNewSnapshot();
}

void VZAUploadScheduler::stop() {
    alarm_->cancel();
    if (network_) network_->setReachabilityDelegate({});
    terminateBackgroundTask();
}

bool VZAUploadScheduler::hasDataToUpload() {
    return database_.hasDataToUpload();
}

bool VZAUploadScheduler::isCollectionEnabled() {
    if (!hooks_.isCollectionEnabled || hooks_.isCollectionEnabled()) return true;
    // Switched off while an answer, a reachability change or a fire was on its way: nothing
    // stored may leave until collection is on again, and nothing stays armed to send it.
    stop();
    return false;
}

void VZAUploadScheduler::updateSchedule() {
    VZAScheduler::checkOnBackgroundThreadWithMethodName("updateSchedule");
    if (!isCollectionEnabled()) return;
    const auto& monitor = VZAMonitor::shared();
    if (suspendedUploadTimestamp_ != 0) {
        const double uptime = deviceUptime();
        // Example: a suspension started at uptime 1000 s with uptime now 1600 s gives 600 s
        // elapsed, so it logs 3000 s left and stops; from 4600 s on it is cleared and planning
        // goes on.
        const double elapsed = std::fabs(uptime - suspendedUploadTimestamp_);
        // A start that is not a time of this boot (negative) cannot be waited out: it ends.
        if (suspendedUploadTimestamp_ > 0 && elapsed < kSuspensionSeconds) {
            monitor->logWithLevel(3, 23023,
                                  "Upload has been suspended. Will update scheduling later. Seconds",
                                  kSuspensionSeconds - elapsed);
            stop();
            return;
        }
        suspendedUploadTimestamp_ = 0;
    }
    if (!hasDataToUpload()) {
        activateNewSnapshot();
        monitor->logWithLevel(8, 23024, "No data to upload. Upload task will not be scheduled");
        stop();
        return;
    }
    double next = nextUploadingTime();
    if (std::fabs(next) < DBL_EPSILON) {
        monitor->logWithLevel(8, 23025, "No next uploading time. Upload task will not be scheduled");
        stop();
        return;
    }
    // stop() is not used here because it would drop the reachability listener this branch
    // installs; the alarm is cancelled and the task ended by hand.
    if (!network_ || !network_->isNetworkConnected()) {
        monitor->logWithLevel(8, 23026, "No network. Upload task will not be scheduled");
        if (network_) network_->setReachabilityDelegate(reachabilityListener_);
        alarm_->cancel();
        terminateBackgroundTask();
        return;
    }
    network_->setReachabilityDelegate({});
    const double now = VZADatabase::now();
    const double backoff = persistedConfig_ ? persistedConfig_->lastBackoffTimestamp() : 0;
    const double backoffInterval = settings_.uploadingBackoffInterval();
    // A recent server back-off holds the upload back: with back-off at 1000, interval 600 and now
    // 1200, next becomes at least 1600.
    if (backoff > 0 && now - backoff < backoffInterval) next = std::max(next, backoff + backoffInterval);
    if (auto scheduled = alarm_->scheduledTimestamp()) {
        const double at = scheduled->unixSeconds();
        // An alarm already armed for no later than next is kept, so re-planning does not postpone
        // it.
        if (at <= next) {
            monitor->logWithLevel(
                8, 23027, "Do not schedule an upload task. Task already exists. Will be executed in seconds",
                at - now);
            return;
        }
    }
    double delay = next - now;
    // A delay of about zero becomes 1 ms; a negative delay is passed on as it is, and the alarm
    // fires it at once.
    if (std::fabs(delay) < DBL_EPSILON) delay = 0.001;
    std::weak_ptr<VZAUploadScheduler> weak = weak_from_this();
    // The alarm's block does not upload itself: it re-dispatches through the worker scheduler, and
    // that block checks again that the planner lives, a handler is set and collection is still on.
    alarm_->runAfterDelay(delay, [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->scheduler_.scheduleOnWorkerQueue("VZAMeasurement:1566", [weak] {
            auto planner = weak.lock();
            if (planner && planner->uploadHandler_ && planner->isCollectionEnabled())
                planner->uploadHandler_();
        });
    });
    monitor->logWithLevel(8, 23028, "Upload task scheduled to be executed in approx. (s)", delay);
}

double VZAUploadScheduler::nextUploadingTime() {
    const auto& monitor = VZAMonitor::shared();
    const double success = persistedConfig_ ? persistedConfig_->lastSuccessfulUploadTimestamp() : 0;
    const double failure = persistedConfig_ ? persistedConfig_->lastFailedUploadTimestamp() : 0;
    fnd::Error error;
    double latestRaw = 0;
    if (auto value = database_.queryLatestRawEventTime(&error)) {
        latestRaw = *value;
    } else if (!error.domain().empty()) {
        monitor->logWithLevel(5, 23029, "Failed to query latest raw event time. Error", error);
    }
    error = {};
    double latestBundle = 0;
    if (auto value = database_.queryLatestBundleTime(&error)) {
        latestBundle = *value;
    } else if (!error.domain().empty()) {
        monitor->logWithLevel(5, 23030, "Failed to query latest bundle time. Error", error);
    }
    const double latest = std::max(latestRaw, latestBundle);
    if (std::fabs(latest) < DBL_EPSILON) return 0;

    const bool debug = monitor->isDebugModeEnabled();
    // Debug mode counts as real time; otherwise stored real-time bundles, then real-time raw
    // events decide, and a failed query counts as none.
    bool realtime = debug;
    if (!realtime) {
        error = {};
        auto bundles = database_.containsRealtimeBundles(&error);
        if (!bundles)
            monitor->logWithLevel(5, 23031, "Failed to query for real-time bundle indicator. Error", error);
        realtime = bundles.value_or(false);
    }
    if (!realtime) {
        error = {};
        auto raw = database_.containsRealtimeRawEvents(&error);
        if (!raw)
            monitor->logWithLevel(5, 23032, "Failed to query for real-time raw event indicator. Error",
                                  error);
        realtime = raw.value_or(false);
    }
    const double interval = realtime ? settings_.uploadingRealTimeInterval() : settings_.uploadingInterval();
    const double now = VZADatabase::now();
    // A latest time in the future is mirrored into the past: with now 1000, latest 1100 gives base
    // 900 and latest 950 gives base 950.
    const double base = now - std::fabs(latest - now);
    // A success within one interval of now sets next to that success plus the interval; otherwise
    // it is base plus the initial delay.
    double next = std::fabs(now - success) < interval ? success + interval
                                                      : base + settings_.uploadingInitialDelayInterval();
    // A failure at or after base walks the retry schedule, adding retryInterval times 2^k each
    // step; the first sum past the failure wins. Example: next 100, interval 10, failure 125 gives
    // 110, then 130. No sum past it, or no retries, returns 0.
    if (failure >= base) {
        const int32_t retries = std::max(settings_.uploadingRetryCount(), 0);
        const double retryInterval = settings_.uploadingRetryInterval();
        for (int32_t k = 0; k < retries; ++k) {
            next += retryInterval * std::ldexp(1.0, k);
            if (next > failure) return next;
        }
        return 0;
    }
    // Debug mode caps next at base plus the debug interval; the retry path above returns before
    // this cap.
    if (debug) next = std::min(next, base + settings_.uploadingDebugModeInterval());
    return next;
}
