/*
 * Connects the controller to the remote-config fetcher, the deferred deep link, the campaign
 * tracker and the search-ad reporter, and serves as the host each of them calls back into.
 * `create` wires the fetcher, the deferred deep link and the tracker with weak host pointers to
 * this object. Each host method locks the weakly held controller for that one call and falls back
 * to null, false, nullopt, a detached queue or the running configuration once the controller is
 * gone. Upload-cycle calls go to the pipeline when one was given. The search-ad reporter is built
 * lazily under `searchAdMutex_` and reached through a copied shared pointer.
 */
#include "analytics/engine/VZAMeasurementAttribution.h"

#include "analytics/audiences/VZAAudienceDefinitions.h"
#include "analytics/config/VZARemoteConfig.h"
#include "analytics/engine/VZAFacadeCalls.h"
#include "analytics/engine/VZAMeasurement.h"
#include "analytics/engine/VZAMeasurementUploadPipeline.h"
#include "analytics/engine/VZAMonitor.h"
#include "analytics/engine/VZAScheduler.h"
#include "analytics/engine/VZAUserPropertyKeeper.h"
#include "analytics/identity/VZACampaignTracker.h"
#include "analytics/identity/VZADeferredDeepLink.h"
#include "analytics/identity/VZAIdentity.h"
#include "analytics/identity/VZASearchAdReporter.h"
#include "analytics/identity/VZAStoredDeepLink.h"
#include "analytics/model/VZAUserAttribute.h"
#include "analytics/store/VZADatabase.h"
#include "platform/foundation/Bundle.h"

// The constructor is private, so the object must be owned by a shared_ptr before any host pointer
// can be formed. The fetcher, the deferred deep link and the tracker get weak references only, so
// they never keep this object alive.
std::shared_ptr<VZAMeasurementAttribution> VZAMeasurementAttribution::create(
    std::shared_ptr<VZAMeasurementUploadPipeline> pipeline) {
    std::shared_ptr<VZAMeasurementAttribution> services(new VZAMeasurementAttribution(std::move(pipeline)));
    std::weak_ptr<VZAMeasurementAttribution> weak = services;
    services->fetcher_ = std::make_shared<VZARemoteConfigFetcher>(std::weak_ptr<VZARemoteConfigFetcherHost>(
        std::static_pointer_cast<VZARemoteConfigFetcherHost>(services)));
    std::weak_ptr<VZACampaignHost> campaignHost = std::static_pointer_cast<VZACampaignHost>(services);
    services->deferredDeepLink_ = std::make_shared<VZADeferredDeepLink>(campaignHost);
    services->tracker_ = std::make_unique<VZACampaignTracker>(campaignHost);
    return services;
}

VZAMeasurementAttribution::VZAMeasurementAttribution(std::shared_ptr<VZAMeasurementUploadPipeline> pipeline)
    : pipeline_(std::move(pipeline)) {}

VZAMeasurementAttribution::~VZAMeasurementAttribution() {
    // The reporter exists only after a successful `startSearchAdReporter`. Before that there is no
    // scheduling to cancel.
    if (searchAdReporter_) searchAdReporter_->cancelScheduling();
}

// --- VZAAttributionServices

bool VZAMeasurementAttribution::shouldAllowRequestDeferredDeepLink() {
    return deferredDeepLink_->shouldAllowRequestDeferredDeepLink();
}

void VZAMeasurementAttribution::requestDeferredDeepLink() {
    deferredDeepLink_->requestDeferredDeepLink();
}

// The result of the expiry check is ignored. The call only clears the stored link when it has
// expired.
void VZAMeasurementAttribution::dropExpiredDeferredDeepLink() {
    (void)VZAClearStoredDeepLinkIfExpired();
}

void VZAMeasurementAttribution::handleOpenURLOnWorkerQueue(const std::string& url,
                                                           std::optional<int64_t> clickTimestampInMs,
                                                           double eventTimestampInSeconds,
                                                           const VZAParameters& extraParameters) {
    // A strict parse is tried first and a lenient one second. Only when both fail is the URL
    // logged and dropped, and the tracker is never called.
    auto parsed = fnd::URL::parse(url);
    if (!parsed) parsed = fnd::URL::parseLenient(url);
    if (!parsed) {
        VZAMonitor::shared()->logWithLevel(5, 23204, "Stored deep link is no URL", url);
        return;
    }
    // The tracker receives the parsed URL and the extra parameters in dictionary form.
    tracker_->handleOpenURLOnWorkerQueue(*parsed, clickTimestampInMs, eventTimestampInSeconds,
                                         extraParameters.toDictionary());
}

void VZAMeasurementAttribution::fetchRemoteConfig() {
    fetcher_->fetchRemoteConfig();
}

std::shared_ptr<VZASearchAdReporter> VZAMeasurementAttribution::searchAdReporter() {
    std::lock_guard lock(searchAdMutex_);
    return searchAdReporter_;
}

// The reporter is created at most once. If the controller or its scheduler is missing, the method
// returns before creating it, so a later call can still try.
void VZAMeasurementAttribution::startSearchAdReporter() {
    std::shared_ptr<VZASearchAdReporter> reporter;
    {
        std::lock_guard lock(searchAdMutex_);
        if (!searchAdReporter_) {
            auto m = measurement_.lock();
            if (!m || !m->scheduler()) return;
            // The reporter forwards its own events to the facade as internal events, converting
            // their dictionaries to parameters.
            searchAdReporter_ = VZASearchAdReporter::create(
                m->scheduler()->workerQueue(), m->persistedConfig(),
                [](const std::string& origin, const std::string& name, const fnd::Dictionary& parameters) {
                    VZAFacadeCalls::shared().logInternalEvent(origin, name,
                                                              VZAParameters::fromDictionary(parameters));
                });
            // A null result from `create` leaves the member unset, so the next call tries again.
            if (!searchAdReporter_) return;
            // A new reporter starts out with the controller's current enabled state. Calls to
            // `setSearchAdReporterEnabled` made before this point did nothing.
            searchAdReporter_->setSearchAdReporterEnabled(m->isEnabled());
        }
        reporter = searchAdReporter_;
    }
    // `start` runs outside the mutex on a copied pointer. It runs on every call, including when
    // the reporter already existed.
    reporter->start();
}

void VZAMeasurementAttribution::setSearchAdReporterEnabled(bool enabled) {
    // This does nothing until the reporter has been created. The value is not remembered for
    // later.
    if (auto reporter = searchAdReporter()) reporter->setSearchAdReporterEnabled(enabled);
}

// --- both hosts

dispatch::Queue VZAMeasurementAttribution::workerQueue() {
    // This uses the controller's worker queue when it is reachable. Otherwise each call builds a
    // new serial queue that targets the background global queue.
    if (auto m = measurement_.lock(); m && m->scheduler()) return m->scheduler()->workerQueue();
    return dispatch::Queue::serial("com.vodade.ruro.worker.detached",
                                   dispatch::Queue::global(dispatch::Priority::Background));
}

std::shared_ptr<VDUNetwork> VZAMeasurementAttribution::network() {
    auto m = measurement_.lock();
    return m ? m->network() : nullptr;
}

std::shared_ptr<VZARemoteConfig> VZAMeasurementAttribution::remoteConfig() {
    auto m = measurement_.lock();
    // This prefers the controller's own configuration instance and otherwise falls back to the
    // process's running configuration.
    if (m && m->remoteConfigInstance()) return m->remoteConfigInstance();
    return VZARemoteConfig::running();
}

std::shared_ptr<VZAMeasurementSettings> VZAMeasurementAttribution::settings() {
    // The remote configuration object itself is returned as the settings.
    return remoteConfig();
}

std::shared_ptr<VZAPersistedConfig> VZAMeasurementAttribution::persistedConfig() {
    auto m = measurement_.lock();
    return m ? m->persistedConfig() : nullptr;
}

void VZAMeasurementAttribution::setNetworkRequestPending(bool pending) {
    if (auto m = measurement_.lock()) m->setIsNetworkRequestPending(pending);
}

bool VZAMeasurementAttribution::shouldUseBackgroundSession() {
    // This is false when no pipeline was given.
    return pipeline_ && pipeline_->shouldUseBackgroundSession();
}

void VZAMeasurementAttribution::updateSchedule() {
    auto m = measurement_.lock();
    if (!m) return;
    m->updateSchedule();
    // A fetch of ours ended here without leading to an upload: unless something else is
    // out, the background task begun for the cycle has nothing left to wait for.
    if (pipeline_) pipeline_->endBackgroundTaskUnlessSending();
}

// --- VZARemoteConfigFetcherHost

VZADatabase* VZAMeasurementAttribution::database() {
    auto m = measurement_.lock();
    return m ? m->database() : nullptr;
}

std::optional<std::string> VZAMeasurementAttribution::appInstanceID() {
    auto m = measurement_.lock();
    if (!m || !m->identity()) return std::nullopt;
    return m->identity()->appInstanceID();
}

std::optional<std::string> VZAMeasurementAttribution::appIDFromZAV() {
    auto m = measurement_.lock();
    if (!m) return std::nullopt;
    if (m->identity()) {
        // A non-empty ZAV ID from the identity wins. Otherwise, or when there is no identity, the
        // controller's appID is returned.
        if (auto id = m->identity()->appIDFromZAV()) return id;
    }
    return m->appID();
}

bool VZAMeasurementAttribution::updateAudiences(
    const std::vector<std::unique_ptr<VZAPBAudience>>& audiences) {
    // With no database nothing is updated and false is returned.
    auto* db = database();
    if (!db) return false;
    // The resolver holds only a weak reference, so it does not keep this object alive. Once this
    // object is gone, the resolver returns the running configuration.
    std::weak_ptr<VZAMeasurementAttribution> weak = weak_from_this();
    return VZAAudienceDefinitions(*db,
                                  [weak]() -> std::shared_ptr<VZARemoteConfig> {
                                      auto self = weak.lock();
                                      return self ? self->remoteConfig() : VZARemoteConfig::running();
                                  })
        .updateAudiences(audiences);
}

void VZAMeasurementAttribution::setSuspendedUploadTimestamp(double uptime) {
    // The pipeline takes precedence. The controller is used only when there is no pipeline.
    if (pipeline_)
        pipeline_->setSuspendedUploadTimestamp(uptime);
    else if (auto m = measurement_.lock())
        m->setSuspendedUploadTimestamp(uptime);
}

void VZAMeasurementAttribution::uploadDataOrRegisterAlarm() {
    // This does nothing when there is no pipeline.
    if (pipeline_) pipeline_->uploadDataOrRegisterAlarm();
}

// --- VZACampaignHost

void VZAMeasurementAttribution::scheduleOnWorkerQueue(const std::string& blockID,
                                                      std::function<void()> block) {
    // The no-argument block is wrapped to match the controller's scheduling signature. When the
    // controller is gone, the block is dropped without running.
    if (auto m = measurement_.lock())
        m->scheduleOnWorkerQueue(blockID, [block = std::move(block)](VZAMeasurement&) { block(); });
}

bool VZAMeasurementAttribution::iOS14OrAbove() {
    auto m = measurement_.lock();
    return m && m->identity() && m->identity()->iOS14OrAbove();
}

std::optional<std::string> VZAMeasurementAttribution::resettableDeviceID() {
    auto m = measurement_.lock();
    if (!m || !m->identity()) return std::nullopt;
    return m->identity()->resettableDeviceID();
}

VZAAppleConsentStatus VZAMeasurementAttribution::appleConsentStatus() {
    auto m = measurement_.lock();
    // Without a controller or an identity, a default-constructed status is returned.
    return m && m->identity() ? m->identity()->appleConsentStatus() : VZAAppleConsentStatus{};
}

bool VZAMeasurementAttribution::hasLimitedAdTracking() {
    auto m = measurement_.lock();
    return m && m->identity() && m->identity()->hasLimitedAdTracking();
}

bool VZAMeasurementAttribution::limitedAdTracking() {
    auto m = measurement_.lock();
    return m && m->identity() && m->identity()->limitedAdTracking();
}

std::string VZAMeasurementAttribution::bundleID() {
    return fnd::Bundle::main().bundleIdentifier();
}

void VZAMeasurementAttribution::setUserPropertyInDatabaseOnWorkerQueue(const std::string& name,
                                                                       const fnd::Value& value,
                                                                       const std::string& origin,
                                                                       double timestampSeconds) {
    auto m = measurement_.lock();
    if (!m) return;
    // A value that cannot be converted is dropped silently, and so is one for which no attribute
    // can be made.
    auto converted = VZAValue::valueFromObject(value);
    if (!converted) return;
    auto attribute = VZAUserAttribute::make(origin, name, *converted, timestampSeconds);
    if (attribute) m->setUserAttributeOnWorkerQueue(*attribute);
}

void VZAMeasurementAttribution::handleInternalEventOnWorkerQueue(const std::string& origin,
                                                                 const std::string& name,
                                                                 const fnd::Dictionary& parameters,
                                                                 double timestampSeconds) {
    auto m = measurement_.lock();
    if (!m) return;
    // The event is built from the given origin, name and timestamp, and is dropped if `make`
    // fails.
    auto event =
        VZAEvent::make(origin, false, name, timestampSeconds, 0, VZAParameters::fromDictionary(parameters));
    if (event) m->handleInternalEventOnWorkerQueue(std::move(*event));
}
