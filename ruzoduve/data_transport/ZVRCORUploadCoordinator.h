#pragma once
// ZVRCORUploadCoordinator — when uploads happen: a timer on the coordination queue (first
// pass 0.5 s after it starts, then every 30 s, 5 s leeway, on the dispatch clock) whose
// ticks do nothing while the application runs in the background, and a forced pass for
// one target whenever the storage writes an urgent event. Each pass asks the registered
// uploader of each target to upload under the current conditions (1 no network, 2
// cellular, 4 Wi-Fi; +16 for a forced pass); with no network nothing is asked.

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/TimerSource.h"
#include "ruzoduve/data_transport/ZVRCORLifecycleProtocol.h"
#include "ruzoduve/data_transport/ZVRCORStorageProtocol.h"

class ZVRCORRegistrar;

class ZVRCORUploadCoordinator : public ZVRCORLifecycleProtocol,
                                public std::enable_shared_from_this<ZVRCORUploadCoordinator> {
  public:
    static constexpr double kTimerStart = 0.5, kTimerInterval = 30.0, kTimerLeeway = 5.0;

    // Created once, with the shared registrar and application; creating it starts the timer.
    static std::shared_ptr<ZVRCORUploadCoordinator> sharedInstance();
    // A coordinator of its own (tests); start the timer with startTimer().
    ZVRCORUploadCoordinator(std::shared_ptr<ZVRCORRegistrar> registrar, ZVRCORApplicationProtocol& application);

    void forceUploadForTarget(int64_t target);
    void startTimer();
    void stopTimer();
    void uploadTargets(const std::vector<int64_t>& targets, int64_t conditions);
    static int64_t uploadConditions();
    void signalToStoragesToCheckExpirations();
    std::shared_ptr<ZVRCORStorageProtocol> storageForTarget(int64_t target) const;

    void appWillForeground(ZVRCORApplicationProtocol& app) override;
    void appWillBackground(ZVRCORApplicationProtocol& app) override;
    void appWillTerminate(ZVRCORApplicationProtocol& app) override;

    const dispatch::Queue& coordinationQueue() const { return coordinationQueue_; }
    std::shared_ptr<ZVRCORRegistrar> registrar() const { return registrar_; }
    // Whether the timer is armed (read on the coordination queue).
    bool timerRunning() const;

  private:
    void startTimerOnQueue();
    void stopTimerOnQueue();
    void timerFired();

    dispatch::Queue coordinationQueue_;
    dispatch::TimerSource timer_;  // on coordinationQueue_; null when stopped
    std::shared_ptr<ZVRCORRegistrar> registrar_;
    ZVRCORApplicationProtocol& application_;
};
