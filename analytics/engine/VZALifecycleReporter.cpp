/*
 * Reports the app's lifecycle from the measurement's worker queue: first open with its user
 * properties, session starts, app and OS updates, a stored campaign link, and the foreground and
 * background transitions. The worker-queue methods check they run on the background thread and
 * work through the owning measurement's database, persisted configuration and collaborators. First
 * open drives several of the others: it sets "_fi" and "_fot", logs "_f", starts a session, may
 * log "_e" and then replays any stored campaign link. The background path keeps one task ID in an
 * atomic and ends the previous task whenever a new ID is swapped in.
 */
#include "analytics/engine/VZALifecycleReporter.h"

#include <cmath>

#include "analytics/config/VZARemoteConfig.h"
#include "analytics/engine/VZAAttributionServices.h"
#include "analytics/engine/VZAEventIntake.h"
#include "analytics/engine/VZAEventWriter.h"
#include "analytics/engine/VZAFacadeCalls.h"
#include "analytics/engine/VZAMeasurement.h"
#include "analytics/engine/VZAMonitor.h"
#include "analytics/engine/VZAScheduler.h"
#include "analytics/engine/VZAUploadPlanner.h"
#include "analytics/identity/VZAEnvironmentInfo.h"
#include "analytics/identity/VZAIdentity.h"
#include "analytics/identity/VZAStoredDeepLink.h"
#include "analytics/model/VZADebugNames.h"
#include "analytics/model/VZAKeychainWrapper.h"
#include "analytics/model/VZAPersistedConfig.h"
#include "analytics/model/VZAUserDefaults.h"
#include "analytics/reporters/VZAScreenViewReporter.h"
#include "analytics/reporters/VZASessionReporter.h"
#include "analytics/store/VZADatabase.h"
#include "platform/foundation/Bundle.h"
#include "platform/store/AdNetwork.h"

namespace {

// The two engagement switches, with their experiment overrides.
bool VZALifecycleReporterEfficientEngagement() {
    return VZARemoteConfig::running()->efficientEngagementReportingEnabled();
}

bool VZALifecycleReporterRedundantEngagementRemoval() {
    return VZARemoteConfig::running()->redundantEngagementRemovalEnabled();
}

}  // namespace

// Truncates to the hour and adds one hour, so even an exact hour moves up. For example, 3,600,000
// gives 7,200,000, and 5,000,000 also gives 7,200,000.
int64_t VZALifecycleReporter::timestampMillisRoundedUpToNextHour(int64_t milliseconds) {
    constexpr int64_t hour = 3'600'000;
    return milliseconds / hour * hour + hour;
}

void VZALifecycleReporter::reportFirstOpenOnWorkerQueue() {
    VZAScheduler::checkOnBackgroundThreadWithMethodName("reportFirstOpenOnWorkerQueue");
    auto* database = measurement_.database();
    if (!database) return;
    auto& monitor = *VZAMonitor::shared();
    auto& store = database->userProperties();
    auto& persisted = *measurement_.persistedConfig();
    const double initTimestamp = measurement_.initTimestamp();

    fnd::Error error;
    // An existing "_fot" means first open was already recorded. A failed query logs 23019 and
    // returns without reporting anything, not even a session start.
    auto hasFirstOpen = store.containsUserAttributeWithName("_fot", &error);
    if (!hasFirstOpen) {
        monitor.logWithLevel(1, 23019, "Failed to query first open property. Error", error);
        return;
    }
    const std::string bundleID = fnd::Bundle::main().bundleIdentifier();
    const int64_t count =
        VZAEventWriter::firstOpenCount(VZAKeychainWrapper::keychainValueWithIdentifier("_pfo", bundleID));
    if (*hasFirstOpen) {
        // Once first open exists, keeps the keychain count at least "1"; stored text that reads
        // below 1 is replaced.
        if (count < 1) VZAKeychainWrapper::upsertKeychainValue("1", "_pfo", bundleID);
        VZAFacadeCalls::shared().setDeferredAnalyticsCollection(fnd::Value());
        reportSessionStartOnWorkerQueueWithTimestamp(initTimestamp, false);
        persisted.setLoadTimestampValue(fnd::Value());
        return;
    }

    const auto& versionCheck = measurement_.collaborators().isVersionSameAsOriginalVersion;
    const bool sameVersion = versionCheck ? versionCheck() : VZAMeasurement::isVersionSameAsOriginalVersion();
    // A keychain count of 1 or more sets "_fi" to 1 whatever the version check says. Otherwise
    // "_fi" follows the version check, and the collaborator's check takes precedence over the
    // static one.
    const int64_t fi = count >= 1 ? 1 : (sameVersion ? 1 : 0);
    const int64_t storedFirstOpenMs = persisted.firstOpenTimestampMilliseconds();
    // A stored first-open time in milliseconds is converted to seconds for the property's set
    // time. A stored value of 0 means none was stored, so the init timestamp is used instead.
    const double fiSetTime = storedFirstOpenMs != 0 ? double(storedFirstOpenMs) / 1000.0 : initTimestamp;
    if (auto property = VZAUserAttribute::make("auto", "_fi", VZAValue(fi), fiSetTime))
        measurement_.setUserAttributeOnWorkerQueue(*property);
    // Each property is read back after being set. A failed query or a missing property returns
    // before "_fot" or "_f" is written, so "_fot" stays absent and the next call takes the
    // first-open path again.
    auto hasFi = store.containsUserAttributeWithName("_fi", &error);
    if (!hasFi) {
        monitor.logWithLevel(
            1, 23161, "Failed to query first open after install property after setting it. Error", error);
        return;
    }
    if (!*hasFi) {
        monitor.logWithLevel(1, 23162, "Failed to set first open after install property");
        return;
    }
    // The property gets the rounded-up hour, while the unrounded milliseconds are kept for the
    // persisted first-open time and the campaign click time.
    const auto fotMs = static_cast<int64_t>(initTimestamp * 1000.0);
    if (auto property = VZAUserAttribute::make(
            "auto", "_fot", VZAValue(timestampMillisRoundedUpToNextHour(fotMs)), initTimestamp))
        measurement_.setUserAttributeOnWorkerQueue(*property);
    auto hasFot = store.containsUserAttributeWithName("_fot", &error);
    if (!hasFot) {
        monitor.logWithLevel(1, 23020, "Failed to query first open property after setting it. Error", error);
        return;
    }
    if (!*hasFot) {
        monitor.logWithLevel(1, 23021, "Failed to set first open property");
        return;
    }

    const VZAParameters screen = VZAScreenViewReporter::sharedInstance()->screenParameters();
    const bool efficient = VZALifecycleReporterEfficientEngagement();
    VZAParameters parameters;
    if (const auto& previous = measurement_.previousZAVAppID(); previous && !previous->empty())
        parameters.set("_pzav", VZAValue(*previous));
    // A count below 1 is sent as 0. "_uwa" is the complement of "_fi": it is 1 when "_fi" is 0,
    // and 0 when "_fi" is 1.
    parameters.set("_pfo", VZAValue(count < 1 ? int64_t(0) : count));
    parameters.set("_uwa", VZAValue(int64_t(1 - fi)));
    fnd::Value deferred = VZAFacadeCalls::shared().deferredAnalyticsCollection();
    // "_dac" is added only when the stored value is a number that reads true. The value is cleared
    // once "_f" has been handed on.
    if (deferred.isNumber() && deferred.boolValue()) parameters.set("_dac", VZAValue(int64_t(1)));
    if (efficient) parameters.set("_et", VZAValue(int64_t(1)));
    // The screen parameters read once above go on both "_f" and "_e".
    if (auto firstOpen = VZAEvent::make("auto", false, "_f", initTimestamp, 0, parameters)) {
        firstOpen->addScreenParameters(screen);
        measurement_.handleInternalEventOnWorkerQueue(std::move(*firstOpen));
    }
    VZAFacadeCalls::shared().setDeferredAnalyticsCollection(fnd::Value());
    persisted.setLoadTimestampValue(fnd::Value());
    reportSessionStartOnWorkerQueueWithTimestamp(initTimestamp, false);
    // "_e" is sent only while redundant engagement removal is off; with efficient reporting on, it
    // also carries "_fr".
    if (!VZALifecycleReporterRedundantEngagementRemoval()) {
        VZAParameters engagement;
        engagement.set("_et", VZAValue(int64_t(1)));
        if (efficient) engagement.set("_fr", VZAValue(int64_t(1)));
        if (auto event = VZAEvent::make("auto", false, "_e", initTimestamp, 0, engagement)) {
            event->addScreenParameters(screen);
            measurement_.handleInternalEventOnWorkerQueue(std::move(*event));
        }
    }
    // The first-open time is persisted only after the events. The campaign click time is set one
    // millisecond before first open.
    persisted.setFirstOpenTimestampMilliseconds(fotMs);
    reportStoredCampaignEventOnWorkerQueue(fotMs - 1);
    // Registration uses the collaborator's callback when one is set, and the platform call
    // otherwise; opting out logs 23217 instead.
    if (measurement_.shouldAllowAdNetworkRegistration()) {
        if (const auto& registerApp = measurement_.collaborators().registerAppForAdNetworkAttribution)
            registerApp();
        else
            store::AdNetwork::registerAppForAdNetworkAttribution();
    } else {
        monitor.logWithLevel(7, 23217, "Opted out of registration for ad network attribution");
    }
}

void VZALifecycleReporter::reportSessionStartOnWorkerQueueWithTimestamp(double timestamp,
                                                                        bool appInBackground) {
    VZAScheduler::checkOnBackgroundThreadWithMethodName(
        "reportSessionStartOnWorkerQueueWithTimestamp:appInBackground:");
    auto reporter = measurement_.sessionReporter();
    // Nothing happens when no session reporter exists or the current session has not expired.
    if (!reporter || !reporter->isSessionExpired()) return;
    // Runs before the session properties and the "_s" event are built, which read the reporter's
    // and the persisted state.
    reporter->updatePropertiesForNewSessionStart();
    if (auto sid = reporter->sessionIDPropertyWithTimestamp(timestamp))
        measurement_.setUserAttributeOnWorkerQueue(*sid);
    if (auto sno = reporter->sessionNumberProperty()) measurement_.setUserAttributeOnWorkerQueue(*sno);
    // The background flag reaches the event only when remote config enables that parameter.
    const bool inBackground =
        appInBackground && VZARemoteConfig::running()->appInBackgroundParameterEnabled();
    auto event =
        VZACreateSessionStartEvent(measurement_.persistedConfig()->sessionNumber(), inBackground, timestamp);
    if (event) measurement_.handleInternalEventOnWorkerQueue(std::move(*event));
}

void VZALifecycleReporter::reportAppUpdateOnWorkerQueue() {
    VZAScheduler::checkOnBackgroundThreadWithMethodName("reportAppUpdateOnWorkerQueue");
    auto& identity = measurement_.identity();
    if (!identity) return;
    // Returns early without an identity; a missing app version compares as the empty string.
    const std::string current = identity->appVersion().value_or("");
    auto& persisted = *measurement_.persistedConfig();
    const fnd::Value stored = persisted.appVersion();
    const std::string previous = stored.isString() ? stored.string() : "";
    // A stored string equal to the current version returns early. Otherwise the current version is
    // stored, and "_au" with "_pv" is logged only when a non-empty version was stored before. The
    // first run therefore stores a version without logging anything.
    if (stored.isString() && previous == current) return;
    persisted.setAppVersion(current);
    if (!previous.empty()) {
        VZAParameters parameters;
        parameters.set("_pv", VZAValue(previous));
        VZAFacadeCalls::shared().logInternalEvent("auto", "_au", parameters);
    }
}

void VZALifecycleReporter::reportOSUpdateOnWorkerQueue() {
    VZAScheduler::checkOnBackgroundThreadWithMethodName("reportOSUpdateOnWorkerQueue");
    const std::string current = VZAEnvironmentInfo::sharedInstance().deviceOSVersion();
    auto& persisted = *measurement_.persistedConfig();
    const fnd::Value stored = persisted.osVersion();
    const std::string previous = stored.isString() ? stored.string() : "";
    // Same rule as for app updates: the first stored OS version logs nothing. Only a change from a
    // non-empty stored version logs "_ou" with "_po".
    if (stored.isString() && previous == current) return;
    persisted.setOSVersion(current);
    if (!previous.empty()) {
        VZAParameters parameters;
        parameters.set("_po", VZAValue(previous));
        VZAFacadeCalls::shared().logInternalEvent("auto", "_ou", parameters);
    }
}

void VZALifecycleReporter::reportStoredCampaignEventOnWorkerQueue(std::optional<int64_t> clickTimestampInMs) {
    VZAScheduler::checkOnBackgroundThreadWithMethodName(
        "reportStoredCampaignEventWithClickTimestampInMillisOnWorkerQueue:");
    auto& defaults = VZAUserDefaults::standardUserDefaults();
    const fnd::Value link = defaults.objectForKey(kVZAStoredDeepLinkKey);
    // Returns when no non-empty link string is stored.
    if (!link.isString() || link.string().empty()) return;
    const double storedSeconds = defaults.doubleForKey(kVZAStoredDeepLinkTimestampKey);
    const double ttl = VZARemoteConfig::running()->attributionCacheTTLInterval();
    VZAParameters parameters;
    std::string text = link.string();
    // Age is measured in either direction, so a stored time further in the future than the TTL
    // also counts as expired. An expired link is replaced by "(not set)" for the text and both UTM
    // fields, with "_cc" set to 1.
    if (std::fabs(VZADatabase::now() - storedSeconds) > ttl) {
        parameters.set("utm_source", VZAValue("(not set)"));
        parameters.set("utm_medium", VZAValue("(not set)"));
        parameters.set("_cc", VZAValue(int64_t(1)));
        text = "(not set)";
    } else {
        // For a link within the TTL, "_cc" is computed by VZAPreviousHourMilliseconds from the
        // stored time in milliseconds.
        parameters.set("_cc",
                       VZAValue(VZAPreviousHourMilliseconds(static_cast<int64_t>(storedSeconds * 1000.0))));
    }
    // The link is cleared before it is handed on. It is also cleared when no attribution services
    // collaborator is set, so it is then dropped unreported.
    VZAClearStoredDeepLink(defaults);
    if (const auto& attribution = measurement_.collaborators().attributionServices)
        attribution->handleOpenURLOnWorkerQueue(text, clickTimestampInMs, storedSeconds, parameters);
}

void VZALifecycleReporter::backfillSessionNumber() {
    auto& persisted = *measurement_.persistedConfig();
    // Backfills only a zero session number, taking the lifetime count of the "_s" aggregates. When
    // no aggregates come back and the error domain is empty, nothing is logged.
    if (persisted.sessionNumber() != 0 || !measurement_.database()) return;
    fnd::Error error;
    auto aggregates = measurement_.database()->eventCounters().eventAggregatesWithName("_s", &error);
    if (aggregates)
        persisted.setSessionNumber(aggregates->lifetimeCount());
    else if (!error.domain().empty())
        VZAMonitor::shared()->logWithLevel(1, 23063, "Unable to query event aggregates. Name, error",
                                           VZADebugEventName("_s"), error);
}

void VZALifecycleReporter::setSessionTimeoutInterval(double seconds) {
    // The interval is applied on the worker queue, through the session reporter.
    measurement_.scheduleOnWorkerQueue("VZAMeasurement:1388", [seconds](VZAMeasurement& m) {
        if (auto reporter = m.sessionReporter()) reporter->setTimeoutSessionInterval(seconds);
    });
}

void VZALifecycleReporter::handleAppDidBecomeActiveEvent() {
    // Runs only when blacklistInternal is on. The fetch happens only when the last remote-config
    // update is 604,800 seconds (seven days) or more away, in either direction; a missing update
    // time counts as 0.
    if (!VZARemoteConfig::running()->blacklistInternal()) return;
    measurement_.scheduleOnWorkerQueue("VZAMeasurement:3201", [](VZAMeasurement& m) {
        auto* database = m.database();
        if (!database) return;
        const double last =
            database->measurementConfig().lastRemoteConfigUpdateTimestamp(nullptr).value_or(0);
        if (std::fabs(VZADatabase::now() - last) < 604800) return;
        auto& planner = m.collaborators().uploadPlanner;
        // A network that is not ready for requests skips the fetch and logs 23143; with no
        // planner, the fetch goes ahead.
        if (planner && !planner->isNetworkReadyForRequest()) {
            VZAMonitor::shared()->logWithLevel(8, 23143,
                                               "Network operation is pending. Ignoring request to fetch "
                                               "configuration");
            return;
        }
        if (const auto& attribution = m.collaborators().attributionServices) attribution->fetchRemoteConfig();
    });
}

void VZALifecycleReporter::handleAppWillResignActiveEvent() {
    auto& monitor = *VZAMonitor::shared();
    // The persisted config is written to disk before the background task begins.
    measurement_.persistedConfig()->synchronizeToDisk();
    monitor.logWithLevel(8, 23144, "App will resign active state. Scheduling data upload");
    std::weak_ptr<VZAMeasurement> weak = measurement_.weak_from_this();
    const auto task =
        dispatch::BackgroundTasks::shared().begin("VZAAnalyticsMeasurementBackgroundTask", [weak] {
            if (auto strong = weak.lock()) strong->terminateBackgroundTask();
        });
    // Swapping in the new ID ends any task still held from an earlier resign.
    swapBackgroundTaskWithNewTaskID(task);
    monitor.logWithLevel(8, 23145, "Background task started. Task ID", int64_t(task));
    // Through the facade's call queue, so the upload follows the calls queued before it.
    VZAFacadeCalls::shared().queueOperationWithBlock([weak] {
        // If the measurement is gone when the block runs, no upload is scheduled. With the base
        // calls, the block is dropped and never runs.
        if (auto strong = weak.lock())
            strong->scheduleOnWorkerQueue("VZAMeasurement:3238", [](VZAMeasurement& m) { m.uploadData(); });
    });
}

void VZALifecycleReporter::handleAppWillEnterForegroundNotification() {
    terminateBackgroundTask();
}

void VZALifecycleReporter::terminateBackgroundTask() {
    measurement_.persistedConfig()->synchronizeToDisk();
    // Swapping in kInvalid ends the current task, if there is one, after the config has been
    // written to disk.
    swapBackgroundTaskWithNewTaskID(dispatch::BackgroundTasks::kInvalid);
}

void VZALifecycleReporter::swapBackgroundTaskWithNewTaskID(dispatch::BackgroundTasks::Id taskID) {
    // The exchange hands each ID to exactly one caller, so a task is ended only once, even when
    // expiry and foregrounding race. An old value of kInvalid means there is nothing to end.
    const auto old = backgroundUpdateTask_.exchange(taskID);
    if (old == dispatch::BackgroundTasks::kInvalid) return;
    VZAMonitor::shared()->logWithLevel(7, 23142, "Cancelling background upload task. Task ID ", int64_t(old));
    dispatch::BackgroundTasks::shared().end(old);
}
