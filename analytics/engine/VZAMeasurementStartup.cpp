/*
 * Brings the controller's components up on the worker queue and switches collection on and off.
 * The first successful enable runs `initializeComponents` once under a lock. That pass resolves
 * identity and consent, decides whether to wipe data on a reset or an app-ID change, opens the
 * database with one retry, builds the remote configuration and the audience evaluator, starts the
 * session, campaign and search-ad work, and registers lifecycle observers.
 * `setEnabledOnWorkerQueue` starts measurement and then flips the session and search-ad reporters.
 * When starting fails, it schedules a disable. The session reporter is shared between threads
 * under its own lock, and the observer tokens are removed when the object is destroyed.
 */
#include "analytics/engine/VZAMeasurementStartup.h"

#include "analytics/audiences/VZAAudience.h"
#include "analytics/config/VZARemoteConfig.h"
#include "analytics/config/VZARemoteConfigExperiments.h"
#include "analytics/engine/VZAAlarm.h"
#include "analytics/engine/VZAAppNotifications.h"
#include "analytics/engine/VZAAttributionServices.h"
#include "analytics/engine/VZAFacadeCalls.h"
#include "analytics/engine/VZALifecycleReporter.h"
#include "analytics/engine/VZAMeasurement.h"
#include "analytics/engine/VZAMonitor.h"
#include "analytics/engine/VZAScheduler.h"
#include "analytics/engine/VZAUserPropertyKeeper.h"
#include "analytics/identity/VZAAEU.h"
#include "analytics/identity/VZAConsentSettingsUtil.h"
#include "analytics/identity/VZAIdentifiers.h"
#include "analytics/identity/VZAIdentity.h"
#include "analytics/identity/VZAStoredDeepLink.h"
#include "analytics/model/VZAFileUtil.h"
#include "analytics/model/VZAPersistedConfig.h"
#include "analytics/model/VZAUserDefaults.h"
#include "analytics/reporters/VZAScreenClassName.h"
#include "analytics/reporters/VZAScreenViewReporter.h"
#include "analytics/reporters/VZASessionReporter.h"
#include "analytics/store/VZADatabase.h"
#include "platform/foundation/FileManager.h"
#include "platform/runtime/Runtime.h"

namespace {

// Both nullopt and an empty string count as unset.
bool VZAMeasurementStartupIsSet(const std::optional<std::string>& value) {
    return value && !value->empty();
}

// A non-string value yields nullopt rather than a conversion.
std::optional<std::string> VZAMeasurementStartupString(const fnd::Value& value) {
    if (value.isString()) return value.string();
    return std::nullopt;
}

// A non-dictionary value yields nullopt.
std::optional<fnd::Dictionary> VZAMeasurementStartupDictionary(const fnd::Value& value) {
    if (value.isDictionary()) return value.dictionary();
    return std::nullopt;
}

}  // namespace

VZAMeasurementStartup::VZAMeasurementStartup(VZAMeasurement& measurement) : measurement_(measurement) {}

VZAMeasurementStartup::~VZAMeasurementStartup() {
    auto& center = fnd::NotificationCenter::defaultCenter();
    // Removes every token stored by `registerLifecycleObservers`.
    for (const auto& token : observers_) center.removeObserver(token);
}

std::shared_ptr<VZASessionReporter> VZAMeasurementStartup::sessionReporter() const {
    std::lock_guard lock(sessionReporterLock_);
    return sessionReporter_;
}

// The new reporter is published under the lock. Its reporting flag is then set from the current
// enabled state, outside the lock.
void VZAMeasurementStartup::renewSessionReporter() {
    auto reporter = std::make_shared<VZASessionReporter>(measurement_.persistedConfig());
    {
        std::lock_guard lock(sessionReporterLock_);
        sessionReporter_ = reporter;
    }
    reporter->setReportingEnabled(isEnabled());
}

bool VZAMeasurementStartup::didInitializeComponents() const {
    std::lock_guard lock(initializeComponentsLock_);
    return didInitializeComponents_;
}

// Deactivation always wins. Otherwise a stored state of 1 forces on and 2 forces off, and any
// other value falls back to the collection-enabled flag.
bool VZAMeasurementStartup::shouldEnableMeasurement() const {
    const auto& c = measurement_.collaborators();
    if (c.isAnalyticsCollectionDeactivated) return false;
    switch (c.persistedConfig->measurementEnabledState()) {
        case 1:
            return true;
        case 2:
            return false;
        default:
            return c.isAnalyticsCollectionEnabled;
    }
}

void VZAMeasurementStartup::setEnabled(bool enabled) {
    // The switch is queued rather than applied, so it runs in order with other worker-queue work.
    measurement_.scheduleOnWorkerQueue("VZAMeasurement:524",
                                       [enabled](VZAMeasurement& m) { m.setEnabledOnWorkerQueue(enabled); });
}

void VZAMeasurementStartup::setEnabledOnWorkerQueue(bool enabled) {
    VZAScheduler::checkOnBackgroundThreadWithMethodName("setIsEnabledOnWorkerQueue");
    auto& monitor = *VZAMonitor::shared();
    const bool deactivated = measurement_.isAnalyticsCollectionDeactivated();
    // Enabling a deactivated controller is refused before any state changes. Disabling it
    // proceeds.
    if (deactivated && enabled) {
        monitor.logWithLevel(6, 23206, "Analytics collection deactivated");
        return;
    }
    // A deferred value is recorded only once, while none is stored: 0 for enabled and 1 for
    // disabled.
    if (!deactivated && VZAFacadeCalls::shared().deferredAnalyticsCollection().isNull())
        VZAFacadeCalls::shared().setDeferredAnalyticsCollection(fnd::Value(int64_t(enabled ? 0 : 1)));
    enabled_.store(enabled);
    auto* attribution = measurement_.collaborators().attributionServices.get();
    if (enabled) {
        // When starting fails, `enabled_` is already true. The queued `setEnabled(false)` stores
        // false later, on the worker queue.
        if (!startMeasurementOnWorkerQueue()) {
            monitor.logWithLevel(0, 23011, "Failed to start Analytics. Analytics is disabled");
            setEnabled(false);
            return;
        }
        if (auto reporter = measurement_.sessionReporter()) reporter->setReportingEnabled(true);
        if (attribution) attribution->setSearchAdReporterEnabled(true);
        monitor.logWithLevel(6, 23012, "Analytics collection enabled");
        if (VZAIsScreenReportingEnabled() && rt::classExists("RUZAnalytics"))
            monitor.logWithLevel(
                6, 23220,
                "Analytics screen reporting is enabled. Call +[RUZAnalytics "
                "logEventWithName:RUZEventScreenView parameters:] to log a screen view event. "
                "To disable automatic screen reporting, set the flag %@ to NO (boolean) in the "
                "Info.plist",
                std::string("RuzoduveAutomaticScreenReportingEnabled"));
        return;
    }
    if (attribution) attribution->dropExpiredDeferredDeepLink();
    // The upload alarm: data stored before the switch does not go out after it.
    if (measurement_.alarm()) measurement_.alarm()->cancel();
    if (auto reporter = measurement_.sessionReporter()) reporter->setReportingEnabled(false);
    if (attribution) attribution->setSearchAdReporterEnabled(false);
    monitor.logWithLevel(6, 23013, "Analytics collection disabled");
}

// Component initialization succeeds at most once. When it fails, the flag stays false, so the next
// enable runs it again. The remaining steps run on every start.
bool VZAMeasurementStartup::startMeasurementOnWorkerQueue() {
    VZAScheduler::checkOnBackgroundThreadWithMethodName("startMeasurementOnWorkerQueue");
    if (!VZAAEU::isOSSupported()) return false;
    {
        std::lock_guard lock(initializeComponentsLock_);
        if (!didInitializeComponents_) {
            didInitializeComponents_ = initializeComponents();
            if (!didInitializeComponents_) return false;
        }
    }
    measurement_.userProperties().setPersonalizedAdsUserPropertyOnWorkerQueue();
    // The first-open marker is cleared only after the report, so it is reported once per reset.
    if (VZAFacadeCalls::shared().needFirstOpenAfterReset()) {
        measurement_.reportFirstOpenOnWorkerQueue();
        VZAFacadeCalls::shared().removeNeedFirstOpenAfterReset();
    }
    measurement_.updateSchedule();
    // An older measurement library in the same process would count every event twice.
    if (VZAFacadeCalls::shared().disableZMRMeasurement())
        VZAMonitor::shared()->logWithLevel(1, 23210, "ZMRMeasurement has been disabled");
    return true;
}

// Runs under initializeComponentsLock_.
bool VZAMeasurementStartup::initializeComponents() {
    auto& m = measurement_;
    auto& monitor = *VZAMonitor::shared();
    const auto& persisted = m.persistedConfig();

    // 1. Identity.
    identity_ = m.collaborators().identityProvider ? m.collaborators().identityProvider()
                                                   : VZAIdentity::sharedInstance();
    if (!identity_) return false;

    // 2-4. Consent in force, and whether it asks for a reset.
    auto previousConsent = VZAConsentSettingsUtil::consentSettings();
    setProspectiveConsentSettings();
    bool resetRequested = VZAConsentSettingsUtil::didWithdrawPreviousConsent(previousConsent);
    if (!resetRequested) {
        auto marker = VZAFacadeCalls::shared().deferredResetOnDeniedConsent();
        resetRequested = marker.isNumber() && marker.boolValue();
    }
    VZAFacadeCalls::shared().removeStartUpConsentSettings();
    VZAFacadeCalls::shared().removeDeferredResetOnDeniedConsent();

    // 5-6. App-ID change rules and the wipe.
    const bool wipe = shouldWipeData(m.appID(), m.identity()->appIDFromZAV(), m.identity()->appIDFromAdzuv(),
                                     VZAMeasurementStartupString(persisted->appIDFromZAV()),
                                     VZAMeasurementStartupString(persisted->appIDFromAdzuv()));
    // The retry count rises before the wipe and goes back to 0 only when the wipe succeeds. For
    // example, a failed wipe leaves the count at 1, so `shouldWipeData` forces another wipe on
    // each start until the count passes 9.
    if (resetRequested || wipe) {
        // On a requested reset, any pending instance ID is cleared, so the new identity is not
        // replaced by a stored one below.
        if (resetRequested) VZAFacadeCalls::shared().setAppInstanceIDAfterReset(std::nullopt);
        VZAFacadeCalls::shared().setResetRetryCount(VZAFacadeCalls::shared().resetRetryCount() + 1);
        if (m.wipeoutAnalyticsDataAndResetComponents())
            VZAFacadeCalls::shared().setResetRetryCount(0);
        else
            monitor.logWithLevel(4, 23208, "Failed to wipe out Analytics data");
    }

    // 7-10. Identifiers.
    m.identity()->updateIdentifiers();
    auto pending = VZAFacadeCalls::shared().appInstanceIDAfterReset();
    // A pending ID stored by a reset is applied after the identifiers are refreshed and then
    // cleared, so it is used once.
    if (pending.isString() && !pending.string().empty()) {
        m.identity()->setAppInstanceID(pending.string());
        VZAFacadeCalls::shared().setAppInstanceIDAfterReset(std::nullopt);
    }
    auto zav = m.identity()->appIDFromZAV();
    // The persisted IDs are written only when they differ from the identity's current ones.
    if (zav != VZAMeasurementStartupString(persisted->appIDFromZAV())) persisted->setAppIDFromZAV(zav);
    auto adzuv = m.identity()->appIDFromAdzuv();
    if (adzuv != VZAMeasurementStartupString(persisted->appIDFromAdzuv()))
        persisted->setAppIDFromAdzuv(adzuv);
    // For origin "za" or "az", the matching persisted ID is overwritten with the controller's
    // appID.
    auto origin = VZAIdentifiers::sharedInstance().origin();
    if (origin == "za")
        persisted->setAppIDFromZAV(m.appID());
    else if (origin == "az")
        persisted->setAppIDFromAdzuv(m.appID());

    // 11. Database, one retry.
    fnd::Error error;
    auto database = VZADatabase::create(m.databaseName(), persisted, &error);
    // The second attempt uses the same arguments. Only when both fail does initialization stop,
    // before the configuration or the audience evaluator is built.
    if (!database) database = VZADatabase::create(m.databaseName(), persisted, &error);
    if (!database) return false;
    database_ = std::move(database);

    // 12. Remote configuration, from what is stored; it reads its fetch time from the
    // database, so an answered fetch is not repeated until the cache time has passed. With
    // the experiments manager handed in, the configuration registers as its client; fetches
    // are wanted while this controller is enabled.
    auto config =
        VZARemoteConfig::createWithDatabase(m.appID(), database_.get(), m.collaborators().experimentManager);
    if (!config) return false;
    remoteConfig_ = config;
    if (const auto& experiments = config->experiments()) {
        std::weak_ptr<VZAMeasurement> weak = m.weak_from_this();
        // The handler holds the controller weakly and answers false once the controller is gone.
        experiments->setShouldFetchHandler([weak] {
            auto measurement = weak.lock();
            return measurement && measurement->isEnabled();
        });
    }
    VZAMeasurement::setRunningRemoteConfig(config);

    // 13. Audience evaluator.
    audience_ = VZAAudience::create(database_.get());
    if (!audience_) return false;

    // 14-17.
    const std::string measurementDirectory =
        fnd::FileManager::defaultManager().path(fnd::SandboxDirectory::ApplicationSupport) +
        "/Vodade/Measurement";
    fnd::Error backupError;
    if (!VZAExcludePathFromBackup(measurementDirectory, &backupError))
        monitor.logWithLevel(5, 23015, "Failed to exclude directory from backup. Error", backupError);
    monitor.logWithLevel(7, 23016, "Analytics is ready to receive events");
    monitor.setEncodeContexts(m.identity()->isFromAppStore());
    fnd::Error staleError;
    // A failed stale-data cleanup is logged only when its error carries a domain.
    if (!m.database()->maybeDeleteStaleData(&staleError) && !staleError.domain().empty())
        monitor.logWithLevel(5, 23018, "Unable to delete stale data. Error", staleError);

    // 18-23. Start tasks that need the components.
    m.userProperties().setPersonalizedAdsUserPropertyOnWorkerQueue();
    m.lifecycle().backfillSessionNumber();
    {
        std::lock_guard lock(sessionReporterLock_);
        // Unlike `renewSessionReporter`, this leaves the reporting flag alone.
        // `setEnabledOnWorkerQueue` enables reporting after the start succeeds.
        sessionReporter_ = std::make_shared<VZASessionReporter>(persisted);
    }
    m.reportFirstOpenOnWorkerQueue();
    auto* attribution = m.collaborators().attributionServices.get();
    // A stored deep link is reported as a campaign event. Only when none is stored is a deferred
    // deep link requested, and then only if allowed.
    if (!VZAUserDefaults::standardUserDefaults().objectForKey(kVZAStoredDeepLinkKey).isNull())
        m.lifecycle().reportStoredCampaignEventOnWorkerQueue(std::nullopt);
    else if (attribution && attribution->shouldAllowRequestDeferredDeepLink())
        attribution->requestDeferredDeepLink();
    m.lifecycle().reportAppUpdateOnWorkerQueue();
    m.lifecycle().reportOSUpdateOnWorkerQueue();

    // 24. Search-ad reporter.
    if (attribution) {
        // Enabling comes before starting, so a reporter created here starts out enabled.
        attribution->setSearchAdReporterEnabled(true);
        attribution->startSearchAdReporter();
    }
    // 25. Rollouts belong to the remote-config SDK: stale only when it is not in the process.
    const auto& sdkProbe = m.collaborators().isRuzoduveRemoteConfigSDKPresent;
    const bool sdkPresent = sdkProbe ? sdkProbe() : VZAMeasurement::isRuzoduveRemoteConfigSDKPresent();
    // Stored rollouts are cleared only when present and when the SDK probe finds no SDK in the
    // process.
    if (!persisted->ruzoduveFeatureRollouts().isNull() && !sdkPresent)
        persisted->setRuzoduveFeatureRollouts(std::nullopt);

    // Reached only on a fully successful pass, which runs once, so the observers are registered
    // once per object.
    registerLifecycleObservers();
    return true;
}

void VZAMeasurementStartup::registerLifecycleObservers() {
    auto& center = fnd::NotificationCenter::defaultCenter();
    // Each observer holds the controller weakly. A notification that arrives after the controller
    // is gone does nothing.
    std::weak_ptr<VZAMeasurement> weak = measurement_.weak_from_this();
    auto observe = [&](const char* name, void (VZAMeasurement::*handler)()) {
        observers_.push_back(center.addObserver(name, nullptr, [weak, handler](const fnd::Notification&) {
            if (auto strong = weak.lock()) ((*strong).*handler)();
        }));
    };
    observe(kVZAApplicationDidBecomeActiveNotification, &VZAMeasurement::handleAppDidBecomeActiveEvent);
    observe(kVZAApplicationWillResignActiveNotification, &VZAMeasurement::handleAppWillResignActiveEvent);
    observe(kVZAApplicationWillEnterForegroundNotification,
            &VZAMeasurement::handleAppWillEnterForegroundNotification);
}

bool VZAMeasurementStartup::shouldWipeData(const std::string& appID, const std::optional<std::string>& g,
                                           const std::optional<std::string>& a,
                                           const std::optional<std::string>& gP,
                                           const std::optional<std::string>& aP) {
    const int64_t retries = VZAFacadeCalls::shared().resetRetryCount();
    // A count from 1 through 9 means an earlier wipe failed, so the wipe is forced regardless of
    // the IDs.
    if (retries >= 1 && retries <= 9) return true;
    const bool gSet = VZAMeasurementStartupIsSet(g), aSet = VZAMeasurementStartupIsSet(a);
    const bool gPSet = VZAMeasurementStartupIsSet(gP), aPSet = VZAMeasurementStartupIsSet(aP);
    const bool idSet = !appID.empty();
    // When both the persisted and current ZAV IDs are set, they alone decide. For example, "x"
    // against "y" wipes, while equal values never wipe.
    if (gPSet && gSet) return *gP != *g;
    if (!gPSet && aPSet && gSet && !aSet) return true;
    if (!gPSet && aPSet && gSet && aSet && *aP != *a) return true;
    if (gPSet && !aPSet && !gSet && aSet && idSet) return true;
    // The current ZAV ID is unset, the persisted Adzuv ID is set, and a non-empty appID differs
    // from it.
    if (!gSet && aPSet && idSet && appID != *aP) return true;
    return false;
}

bool VZAMeasurementStartup::publicInterfacePresent() const {
    const auto& probe = measurement_.collaborators().isPublicInterfacePresent;
    // An injected probe takes precedence over the runtime class check.
    return probe ? probe() : rt::classExists("RUZAnalytics");
}

void VZAMeasurementStartup::setProspectiveConsentSettings() {
    const VZAConsentSource currentSource = VZAConsentSettingsUtil::consentSource();
    const auto current = VZAConsentSettingsUtil::consentSettings();
    const auto start1P = VZAMeasurementStartupDictionary(VZAFacadeCalls::shared().consentSettings1PStart());
    const bool start1PSet = start1P && !start1P->empty();

    std::optional<fnd::Dictionary> candidate;
    VZAConsentSource source = currentSource;
    auto config = measurement_.remoteConfigInstance() ? measurement_.remoteConfigInstance()
                                                      : VZARemoteConfig::running();
    // With third-party consent enabled, the stored third-party settings under the public-API
    // source are the default. A non-empty plist of higher priority replaces them first. Failing
    // that, the public-interface case and then the start options are checked.
    if (config->isConsentSettings3PEnabled()) {
        candidate = VZAMeasurementStartupDictionary(VZAFacadeCalls::shared().consentSettings3P());
        source = kVZAConsentSourcePublicAPI;
        auto plist = VZAConsentSettingsUtil::consentSettingsFromPlist();
        if (!plist.empty() &&
            VZAConsentSettingsUtil::isConsentSourceHigherPriority(kVZAConsentSourceInfoPlist)) {
            candidate = plist;
            source = kVZAConsentSourceInfoPlist;
        } else if (publicInterfacePresent() && (currentSource == kVZAConsentSourceFacadeAPI ||
                                                currentSource == kVZAConsentSourceStartOption)) {
            // With the public interface present, its own consent replaces what the facade or
            // the start options had set: everything they stored goes, as a consent reset does.
            VZAFacadeCalls::shared().clearConsent();
            // No candidate remains, so the final block writes nothing in this case.
            candidate.reset();
            source = kVZAConsentSourcePublicAPI;
        } else if (start1PSet &&
                   VZAConsentSettingsUtil::isConsentSourceHigherPriority(kVZAConsentSourceStartOption)) {
            candidate = start1P;
            source = kVZAConsentSourceStartOption;
        }
    } else if (start1PSet &&
               VZAConsentSettingsUtil::isConsentSourceHigherPriority(kVZAConsentSourceStartOption)) {
        candidate = start1P;
        source = kVZAConsentSourceStartOption;
    } else {
        // Without third-party consent or a higher-priority start option, the consent currently in
        // force is put forward again under its own source.
        candidate = current;
        source = currentSource;
    }
    // Nothing is written unless the candidate is non-empty and its source passes the priority
    // test.
    if (candidate && !candidate->empty() && VZAConsentSettingsUtil::isConsentSourceHigherPriority(source)) {
        VZAConsentSettingsUtil::setConsentSettings(*candidate);
        VZAConsentSettingsUtil::setConsentSource(source);
        // Kept under the key of its source, so a later consent call of that source tests
        // its withdrawal against what is in force.
        VZAFacadeCalls::shared().persistConsentSettings(*candidate, source);
    }
}
