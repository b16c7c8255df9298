#pragma once
// VZALifecycleReporter — the events the measurement controller logs by itself (first open
// "_f" with "_fi"/"_fot", session start "_s", "_e" after a first open, app and OS updates
// "_au"/"_ou", the stored campaign) and the app's life: an upload inside a background task
// when the app resigns active, ended when it returns to the foreground.
//
// What a caller may rely on:
// - First open is decided by the user property "_fot" alone; once stored, later starts
//   only report their session start.
// - "_fot" is the first-open time rounded up to the next full hour (a time on the hour
//   moves to the next one); the unrounded time is persisted.
// - At most one background task is held: a new one ends the previous one; the task is
//   exchanged atomically, so the expiry handler, the foreground handler and the upload's
//   completion may end it from any thread.
// - Report operations run on the worker queue; notification handlers only save settings,
//   manage the background task and queue work.

#include <atomic>
#include <cstdint>
#include <optional>

#include "platform/dispatch/BackgroundTasks.h"

class VZAMeasurement;

class VZALifecycleReporter {
  public:
    explicit VZALifecycleReporter(VZAMeasurement& measurement) : measurement_(measurement) {}

    void reportFirstOpenOnWorkerQueue();
    void reportSessionStartOnWorkerQueueWithTimestamp(double timestamp, bool appInBackground);
    void reportAppUpdateOnWorkerQueue();
    void reportOSUpdateOnWorkerQueue();
    void reportStoredCampaignEventOnWorkerQueue(std::optional<int64_t> clickTimestampInMs);
    void backfillSessionNumber();
    void setSessionTimeoutInterval(double seconds);
    static int64_t timestampMillisRoundedUpToNextHour(int64_t milliseconds);

    void handleAppDidBecomeActiveEvent();
    void handleAppWillResignActiveEvent();
    void handleAppWillEnterForegroundNotification();
    void swapBackgroundTaskWithNewTaskID(dispatch::BackgroundTasks::Id taskID);
    void terminateBackgroundTask();
    // Any thread: the analytics background task held now.
    dispatch::BackgroundTasks::Id backgroundUpdateTask() const { return backgroundUpdateTask_.load(); }

  private:
    VZAMeasurement& measurement_;
    // Replaced only by an atomic exchange.
    std::atomic<dispatch::BackgroundTasks::Id> backgroundUpdateTask_{dispatch::BackgroundTasks::kInvalid};
};
