/*
 * Builds the bundle builder and the uploader from the controller's database and remote
 * configuration, and passes each planner call on to them only while collection is on. ensure() is
 * the gate every entry point goes through: it makes both again whenever the controller's database
 * or configuration object has changed, and it wires in hooks that hold the controller and the
 * configuration weakly. Upload entry points then end the controller's background task through
 * endBackgroundTaskUnlessSending once no request is out. The suspended-upload timestamp is kept on
 * the controller and copied into each new uploader's planner.
 */
#include "analytics/engine/VZAMeasurementUploadPipeline.h"

#include "analytics/audiences/VZAAudience.h"
#include "analytics/config/VZARemoteConfig.h"
#include "analytics/config/VZAServiceEndpoints.h"
#include "analytics/engine/VZAAttributionServices.h"
#include "analytics/engine/VZABundleBuilder.h"
#include "analytics/engine/VZAGateBundleIdentifiers.h"
#include "analytics/engine/VZAMeasurement.h"
#include "analytics/engine/VZAMonitor.h"
#include "analytics/engine/VZAUploader.h"
#include "analytics/identity/VZAConsentSettingsUtil.h"
#include "analytics/identity/VZAIdentity.h"
#include "analytics/purchases/VZAReceiptChecks.h"
#include "analytics/store/VZADatabase.h"

VZAMeasurementUploadPipeline::VZAMeasurementUploadPipeline(std::optional<fnd::URL> uploadURL)
    : uploadURL_(std::move(uploadURL)) {}

// The endpoint is read once, here; a later change of endpoint reaches only pipelines made after
// it.
VZAMeasurementUploadPipeline::VZAMeasurementUploadPipeline()
    : VZAMeasurementUploadPipeline(VZAServiceEndpoints::uploadURL()) {}

VZAMeasurementUploadPipeline::~VZAMeasurementUploadPipeline() = default;

bool VZAMeasurementUploadPipeline::ensure() {
    auto m = measurement_.lock();
    if (!m || !m->database() || !m->remoteConfigInstance() || !m->scheduler()) return false;
    // Reuse depends on pointer identity. If the controller swaps in another database or
    // configuration object, the next call builds a fresh builder and uploader, and their in-memory
    // state is lost.
    if (uploader_ && database_ == m->database() && config_ == m->remoteConfigInstance()) return true;
    // The uploader and builder refer to the database: the old ones go before new ones come.
    uploader_.reset();
    builder_.reset();
    database_ = m->database();
    config_ = m->remoteConfigInstance();
    std::weak_ptr<VZAMeasurement> weak = m;

    // The configuration is captured weakly, so once it is released the hooks return defaults: no
    // experiment IDs and not expired.
    std::weak_ptr<VZARemoteConfig> weakConfig = config_;
    VZABundleHooks bundleHooks;
    // Bundles carry the experiments in force and the audiences evaluated on the device.
    bundleHooks.experimentIDs = [weakConfig] {
        auto config = weakConfig.lock();
        return config ? config->experimentIDs() : std::vector<int64_t>{};
    };
    // Audience hooks are added only when the controller has an audience at the moment of building.
    if (m->audience()) m->audience()->installBundleHooks(bundleHooks);
    bundleHooks.isAppStoreReceiptValidated = [] { return VZAIsAppStoreReceiptValidated(); };
    bundleHooks.setUserProperty = [weak](const VZAUserAttribute& attribute) {
        auto strong = weak.lock();
        return strong && strong->setUserAttributeOnWorkerQueue(attribute);
    };
    builder_ = std::make_unique<VZABundleBuilder>(*database_, m->persistedConfig(),
                                                  VZAPipelineSettings(config_), std::move(bundleHooks));

    VZAUploadHooks hooks;
    // builder_ is checked at call time, so after detach() or a rebuild in progress this hook
    // reports that nothing was bundled.
    hooks.bundleRawEvents = [this] { return builder_ && builder_->bundleRawEvents(); };
    hooks.gateBundleIdentifiers = [weak, weakConfig](VZAPBMeasurementBundle& bundle) {
        auto strong = weak.lock();
        auto config = weakConfig.lock();
        // Consent signals are read on each call, so a change of consent applies to the next bundle
        // that is gated.
        if (!strong || !config || !strong->identity()) return;
        VZAGateBundleIdentifiers(bundle, VZAConsentSettingsUtil::consentSignals(),
                                 config->gateIDFAOnATTMASEnabled(), *strong->identity());
    };
    hooks.isRemoteConfigExpired = [weakConfig] {
        auto config = weakConfig.lock();
        return config && config->isExpired();
    };
    hooks.fetchRemoteConfig = [weak] {
        auto strong = weak.lock();
        if (strong && strong->collaborators().attributionServices)
            strong->collaborators().attributionServices->fetchRemoteConfig();
    };
    hooks.isBackgroundTaskRunning = [weak] {
        auto strong = weak.lock();
        // A background task counts as running while the controller holds any task ID other than
        // kInvalid.
        return strong && strong->backgroundUpdateTask() != dispatch::BackgroundTasks::kInvalid;
    };
    hooks.schedule.activateNewSnapshot = [weakConfig] {
        if (auto config = weakConfig.lock()) config->activateNewSnapshot();
    };
    hooks.schedule.alarm = m->alarm();
    // The uploader's own paths (an answer that leads to the next upload, the alarm's fire,
    // a reachability change) ask too: the switch may come while a request is out.
    hooks.schedule.isCollectionEnabled = [weak] {
        auto strong = weak.lock();
        return strong && strong->isEnabled();
    };
    hooks.schedule.terminateBackgroundTask = [weak] {
        if (auto strong = weak.lock()) strong->terminateBackgroundTask();
    };
    uploader_ = VZAUploader::create(*database_, m->persistedConfig(), VZAPipelineSettings(config_),
                                    m->network(), *m->scheduler(), uploadURL_, std::move(hooks));
    // Carries a suspension recorded on the controller into the newly made uploader, so a rebuild
    // does not drop it.
    uploader_->planner().setSuspendedUploadTimestamp(m->suspendedUploadTimestamp());
    // Consuming a group clears the suspension in the uploader's planner only; the controller's
    // stored timestamp stays as it was.
    builder_->setGroupConsumedHandler([this] {
        if (uploader_) uploader_->planner().setSuspendedUploadTimestamp(0);
    });
    return true;
}

// After this, the next ensure() builds everything again, provided the controller's components
// still exist.
void VZAMeasurementUploadPipeline::detach() {
    uploader_.reset();
    builder_.reset();
    database_ = nullptr;
    config_.reset();
}

VZAUploader* VZAMeasurementUploadPipeline::uploader() {
    return ensure() ? uploader_.get() : nullptr;
}

bool VZAMeasurementUploadPipeline::isCollectionOff(VZAMeasurement& m) {
    // The alarm is cancelled on every check made while collection is off, including calls that
    // arrive from the alarm's own path.
    if (m.isEnabled()) return false;
    // Switched off: nothing stored goes out until collection is on again.
    if (m.alarm()) m.alarm()->cancel();
    return true;
}

void VZAMeasurementUploadPipeline::updateSchedule() {
    auto m = measurement_.lock();
    if (!m || isCollectionOff(*m)) return;
    if (ensure()) uploader_->updateSchedule();
}

void VZAMeasurementUploadPipeline::uploadData() {
    auto m = measurement_.lock();
    if (!m) return;
    // The task is ended at once here, so a resign task does not stay open while nothing can be
    // sent.
    if (isCollectionOff(*m) || !ensure()) {
        m->terminateBackgroundTask();
        return;
    }
    // The background task is deliberately left running here; the fetch's conclusion decides when
    // it ends.
    if (m->isNetworkRequestPending()) {
        // A configuration fetch is in flight; its completion starts the upload cycle again.
        VZAMonitor::shared()->logWithLevel(8, 23034, "Network operation is pending. Ignoring upload request");
        return;
    }
    uploader_->uploadData();
    // If the uploader sent nothing, the task ends now. If a request is out, the end of that
    // request calls this method again.
    endBackgroundTaskUnlessSending();
}

void VZAMeasurementUploadPipeline::endBackgroundTaskUnlessSending() {
    auto m = measurement_.lock();
    // A request out on either side, a fetch on the controller or an upload in the uploader, keeps
    // the task alive.
    if (!m || m->isNetworkRequestPending() || (uploader_ && uploader_->isNetworkRequestPending())) return;
    m->terminateBackgroundTask();
}

void VZAMeasurementUploadPipeline::uploadDataOrRegisterAlarm() {
    auto m = measurement_.lock();
    if (!m || isCollectionOff(*m) || !ensure()) return;
    // While a fetch is out, only the schedule is updated, so an alarm still covers the upload that
    // has been deferred.
    if (m->isNetworkRequestPending()) {
        uploader_->updateSchedule();
        return;
    }
    uploader_->uploadDataOrRegisterAlarm();
    endBackgroundTaskUnlessSending();
}

bool VZAMeasurementUploadPipeline::isNetworkReadyForRequest() {
    auto m = measurement_.lock();
    if (!m || m->isNetworkRequestPending()) return false;
    if (ensure()) return uploader_->isNetworkReadyForRequest();
    // Before the components exist, readiness falls back to the network's own state. A missing
    // network counts as ready.
    return !(m->network() && m->network()->hasUploadInProgress());
}

bool VZAMeasurementUploadPipeline::hasDataToUpload() {
    return ensure() && uploader_->hasDataToUpload();
}

bool VZAMeasurementUploadPipeline::bundleRawEvents() {
    return ensure() && builder_->bundleRawEvents();
}

bool VZAMeasurementUploadPipeline::shouldUseBackgroundSession() {
    return ensure() && uploader_->shouldUseBackgroundSession();
}

void VZAMeasurementUploadPipeline::setSuspendedUploadTimestamp(double uptime) {
    // The timestamp is recorded on the controller even before the components exist, so an uploader
    // made later picks it up in ensure().
    if (auto m = measurement_.lock()) m->setSuspendedUploadTimestamp(uptime);
    if (ensure()) uploader_->planner().setSuspendedUploadTimestamp(uptime);
}
