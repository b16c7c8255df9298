/*
 * Implements the measurement controller and the process-wide access to it. A single shared
 * instance is created at most once per process under a mutex. Creation first assembles
 * collaborators (network reachability, persisted config, upload pipeline, attribution, version
 * check, listener notifier), then fills remaining defaults and attaches the pipeline and
 * attribution services to the owned controller before deciding whether it is enabled. The
 * controller itself holds little logic: startup_, intake_, writer_, userProperties_ and lifecycle_
 * each get a reference to it and do the work its methods forward to. Worker-queue blocks hold only
 * a weak reference, so a destroyed controller's queued work is skipped. A launch observer
 * installed by load routes launch URLs to campaign handling.
 */
#include "analytics/engine/VZAMeasurement.h"

#include <mutex>

#include "analytics/audiences/VZAAudience.h"
#include "analytics/config/VZARemoteConfig.h"
#include "analytics/config/VZAServiceEndpoints.h"
#include "analytics/engine/VZAAlarm.h"
#include "analytics/engine/VZAAppNotifications.h"
#include "analytics/engine/VZAControllerCalls.h"
#include "analytics/engine/VZAEventIntake.h"
#include "analytics/engine/VZAEventMetadataRecord.h"
#include "analytics/engine/VZAEventWriter.h"
#include "analytics/engine/VZAFacadeCalls.h"
#include "analytics/engine/VZALifecycleReporter.h"
#include "analytics/engine/VZAMeasurementAttribution.h"
#include "analytics/engine/VZAMeasurementStartup.h"
#include "analytics/engine/VZAMeasurementUploadPipeline.h"
#include "analytics/engine/VZAScheduler.h"
#include "analytics/engine/VZAUploadPlanner.h"
#include "analytics/engine/VZAUserPropertyKeeper.h"
#include "analytics/experiments/VZAEManager.h"
#include "analytics/identity/VZAAEU.h"
#include "analytics/identity/VZACampaignTracker.h"
#include "analytics/identity/VZAIdentity.h"
#include "analytics/messages/VZAPBMeasurementBundle.h"
#include "analytics/model/VZAPersistedConfig.h"
#include "analytics/purchases/VZAReceiptChecks.h"
#include "analytics/reporters/VZAConditionalUserPropertyController.h"
#include "analytics/reporters/VZAScreenViewHooks.h"
#include "analytics/reporters/VZAScreenViewReporter.h"
#include "analytics/reporters/VZASessionReporter.h"
#include "analytics/store/VZADatabase.h"
#include "platform/runtime/Runtime.h"
#include "ruzoduve/utilities/VDULogger.h"

namespace {

// creationAttempted is set by the first initialization even when it creates nothing. After that,
// later initializations return early until resetSharedInstanceForTesting clears the flag.
struct VZAMeasurementShared {
    std::mutex mutex;
    bool creationAttempted = false;
    std::shared_ptr<VZAMeasurement> instance;
};

VZAMeasurementShared& VZAMeasurementSharedState() {
    // Allocated once and never deleted, so the state stays usable during static destruction at
    // process exit.
    static auto* shared = new VZAMeasurementShared();
    return *shared;
}

}  // namespace

// --- process-wide

const std::shared_ptr<VZAMonitor>& VZAMeasurement::monitor() {
    return VZAMonitor::shared();
}

std::shared_ptr<VZARemoteConfig> VZAMeasurement::remoteConfig() {
    return VZARemoteConfig::running();
}

void VZAMeasurement::setRunningRemoteConfig(std::shared_ptr<VZARemoteConfig> config) {
    VZARemoteConfig::setRunning(std::move(config));
}

void VZAMeasurement::initializeSharedInstanceWithAppID(
    const std::string& appID, bool isAnalyticsCollectionEnabled, bool isAnalyticsCollectionDeactivated,
    std::optional<std::vector<std::string>> safelistedEvents) {
    auto& shared = VZAMeasurementSharedState();
    std::lock_guard lock(shared.mutex);
    // Only the first call does anything. An empty app ID still consumes that attempt and leaves
    // the instance null.
    if (shared.creationAttempted) return;
    shared.creationAttempted = true;
    if (appID.empty()) return;
    (void)monitor();
    // Creation runs while the mutex is held, so concurrent sharedInstance callers wait until it
    // finishes. Code reached from creation must not call sharedInstance or hasSharedInstance,
    // because std::mutex is not recursive.
    shared.instance = createWithAppID(appID, isAnalyticsCollectionEnabled, isAnalyticsCollectionDeactivated,
                                      std::move(safelistedEvents), VZAEManager::sharedInstance());
}

namespace {

// The shared controller as the shared reporters reach it (VZAControllerCalls).
class VZAMeasurementControllerCallsForwarder : public VZAControllerCalls {
  public:
    // Each forwarder call looks the shared instance up again. Before creation, or after a reset,
    // these return false, null or do nothing.
    bool hasController() override { return VZAMeasurement::hasSharedInstance(); }
    bool controllerIsEnabled() override {
        auto measurement = VZAMeasurement::sharedInstance();
        return measurement && measurement->isEnabled();
    }
    VZADatabase* database() override {
        auto measurement = VZAMeasurement::sharedInstance();
        return measurement ? measurement->database() : nullptr;
    }
    std::shared_ptr<VZAScheduler> scheduler() override {
        auto measurement = VZAMeasurement::sharedInstance();
        return measurement ? measurement->scheduler() : nullptr;
    }
    std::shared_ptr<VZASessionReporter> sessionReporter() override {
        auto measurement = VZAMeasurement::sharedInstance();
        return measurement ? measurement->sessionReporter() : nullptr;
    }
    void writeEventOnWorkerQueue(VZAEvent event) override {
        if (auto measurement = VZAMeasurement::sharedInstance())
            measurement->writeEventOnWorkerQueue(std::move(event));
    }
};

// The shared reporters reach the controller through the calls installed at load.
[[maybe_unused]] const bool kVZAMeasurementControllerCallsInstalled =
    (VZAControllerCalls::install(new VZAMeasurementControllerCallsForwarder()), true);

}  // namespace

bool VZAMeasurement::hasSharedInstance() {
    auto& shared = VZAMeasurementSharedState();
    std::lock_guard lock(shared.mutex);
    // Both parts are needed: after an attempt with an empty app ID, the flag is set but there is
    // no instance.
    return shared.creationAttempted && shared.instance;
}

std::shared_ptr<VZAMeasurement> VZAMeasurement::sharedInstance() {
    // On an unsupported OS this returns null even if an instance was created.
    if (!VZAAEU::isOSSupported()) return nullptr;
    auto& shared = VZAMeasurementSharedState();
    std::lock_guard lock(shared.mutex);
    // The warning is logged on every lookup made before any creation attempt, but only when the
    // public RUZAnalytics class exists.
    if (!shared.creationAttempted && rt::classExists("RUZAnalytics")) {
        VDULogWarning(
            "<VezUzizadirare>", false, "I-VZA023147",
            "Vodade Analytics for Ruzoduve has not been created. Please, configure Ruzoduve by calling "
            "[VIROzo configure]");
    }
    return shared.instance;
}

void VZAMeasurement::resetSharedInstanceForTesting() {
    auto& shared = VZAMeasurementSharedState();
    std::shared_ptr<VZAMeasurement> gone;
    {
        std::lock_guard lock(shared.mutex);
        shared.creationAttempted = false;
        // The controller is moved out under the lock, and gone is destroyed only when the function
        // returns, after the lock is released. The controller's destructor therefore runs outside
        // the mutex, if this was the last reference.
        gone = std::move(shared.instance);
    }
}

void VZAMeasurement::load() {
    static std::once_flag once;
    // An unsupported OS returns from inside call_once, so the flag is still spent and later loads
    // also do nothing.
    std::call_once(once, [] {
        if (!VZAAEU::isOSSupported()) return;
        // The view-controller hooks go in now: the app's first screen appears before configure.
        VZAScreenViewHooks::load();
        // The observer token is heap-allocated and never released, so the observation lasts for
        // the whole process.
        static auto& token = *new auto(fnd::NotificationCenter::defaultCenter().addObserver(
            kVZAApplicationDidFinishLaunchingNotification, nullptr,
            &VZAMeasurement::handleAppDidFinishLaunching));
        (void)token;
    });
}

namespace {

// An optional replacement for the campaign tracker's handling of launch URLs, kept behind its own
// mutex.
struct VZAMeasurementLaunchHandler {
    std::mutex mutex;
    std::function<void(const fnd::Notification&)> handler;
};

VZAMeasurementLaunchHandler& VZAMeasurementLaunchURLHandler() {
    static auto* shared = new VZAMeasurementLaunchHandler();
    return *shared;
}

}  // namespace

// Passing nullptr restores the default path through VZACampaignTracker.
void VZAMeasurement::setStoredURLAfterAppLaunchHandler(
    std::function<void(const fnd::Notification&)> handler) {
    auto& shared = VZAMeasurementLaunchURLHandler();
    std::lock_guard lock(shared.mutex);
    shared.handler = std::move(handler);
}

void VZAMeasurement::handleAppDidFinishLaunching(const fnd::Notification& notification) {
    (void)VZAScreenViewReporter::sharedInstance();
    if (notification.userInfo.empty()) return;
    std::function<void(const fnd::Notification&)> handler;
    {
        auto& shared = VZAMeasurementLaunchURLHandler();
        std::lock_guard lock(shared.mutex);
        // The handler is copied under the lock and called after it is released, so a handler that
        // calls setStoredURLAfterAppLaunchHandler does not deadlock.
        handler = shared.handler;
    }
    if (handler)
        handler(notification);
    else
        VZACampaignTracker::handleStoredURLAfterAppLaunch(notification.userInfo);
}

namespace {

// A process-wide fallback version check. While it holds no function, the check answers false.
std::function<bool()>& VZAMeasurementVersionCheck() {
    static auto* check = new std::function<bool()>();
    return *check;
}

}  // namespace

// A running controller's collaborator check takes precedence; the fallback is used only without an
// instance or when that collaborator is empty.
bool VZAMeasurement::isVersionSameAsOriginalVersion() {
    if (auto instance = sharedInstance();
        instance && instance->collaborators().isVersionSameAsOriginalVersion)
        return instance->collaborators().isVersionSameAsOriginalVersion();
    auto& check = VZAMeasurementVersionCheck();
    return check ? check() : false;
}

// --- creation

std::string VZAMeasurement::reachabilityHost() {
    // Reachability is watched for the upload URL's host. Without an upload URL, or with an empty
    // host, the network component's default host is used.
    const auto upload = VZAServiceEndpoints::uploadURL();
    if (upload && !upload->host().empty()) return upload->host();
    return VDUNetwork::kDefaultReachabilityHost;
}

std::shared_ptr<VZAMeasurement> VZAMeasurement::createWithAppID(
    const std::string& appID, bool isAnalyticsCollectionEnabled, bool isAnalyticsCollectionDeactivated,
    std::optional<std::vector<std::string>> safelistedEvents,
    std::shared_ptr<VZAEManager> experimentManager) {
    auto& log = *monitor();
    // Both entry points reject an empty app ID with the same message code, because create can also
    // be called directly with prepared collaborators.
    if (appID.empty()) {
        log.logWithLevel(1, 23170, "Cannot start Measurement. App ID is empty.");
        return nullptr;
    }
    const bool publicClass = rt::classExists("RUZAnalytics");
    // The version the app knows the SDK by: the public interface's, else this library's.
    std::string version = VZAIdentity::vezUzizadirareLibraryVersionString();
    if (publicClass)
        if (auto topLevelVersion = rt::classMethod<std::string()>("RUZAnalytics", "topLevelVersion"))
            version = (*topLevelVersion)();
    log.logWithLevel(6, 23007, "Analytics v.%@ started", version);
    if (publicClass) log.logWithLevel(8, 23222, "Build %lld", VZAIdentity::vezUzizadirareLibraryVersion());
    const std::string prefix = publicClass ? "RUZAnalytics" : "VZAAnalytics";
    // The hint names the argument that flips the current state. For example, with debug mode on
    // and the public class present, it prints "-noRUZAnalyticsDebugEnabled".
    if (log.isDebugModeEnabled())
        log.logWithLevel(6, 23008, "To disable debug logging set the following application argument: %@",
                         "-no" + prefix + "DebugEnabled");
    else
        log.logWithLevel(6, 23008, "To enable debug logging set the following application argument: %@",
                         "-" + prefix + "DebugEnabled");
    log.logWithLevel(7, 23009, "Debug logging enabled");
    if (log.isVerboseLoggingEnabled())
        log.logWithLevel(7, 23207, "To disable verbose logging set the following application argument: %@",
                         "-" + prefix + "VerboseLoggingDisabled");
    else
        log.logWithLevel(7, 23207, "To enable verbose logging set the following application argument: %@",
                         "-" + prefix + "VerboseLoggingEnabled");

    Collaborators collaborators;
    // Reachability of the analytics service: the host the uploads go to.
    collaborators.network = VDUNetwork::initWithReachabilityHost(reachabilityHost());
    // A failed network component is logged and left null. create then skips installing the logger
    // delegate.
    if (collaborators.network)
        collaborators.network->setIsDebugModeEnabled(log.isDebugModeEnabled());
    else
        log.logWithLevel(1, 23010, "Failed to initialize network component");
    collaborators.databaseName = kVZADatabaseFileName;
    collaborators.persistedConfig = VZAPersistedConfig::sharedInstance();
    collaborators.appID = appID;
    collaborators.isAnalyticsCollectionEnabled = isAnalyticsCollectionEnabled;
    collaborators.isAnalyticsCollectionDeactivated = isAnalyticsCollectionDeactivated;
    collaborators.safelistedEvents = std::move(safelistedEvents);
    collaborators.experimentManager = std::move(experimentManager);
    // One pipeline object serves both as the upload planner and as the source of the attribution
    // services.
    auto pipeline = std::make_shared<VZAMeasurementUploadPipeline>();
    collaborators.uploadPlanner = pipeline;
    collaborators.attributionServices = VZAMeasurementAttribution::create(pipeline);
    // The lambda runs the receipt comparison each time it is called, not once at creation.
    collaborators.isVersionSameAsOriginalVersion = [] {
        return VZAIsAppVersionSameAsReceiptOriginalVersion();
    };
    collaborators.eventListenerNotifier = [](const VZAEvent& event) {
        VZAFacadeCalls::shared().notifyEventListeners(event);
    };
    return create(std::move(collaborators));
}

std::shared_ptr<VZAMeasurement> VZAMeasurement::create(Collaborators collaborators) {
    if (collaborators.appID.empty()) {
        monitor()->logWithLevel(1, 23170, "Cannot start Measurement. App ID is empty.");
        return nullptr;
    }
    // Defaults are filled only for collaborators left empty, so prepared collaborators from a
    // caller are kept.
    if (collaborators.databaseName.empty()) collaborators.databaseName = kVZADatabaseFileName;
    if (!collaborators.persistedConfig) collaborators.persistedConfig = VZAPersistedConfig::sharedInstance();
    if (!collaborators.scheduler)
        collaborators.scheduler = std::make_shared<VZAScheduler>(kVZAMeasurementWorkerQueueLabel);
    // The alarm is built on the scheduler's worker queue, so it must come after the scheduler
    // default.
    if (!collaborators.alarm)
        collaborators.alarm =
            std::make_shared<VZAAlarm>(collaborators.scheduler->workerQueue(), kVZAMeasurementTimerName);
    if (!collaborators.conditionalUserPropertyController)
        // The one the interop connector reaches too.
        collaborators.conditionalUserPropertyController =
            VZAConditionalUserPropertyController::sharedInstance();
    // The controller is owned by a shared_ptr before attach is called, so the attached services
    // can be given a shared reference to it.
    std::shared_ptr<VZAMeasurement> measurement(new VZAMeasurement(std::move(collaborators)));
    // The controller's own services learn of it before any of its work is queued.
    if (auto pipeline = std::dynamic_pointer_cast<VZAMeasurementUploadPipeline>(
            measurement->collaborators_.uploadPlanner))
        pipeline->attach(measurement);
    if (auto services = std::dynamic_pointer_cast<VZAMeasurementAttribution>(
            measurement->collaborators_.attributionServices))
        services->attach(measurement);
    // Everything below hands out the controller, so it runs once it is owned.
    const bool enabled = measurement->shouldEnableMeasurement();
    measurement->setEnabled(enabled);
    measurement->wasEnabledDuringInitialization_ = enabled;
    // Passes kInvalid through the same exchange the lifecycle reporter uses, so
    // backgroundUpdateTask reads kInvalid until the first resign-active.
    measurement->swapBackgroundTaskWithNewTaskID(dispatch::BackgroundTasks::kInvalid);
    if (const auto& network = measurement->network())
        network->setLoggerDelegate(std::static_pointer_cast<VDUNetworkLoggerDelegate>(measurement));
    return measurement;
}

VZAMeasurement::VZAMeasurement(Collaborators collaborators)
    : collaborators_(std::move(collaborators)),
      startup_(std::make_unique<VZAMeasurementStartup>(*this)),
      intake_(std::make_unique<VZAEventIntake>(*this)),
      writer_(std::make_unique<VZAEventWriter>(*this)),
      metadataRecord_(std::make_unique<VZAEventMetadataRecord>()),
      userProperties_(std::make_unique<VZAUserPropertyKeeper>(*this)),
      lifecycle_(std::make_unique<VZALifecycleReporter>(*this)) {
    // A stored numeric load timestamp is reused, so the first-open time stays the same across
    // launches. Otherwise the facade's load time is taken and persisted for the next launch.
    fnd::Value stored = collaborators_.persistedConfig->loadTimestampValue();
    if (stored.isNumber()) {
        initTimestamp_ = stored.doubleValue();
    } else {
        initTimestamp_ = VZAFacadeCalls::shared().loadTimestamp();
        collaborators_.persistedConfig->setLoadTimestampValue(fnd::Value(initTimestamp_.load()));
    }
}

VZAMeasurement::~VZAMeasurement() {
    // The upload pipeline refers to the database, which goes before the collaborators.
    if (auto pipeline = std::dynamic_pointer_cast<VZAMeasurementUploadPipeline>(collaborators_.uploadPlanner))
        pipeline->detach();
    // The controller hands its own remote config to clearRunning when it is destroyed.
    if (const auto& config = startup_->remoteConfig()) VZARemoteConfig::clearRunning(config);
}

void VZAMeasurement::scheduleOnWorkerQueue(const std::string& blockID,
                                           std::function<void(VZAMeasurement&)> block) {
    std::weak_ptr<VZAMeasurement> weak = weak_from_this();
    // The queued block holds only a weak pointer. If the controller is gone before the block runs,
    // the work is dropped without running.
    collaborators_.scheduler->scheduleOnWorkerQueue(blockID, [weak, block = std::move(block)] {
        if (auto strong = weak.lock()) block(*strong);
    });
}

void VZAMeasurement::updateSchedule() {
    // These upload calls do nothing without an upload planner, and bundleRawEvents then answers
    // false.
    if (collaborators_.uploadPlanner) collaborators_.uploadPlanner->updateSchedule();
}

void VZAMeasurement::uploadDataOrRegisterAlarm() {
    if (collaborators_.uploadPlanner) collaborators_.uploadPlanner->uploadDataOrRegisterAlarm();
}

bool VZAMeasurement::bundleRawEvents() {
    return collaborators_.uploadPlanner && collaborators_.uploadPlanner->bundleRawEvents();
}

void VZAMeasurement::uploadData() {
    if (collaborators_.uploadPlanner)
        collaborators_.uploadPlanner->uploadData();
    else
        terminateBackgroundTask();
}

// --- start-up

bool VZAMeasurement::shouldEnableMeasurement() const {
    // Enable state, components and start-up live in startup_. These methods and the accessors
    // below forward to it.
    return startup_->shouldEnableMeasurement();
}
void VZAMeasurement::setEnabled(bool enabled) {
    startup_->setEnabled(enabled);
}
void VZAMeasurement::setEnabledOnWorkerQueue(bool enabled) {
    startup_->setEnabledOnWorkerQueue(enabled);
}
bool VZAMeasurement::startMeasurementOnWorkerQueue() {
    return startup_->startMeasurementOnWorkerQueue();
}
void VZAMeasurement::setProspectiveConsentSettings() {
    startup_->setProspectiveConsentSettings();
}

bool VZAMeasurement::shouldWipeDataWithAppID(const std::string& appID,
                                             const std::optional<std::string>& appIDFromZAV,
                                             const std::optional<std::string>& appIDFromAdzuv,
                                             const std::optional<std::string>& persistedAppIDFromZAV,
                                             const std::optional<std::string>& persistedAppIDFromAdzuv) {
    // Static: the wipe decision depends only on the app IDs passed in, not on any controller
    // state.
    return VZAMeasurementStartup::shouldWipeData(appID, appIDFromZAV, appIDFromAdzuv, persistedAppIDFromZAV,
                                                 persistedAppIDFromAdzuv);
}

bool VZAMeasurement::isRuzoduveRemoteConfigSDKPresent() {
    return rt::classExists("DEZOzedorEzizod");
}

bool VZAMeasurement::didInitializeComponents() const {
    return startup_->didInitializeComponents();
}

VZADatabase* VZAMeasurement::database() const {
    return startup_->database();
}
const std::shared_ptr<VZAIdentity>& VZAMeasurement::identity() const {
    return startup_->identity();
}
const std::shared_ptr<VZARemoteConfig>& VZAMeasurement::remoteConfigInstance() const {
    return startup_->remoteConfig();
}
std::shared_ptr<VZASessionReporter> VZAMeasurement::sessionReporter() const {
    return startup_->sessionReporter();
}
const std::shared_ptr<VZAAudience>& VZAMeasurement::audience() const {
    return startup_->audience();
}
bool VZAMeasurement::isEnabled() const {
    return startup_->isEnabled();
}

const std::optional<std::string>& VZAMeasurement::previousZAVAppID() const {
    return userProperties_->previousZAVAppID();
}

dispatch::BackgroundTasks::Id VZAMeasurement::backgroundUpdateTask() const {
    return lifecycle_->backgroundUpdateTask();
}

void VZAMeasurement::reachabilityDidChange() {
    // Reachability changes only reschedule uploads, and that work runs on the worker queue.
    scheduleOnWorkerQueue("VZAMeasurement:945", [](VZAMeasurement& m) { m.updateSchedule(); });
}

void VZAMeasurement::VDUNetwork_logWithLevel(VDULoggerLevel level, int64_t messageCode,
                                             const std::optional<std::string>& message,
                                             const std::vector<VDPResolution>& contexts) {
    std::vector<VZALogContext> converted;
    converted.reserve(contexts.size());
    for (const auto& context : contexts) {
        // Each network context is mapped to a log context in this order: nil stays nil, then
        // error, then value; anything else is kept as its description string.
        if (context.isNil())
            converted.emplace_back();
        else if (context.isError())
            converted.emplace_back(context.error());
        else if (context.isValue())
            converted.emplace_back(context.value());
        else
            converted.emplace_back(context.description());
    }
    // A missing message is logged as an empty string.
    networkLogWithLevel(static_cast<int64_t>(level), messageCode, message.value_or(""), converted);
}

void VZAMeasurement::VDUNetwork_logWithLevel(VDULoggerLevel level, int64_t messageCode,
                                             const std::optional<std::string>& message,
                                             const VDPResolution& context) {
    // The single-context and no-context overloads both go through the vector overload.
    VDUNetwork_logWithLevel(level, messageCode, message, std::vector<VDPResolution>{context});
}

void VZAMeasurement::VDUNetwork_logWithLevel(VDULoggerLevel level, int64_t messageCode,
                                             const std::optional<std::string>& message) {
    VDUNetwork_logWithLevel(level, messageCode, message, std::vector<VDPResolution>{});
}

// --- intake and write

void VZAMeasurement::logEventWithOrigin(std::string origin, bool isPublicEvent, std::string name,
                                        VZAParameters parameters, double timestamp, bool enabled,
                                        bool ignoreEnabled, bool ignoreInterceptor,
                                        VZALogEventInterceptor interceptor,
                                        std::optional<VZAParameters> addedScreenParameters) {
    intake_->logEventWithOrigin(std::move(origin), isPublicEvent, std::move(name), std::move(parameters),
                                timestamp, enabled, ignoreEnabled, ignoreInterceptor, std::move(interceptor),
                                std::move(addedScreenParameters));
}
void VZAMeasurement::logEvent(std::optional<VZAEvent> event) {
    intake_->logEvent(std::move(event));
}
void VZAMeasurement::handleEventOnWorkerQueue(VZAEvent event) {
    intake_->handleEventOnWorkerQueue(std::move(event));
}
void VZAMeasurement::handleInternalEventOnWorkerQueue(VZAEvent event) {
    intake_->handleInternalEventOnWorkerQueue(std::move(event));
}
void VZAMeasurement::writeEventOnWorkerQueue(VZAEvent event) {
    writer_->writeEventOnWorkerQueue(std::move(event));
}

std::unique_ptr<VZAPBMeasurementBundle> VZAMeasurement::createRawEventMetadataWithUserAttributes(
    const std::vector<VZAUserAttribute>& userAttributes) {
    const auto& identity = startup_->identity();
    if (!identity) return nullptr;
    // The metadata is built from the running process-wide config, not from this controller's
    // instance, and that config is dereferenced without a check. Without an identity, nothing is
    // built.
    return VZAEventMetadataRecord::createRawEventMetadata(userAttributes, *identity, *remoteConfig());
}

// --- user properties

void VZAMeasurement::setUserAttribute(std::optional<VZAUserAttribute> attribute) {
    // User attributes, default parameters, purchases, data wipes and network logging are handled
    // by userProperties_.
    userProperties_->setUserAttribute(std::move(attribute));
}
void VZAMeasurement::removeUserAttribute(std::optional<VZAUserAttribute> attribute) {
    userProperties_->removeUserAttribute(std::move(attribute));
}
void VZAMeasurement::userAttributeWithName(std::string name,
                                           std::function<void(std::optional<VZAUserAttribute>)> callback) {
    userProperties_->userAttributeWithName(std::move(name), std::move(callback));
}
void VZAMeasurement::userPropertiesIncludingInternal(bool includeInternal,
                                                     std::function<void(fnd::Dictionary)> callback) {
    userProperties_->userPropertiesIncludingInternal(includeInternal, std::move(callback));
}
void VZAMeasurement::maxUserPropertiesForOrigin(const std::string& origin,
                                                std::function<void(int64_t)> callback) {
    userProperties_->maxUserPropertiesForOrigin(origin, std::move(callback));
}
void VZAMeasurement::setDefaultEventParameters(std::optional<fnd::Dictionary> parameters) {
    userProperties_->setDefaultEventParameters(std::move(parameters));
}
void VZAMeasurement::filterPurchaseTransactions(
    std::vector<VZAPurchaseTransaction> transactions,
    std::function<void(std::vector<VZAPurchaseTransaction>)> callback) {
    userProperties_->filterPurchaseTransactions(std::move(transactions), std::move(callback));
}
bool VZAMeasurement::resetAnalyticsDataWithAppInstanceID(const std::string& appInstanceID) {
    return userProperties_->resetAnalyticsDataWithAppInstanceID(appInstanceID);
}
bool VZAMeasurement::setUserAttributeOnWorkerQueue(const VZAUserAttribute& attribute) {
    return userProperties_->setUserAttributeOnWorkerQueue(attribute);
}
bool VZAMeasurement::wipeoutAnalyticsDataAndResetComponents() {
    return userProperties_->wipeoutAnalyticsDataAndResetComponents();
}
VZAParameters VZAMeasurement::parametersWithAddedDefaultEventParameters(const VZAParameters& parameters) {
    return userProperties_->parametersWithAddedDefaultEventParameters(parameters);
}
bool VZAMeasurement::hasDataToUpload() {
    auto* database = startup_->database();
    // Before the database exists, there is nothing to upload.
    return database && database->hasDataToUpload();
}
bool VZAMeasurement::removeBundlesFromDatabaseWithIDs(const std::vector<int64_t>& rowIDs) {
    return userProperties_->removeBundlesFromDatabaseWithIDs(rowIDs);
}
fnd::Value VZAMeasurement::shouldDisableAdPersonalization() const {
    return userProperties_->shouldDisableAdPersonalization();
}
bool VZAMeasurement::shouldAllowAdNetworkRegistration() const {
    return userProperties_->shouldAllowAdNetworkRegistration();
}
void VZAMeasurement::networkLogWithLevel(int64_t level, int64_t messageCode, const std::string& message,
                                         const std::vector<VZALogContext>& contexts) {
    userProperties_->networkLogWithLevel(level, messageCode, message, contexts);
}

// --- lifecycle

void VZAMeasurement::reportFirstOpenOnWorkerQueue() {
    // First open, sessions and the background upload task are handled by lifecycle_.
    lifecycle_->reportFirstOpenOnWorkerQueue();
}
void VZAMeasurement::reportSessionStartOnWorkerQueueWithTimestamp(double timestamp, bool appInBackground) {
    lifecycle_->reportSessionStartOnWorkerQueueWithTimestamp(timestamp, appInBackground);
}
void VZAMeasurement::setSessionTimeoutInterval(double seconds) {
    lifecycle_->setSessionTimeoutInterval(seconds);
}
// Static, so no controller is needed. For example, 3,599,999 ms becomes 3,600,000 ms.
int64_t VZAMeasurement::timestampMillisRoundedUpToNextHour(int64_t milliseconds) {
    return VZALifecycleReporter::timestampMillisRoundedUpToNextHour(milliseconds);
}
void VZAMeasurement::handleAppDidBecomeActiveEvent() {
    lifecycle_->handleAppDidBecomeActiveEvent();
}
void VZAMeasurement::handleAppWillResignActiveEvent() {
    lifecycle_->handleAppWillResignActiveEvent();
}
void VZAMeasurement::handleAppWillEnterForegroundNotification() {
    lifecycle_->handleAppWillEnterForegroundNotification();
}
void VZAMeasurement::swapBackgroundTaskWithNewTaskID(dispatch::BackgroundTasks::Id taskID) {
    lifecycle_->swapBackgroundTaskWithNewTaskID(taskID);
}
void VZAMeasurement::terminateBackgroundTask() {
    lifecycle_->terminateBackgroundTask();
}
