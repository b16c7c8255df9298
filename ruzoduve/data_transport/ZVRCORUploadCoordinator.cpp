/*
 * Drives uploads from a repeating timer and from forced requests, both on one serial coordination
 * queue. Timer start and stop are posted to that queue and act only there. They hold the
 * coordinator weakly, so queued work never keeps it alive. Each pass reads a copy of the
 * registrar's uploader table and asks the uploader of each chosen target to upload under the
 * network conditions of that moment.
 */
#include "ruzoduve/data_transport/ZVRCORUploadCoordinator.h"

#include <set>

#include "ruzoduve/data_transport/ZVRCORApplication.h"
#include "ruzoduve/data_transport/ZVRCORLog.h"
#include "ruzoduve/data_transport/ZVRCORReachability.h"
#include "ruzoduve/data_transport/ZVRCORRegistrar.h"

std::shared_ptr<ZVRCORUploadCoordinator> ZVRCORUploadCoordinator::sharedInstance() {
    // The holder is leaked, so the instance is never destroyed. The timer is started only after
    // make_shared, since weak_from_this is empty inside the constructor.
    static auto* shared = [] {
        auto c = std::make_shared<ZVRCORUploadCoordinator>(ZVRCORRegistrar::sharedInstance(),
                                                           ZVRCORApplication::sharedApplication());
        c->startTimer();
        return new std::shared_ptr<ZVRCORUploadCoordinator>(c);
    }();
    return *shared;
}

ZVRCORUploadCoordinator::ZVRCORUploadCoordinator(std::shared_ptr<ZVRCORRegistrar> registrar,
                                                 ZVRCORApplicationProtocol& application)
    : coordinationQueue_(dispatch::Queue::serial("com.vodade.ZVRCORUploadCoordinator")),
      registrar_(std::move(registrar)),
      application_(application) {}

void ZVRCORUploadCoordinator::startTimer() {
    std::weak_ptr<ZVRCORUploadCoordinator> weak = weak_from_this();
    coordinationQueue_.async([weak] {
        if (auto self = weak.lock()) self->startTimerOnQueue();
    });
}

void ZVRCORUploadCoordinator::stopTimer() {
    std::weak_ptr<ZVRCORUploadCoordinator> weak = weak_from_this();
    coordinationQueue_.async([weak] {
        if (auto self = weak.lock()) self->stopTimerOnQueue();
    });
}

void ZVRCORUploadCoordinator::startTimerOnQueue() {
    // A second start keeps the one timer, so repeated foreground calls never double the ticks.
    if (timer_) return;
    timer_ = dispatch::TimerSource(coordinationQueue_);
    std::weak_ptr<ZVRCORUploadCoordinator> weak = weak_from_this();
    timer_.setHandler([weak] {
        if (auto self = weak.lock()) self->timerFired();
    });
    timer_.schedule(kTimerStart, kTimerInterval, kTimerLeeway);
    ZVRCORLog(0, 1, "%@", "Upload timer started");
    timer_.start();
}

void ZVRCORUploadCoordinator::stopTimerOnQueue() {
    if (!timer_) return;
    timer_.cancel();
    // The empty source is what timerRunning and the guard in startTimerOnQueue read as stopped.
    timer_ = {};
}

bool ZVRCORUploadCoordinator::timerRunning() const {
    return coordinationQueue_.sync([this] { return bool(timer_); });
}

void ZVRCORUploadCoordinator::timerFired() {
    // Conditions are read on each tick, and only targets with an uploader registered at that
    // moment are asked.
    if (application_.isRunningInBackground()) return;
    const int64_t conditions = uploadConditions();
    ZVRCORLog(0, 1, "%@", "Upload timer fired");
    std::vector<int64_t> targets;
    for (auto& [target, uploader] : registrar_->targetToUploader()) targets.push_back(target);
    uploadTargets(targets, conditions);
}

void ZVRCORUploadCoordinator::forceUploadForTarget(int64_t target) {
    std::weak_ptr<ZVRCORUploadCoordinator> weak = weak_from_this();
    coordinationQueue_.async([weak, target] {
        auto self = weak.lock();
        if (!self) return;
        ZVRCORLog(0, 1, "Forcing an upload of target %ld", long(target));
        // Example: on Wi-Fi this passes 4 | 16 = 20. With no network it passes 1 | 16 = 17, which
        // uploadTargets still drops.
        self->uploadTargets({target}, uploadConditions() | ZVRCORUploadConditionHighPriority);
    });
}

void ZVRCORUploadCoordinator::uploadTargets(const std::vector<int64_t>& targets, int64_t conditions) {
    // Any value with bit 1 set stops the pass, forced or not.
    if (conditions & ZVRCORUploadConditionNoNetwork) return;
    auto uploaders = registrar_->targetToUploader();
    for (int64_t target : targets) {
        auto it = uploaders.find(target);
        // Targets with no uploader, or a null one, are skipped without a log line.
        if (it != uploaders.end() && it->second) it->second->uploadTarget(target, conditions);
    }
}

int64_t ZVRCORUploadCoordinator::uploadConditions() {
    const uint32_t flags = ZVRCORReachability::currentFlags();
    if (!ZVRCORFlagsReachable(flags)) return ZVRCORUploadConditionNoNetwork;
    return ZVRCORFlagsCellular(flags) ? ZVRCORUploadConditionMobileData : ZVRCORUploadConditionWifiData;
}

void ZVRCORUploadCoordinator::signalToStoragesToCheckExpirations() {
    std::set<ZVRCORStorageProtocol*> signalled;
    // Deduplicated by pointer, so a storage serving several targets is told once, unlike the
    // registrar's per-target fan-out.
    for (auto& [target, storage] : registrar_->targetToStorage())
        if (storage && signalled.insert(storage.get()).second) storage->checkForExpirations();
}

std::shared_ptr<ZVRCORStorageProtocol> ZVRCORUploadCoordinator::storageForTarget(int64_t target) const {
    return registrar_->storageForTarget(target);
}

void ZVRCORUploadCoordinator::appWillForeground(ZVRCORApplicationProtocol&) {
    startTimer();
    signalToStoragesToCheckExpirations();
}

void ZVRCORUploadCoordinator::appWillBackground(ZVRCORApplicationProtocol&) { stopTimer(); }

void ZVRCORUploadCoordinator::appWillTerminate(ZVRCORApplicationProtocol&) {
    // Synchronous, unlike stopTimer, so the timer is cancelled before this call returns.
    coordinationQueue_.sync([this] { stopTimerOnQueue(); });
}
