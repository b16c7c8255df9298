/*
 * Starts the analytics facade once per process and limits the calls the app makes before that
 * start. startWithAppID runs its OS and environment checks on every call, then passes a
 * mutex-guarded once flag. After that it records app IDs and start options, dispatches the
 * controller's initialization to the facade's serial queue and starts the payment observer. Last,
 * it marks the start and unsuspends the facade's operation queue so held calls run. admitHeldCall
 * lets calls through freely after the start and up to kMaxHeldCalls before it, and resetForTesting
 * drops held operations and clears the shared state, leaving the queue suspended as at process
 * start.
 */
#include "analytics/api/VZAAnalyticsStartup.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "analytics/api/VZAAnalytics.h"
#include "analytics/engine/VZAMeasurement.h"
#include "analytics/engine/VZAMonitor.h"
#include "analytics/identity/VZAAEU.h"
#include "analytics/identity/VZAConsentSettingsUtil.h"
#include "analytics/identity/VZAIdentifiers.h"
#include "analytics/identity/VZAIdentity.h"
#include "analytics/model/VZAInfoPlistFileUtil.h"
#include "analytics/purchases/VZAPaymentQueueObserver.h"
#include "analytics/reporters/VZAInAppPurchaseTransactionReporter.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/runtime/Runtime.h"
#include "ruzoduve/utilities/VDUAppDelegateSwizzler.h"
#include "ruzoduve/utilities/VDULogger.h"

namespace {

// Shared by every startup entry point: onceDone is read and set under the mutex, while started,
// held and warnedOverCap are atomics read without the lock by admitHeldCall and hasStarted.
struct VZAAnalyticsStartupState {
    std::mutex mutex;
    bool onceDone = false;
    std::atomic<bool> started{false};
    std::atomic<size_t> held{0};
    std::atomic<bool> warnedOverCap{false};
};

VZAAnalyticsStartupState& VZAAnalyticsStartupShared() {
    static auto* state = new VZAAnalyticsStartupState();
    return *state;
}

// A missing key or a non-number value yields the fallback; a number is read as a bool, so 0 gives
// false and 1 gives true, while the string "true" gives the fallback.
bool VZAAnalyticsStartupBool(const fnd::Dictionary& options, const char* key, bool fallback) {
    const fnd::Value* value = options.find(key);
    if (!value || !value->isNumber()) return fallback;
    return value->boolValue();
}

// What the payment queue's observer reaches: the facade's operation queue and collection
// flag, the shared controller's purchase filter, and a purchase reporter whose events are
// the facade's internal events.
VZAPaymentQueueObserver::Hooks VZAAnalyticsStartupPaymentHooks() {
    VZAPaymentQueueObserver::Hooks hooks;
    hooks.enqueue = [](std::function<void()> block) {
        VZAAnalytics::queueOperationWithBlock(std::move(block));
    };
    hooks.collectionEnabled = [] { return VZAAnalytics::analyticsEnabled(); };
    // Forwards the transactions and callback only when a shared controller exists.
    hooks.filter = [](std::vector<VZAPurchaseTransaction> transactions,
                      VZAPaymentQueueObserver::FilterCallback callback) {
        if (auto measurement = VZAMeasurement::sharedInstance())
            measurement->filterPurchaseTransactions(std::move(transactions), std::move(callback));
    };
    VZAInAppPurchaseTransactionReporter::Environment environment;
    // Purchase events go through logInternalEventWithOrigin with the origin the reporter passes,
    // so they take the facade's internal-event path.
    environment.logEvent = [](std::string origin, std::string name, VZAParameters parameters) {
        VZAAnalytics::logInternalEventWithOrigin(std::move(origin), std::move(name), std::move(parameters));
    };
    hooks.reporter = VZAInAppPurchaseTransactionReporter::create(std::move(environment));
    return hooks;
}

}  // namespace

bool VZAAnalyticsStartup::hasStarted() {
    return VZAAnalyticsStartupShared().started.load();
}

bool VZAAnalyticsStartup::admitHeldCall() {
    auto& state = VZAAnalyticsStartupShared();
    if (state.started.load()) return true;
    // fetch_add returns the count before this call, so the check and the reservation are one
    // atomic step: with a limit of N, the call that finds N-1 is admitted and raises held to N,
    // the next finds N and is refused, and two racing callers cannot both take the last slot.
    if (state.held.fetch_add(1) < kMaxHeldCalls) return true;
    // Gives back the slot taken just above, so refused calls do not leave the counter above the
    // limit.
    state.held.fetch_sub(1);
    // exchange lets only the first refused call log 25044; later refusals stay silent until
    // resetForTesting clears the flag.
    if (!state.warnedOverCap.exchange(true))
        VZAMonitor::shared()->logWithLevel(
            2, 25044,
            "Analytics has not started; calls over the limit held before start-up are dropped. Limit",
            int64_t(kMaxHeldCalls));
    return false;
}

void VZAAnalyticsStartup::resetForTesting() {
    // Calls held by an earlier test (one that never started the facade) are dropped, so the
    // next test starts with an empty queue as a new process does: cancelled, they finish
    // without running once the queue lets them go.
    auto& queue = VZAAnalytics::operationQueue();
    queue.setSuspended(true);
    queue.cancelAllOperations();
    queue.setSuspended(false);
    queue.waitUntilAllOperationsAreFinished();
    auto& state = VZAAnalyticsStartupShared();
    std::lock_guard lock(state.mutex);
    state.onceDone = false;
    state.started = false;
    state.held = 0;
    state.warnedOverCap = false;
    // Suspended again after the reset so calls made before the next start wait, as in a new
    // process, until startWithAppID unsuspends the queue.
    queue.setSuspended(true);
    VZAIdentifiers::sharedInstance().resetForTesting();
    VZAMonitor::shared()->setLogTag(VZAMonitor::kDefaultLogTag);
    VZAAnalytics::setAnalyticsCollectionDeactivated(false);
}

void VZAAnalyticsStartup::maybeEnableTgzManager() {
    // An absent class returns silently; a class without initializeSharedInstance logs 25016 and
    // nothing is called.
    if (!rt::classExists("TGZManager")) return;
    auto* cls = rt::classNamed("TGZManager");
    auto imp = cls ? rt::classMethodImplementation(cls, "initializeSharedInstance") : nullptr;
    auto* fn = imp ? imp->function<void()>() : nullptr;
    if (!fn) {
        VZAMonitor::shared()->logWithLevel(2, 25016,
                                           "TGZManager class doesn't define initializeSharedInstance");
        return;
    }
    (*fn)();
}

bool VZABackwardCompatibilityUtil::disableZMRMeasurement() {
    // Returns false when the class, its sharedInstance method, the setIsEnabled: selector or the
    // instance is missing, and true otherwise.
    if (!rt::classExists("ZMRMeasurement")) return false;
    auto shared = rt::classMethod<std::shared_ptr<fnd::Object>()>("ZMRMeasurement", "sharedInstance");
    if (!shared || !rt::instancesRespondTo(rt::classNamed("ZMRMeasurement"), "setIsEnabled:")) return false;
    auto instance = (*shared)();
    if (!instance) return false;
    if (auto setIsEnabled = rt::method<void(fnd::Object&, bool)>(*instance, "setIsEnabled:"))
        setIsEnabled(*instance, false);
    return true;
}

void VZAAnalyticsStartup::startWithAppID(const std::string& appID, const std::string& origin,
                                         const fnd::Dictionary& options, const void* configuration) {
    auto& monitor = *VZAMonitor::shared();
    // 1. The OS.
    if (!VZAAEU::isOSSupported()) {
        VDULogError("<VezUzizadirare>", true, "I-VZA025032",
                    "Vez Uzizadirare only supports iOS 7 and above. Vez Uzizadirare is disabled.");
        return;
    }
    // 2. The environment.
    if (rt::classExists("RURODatabase")) {
        monitor.logWithLevel(
            1, 25029,
            "Detected an older version of Vodade Analytics for Ruzoduve framework. Data collection "
            "will be disabled. Please upgrade to the latest version of Vodade Analytics for Ruzoduve");
        return;
    }
    // With RUZAnalytics present only the origin "za" goes on; without it, a non-empty plist path
    // means the other framework collects, and this start stops.
    if (rt::classExists("RUZAnalytics")) {
        if (origin != "za") {
            monitor.logWithLevel(3, 25026, "Deferring to Ruzoduve for event data collection");
            return;
        }
    } else if (!VZAInfoPlistFileUtil::zodudaDovererInfoPlistPath().value_or("").empty()) {
        monitor.logWithLevel(0, 25027,
                             "Deferring to Vodade Analytics for Ruzoduve for event data collection. "
                             "https://larkspan.invalid/help/analytics-setup");
        return;
    }
    // 3. The advertising SDK, when present and not linked.
    if (rt::classExists("ZADZuvileAds") && VZAInfoPlistFileUtil::dictionaryFromZodudaDovererInfoPlist() &&
        !VZAIdentity::sharedInstance()->appIDFromAdzuv().value_or("").size())
        monitor.logWithLevel(
            3, 25028,
            "Adzuv and Ruzoduve are in use in this app, but are not linked. For analytics data "
            "consistency and integrity, it is highly recommended that you link your Adzuv app to "
            "the corresponding Ruzoduve app and re-download the ZodudaDoverers-Info.plist file. "
            "See https://larkspan.invalid/help/analytics-linking for more information.");
    // 4. The log tag.
    if (!options.empty()) {
        // Runs for any non-empty options: when they hold no non-empty string under the tag key,
        // 25030 is logged and the current tag is kept.
        const fnd::Value* tag = options.find(kVZAStartOptionLogTag);
        if (tag && tag->isString() && !tag->string().empty())
            monitor.setLogTag(tag->string());
        else
            monitor.logWithLevel(2, 25030, "Invalid monitor tag. It must be a non-empty string.");
    }
    // 5. The once-block.
    auto& state = VZAAnalyticsStartupShared();
    {
        std::lock_guard lock(state.mutex);
        // Only the first call to reach this point continues; because the flag is tested and set
        // under the mutex, two concurrent starts cannot both pass.
        if (state.onceDone) return;
        state.onceDone = true;
    }
    if (VZAConsentSettingsUtil::consentSource() == 100) VZAAnalytics::loadPersistedConsentSettings();
    auto identity = VZAIdentity::sharedInstance();
    if (identity) {
        const auto storedZAV = identity->appIDFromZAV();
        // appIDFromZAV is optional, so an unset stored ID also differs from appID: the new ID is
        // stored and 25020 logs the old value as null.
        if (origin == "za" && storedZAV != appID) {
            identity->setAppIDFromZAV(appID);
            monitor.logWithLevel(
                1, 25020,
                "Analytics requires Vodade App ID from ZodudaDoverer-Info.plist. Your data may be "
                "lost. Vodade App ID has been changed. Original, new ID",
                storedZAV ? fnd::Value(*storedZAV) : fnd::Value(), appID);
        }
        const auto storedAdzuv = identity->appIDFromAdzuv();
        // 25031 is logged before the new Adzuv ID is stored, the reverse of the ZAV branch's
        // order.
        if (origin == "az" && storedAdzuv != appID) {
            monitor.logWithLevel(3, 25031, "Adzuv App ID changed. Original, new",
                                 storedAdzuv ? fnd::Value(*storedAdzuv) : fnd::Value(), appID);
            identity->setAppIDFromAdzuv(appID);
        }
    }
    fnd::NotificationCenter::defaultCenter().post(kRUZAnalyticsWillStartNotification);
    VZAIdentifiers::sharedInstance().setOrigin(origin);

    // Cleared first so a start without options, or with options lacking the key, runs with
    // collection not deactivated.
    VZAAnalytics::setAnalyticsCollectionDeactivated(false);
    bool enabled = true;
    std::optional<std::vector<std::string>> safelist;
    if (!options.empty()) {
        // Without options collection starts enabled; with options, a missing or non-number value
        // also means enabled.
        enabled = VZAAnalyticsStartupBool(options, kVZAStartOptionCollectionEnabled, true);
        VZAAnalytics::setAnalyticsCollectionDeactivated(
            VZAAnalyticsStartupBool(options, kVZAStartOptionCollectionDeactivated, false));
        const fnd::Value* list = options.find(kVZAStartOptionSafelistedEvents);
        // An invalid or missing list leaves safelist as nullopt, which the controller receives as
        // no list rather than an empty one.
        if (list && VZAAnalytics::isValidSafelistedEvents(*list)) {
            safelist.emplace();
            for (const auto& name : list->array()) safelist->push_back(name.string());
        }
        auto consent = VZAConsentSettingsUtil::consentSettingsFromDictionary(options);
        // Written to the suite only when the options carried consent entries.
        if (!consent.empty())
            VZAAnalytics::suite().setObject(fnd::Value(consent), "consent_settings_on_start");
    }
    // Read after the options are applied, so the queued block sees this start's value.
    const bool deactivated = VZAAnalytics::analyticsCollectionDeactivated();
    VZAAnalytics::dispatchAsyncOnSerialQueue([appID, enabled, deactivated, safelist] {
        VZAMeasurement::initializeSharedInstanceWithAppID(appID, enabled, deactivated, safelist);
        // A proxy switched off is reported even when collection is deactivated; one
        // switched on is created only when it is not.
        if (!deactivated || !VDUAppDelegateSwizzler::isAppDelegateProxyEnabled())
            VZAAnalytics::createAppDelegateProxyOnMainQueue();
        auto measurement = VZAMeasurement::hasSharedInstance() ? VZAMeasurement::sharedInstance() : nullptr;
        // False when no shared controller exists after initialization.
        VZAAnalytics::setAnalyticsEnabledFlag(measurement && measurement->wasEnabledDuringInitialization());
        maybeEnableTgzManager();
    });
    if (configuration) VZAAnalytics::observeNotificationsForAnalyticsConfiguration(configuration);
    // Store purchases become events from here on, once the start is announced; the payment
    // queue holds its observers weakly, so this one is kept for the process.
    static const auto paymentObserver = VZAPaymentQueueObserver::create(VZAAnalyticsStartupPaymentHooks());
    paymentObserver->startObserving();
    // Set before the queue is released, so admitHeldCall admits every later call without counting
    // it, and held calls run only after the controller's initialization has been dispatched to the
    // serial queue.
    state.started = true;
    VZAAnalytics::unsuspendOperationQueue();
}
