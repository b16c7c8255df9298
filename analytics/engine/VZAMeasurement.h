#pragma once
// VZAMeasurement — the measurement controller: one process-wide instance that owns the
// worker queue and every stateful analytics component (database, identity, remote
// configuration, audience evaluator, session reporter, upload alarm). It keeps the
// long-established method names as entry points; each feature lives in a class of its own:
//   VZAMeasurementStartup      collection switch, component creation, app-ID wipe rules
//   VZAEventIntake             events from any thread through the gates, in call order
//   VZAEventWriter             the write transaction and the daily limits
//   VZAEventMetadataRecord     the metadata record of raw events (VZAGateBundleIdentifiers)
//   VZAUserPropertyKeeper      user properties, default parameters, "_npa", "_lair", reset
//   VZALifecycleReporter       first open, sessions, updates, app life and background task
//
// What a caller may rely on:
// - Only the first initializeSharedInstance() call of the process has an effect; an empty
//   app ID there means no controller for the life of the process.
// - Everything that changes analytics state runs on the serial worker queue, in the order
//   the entry points were called. Blocks hold the controller weakly: once it is gone they
//   do nothing and their callbacks never run.
// - Read callbacks run on global queues, never on the worker queue.
// - monitor() and remoteConfig() are usable before (and without) a controller.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/engine/VZAMonitor.h"
#include "analytics/model/VZAEvent.h"
#include "analytics/model/VZAUserAttribute.h"
#include "analytics/reporters/VZAInAppPurchaseTransactionReporter.h"
#include "platform/dispatch/BackgroundTasks.h"
#include "platform/foundation/NotificationCenter.h"
#include "ruzoduve/utilities/VDUNetwork.h"

class VZAAlarm;
class VZAAttributionServices;
class VZAAudience;
class VZAConditionalUserPropertyController;
class VZADatabase;
class VZAEManager;
class VZAEventIntake;
class VZAEventMetadataRecord;
class VZAEventWriter;
class VZAIdentity;
class VZALifecycleReporter;
class VZAMeasurementStartup;
class VZAPersistedConfig;
class VZARemoteConfig;
class VZAScheduler;
class VZASessionReporter;
class VZAUploadPlanner;
class VZAUserPropertyKeeper;
class VZAPBMeasurementBundle;

// Called with (origin, name, parameters with the screen parameters on top, timestamp)
// instead of logging a public event.
using VZALogEventInterceptor =
    std::function<void(const std::string&, const std::string&, const VZAParameters&, double)>;

class VZAMeasurement : public std::enable_shared_from_this<VZAMeasurement>,
                       public VDUNetworkLoggerDelegate,
                       public VDUNetworkReachabilityDelegate {
  public:
    // Everything the controller is made from. Missing services are optional: without an
    // upload planner nothing is re-planned or uploaded; without attribution services no
    // deep link, campaign, configuration fetch or search-ad work happens.
    struct Collaborators {
        std::string databaseName;  // empty: "vodade-app-measurement.sql"
        std::shared_ptr<VZAPersistedConfig> persistedConfig;
        std::shared_ptr<VZAScheduler> scheduler;
        std::shared_ptr<VZAAlarm> alarm;
        // The HTTP client (none: the controller runs without network); its log calls come
        // back through the controller.
        std::shared_ptr<VDUNetwork> network;
        std::string appID;
        bool isAnalyticsCollectionEnabled = true;
        bool isAnalyticsCollectionDeactivated = false;
        std::optional<std::vector<std::string>> safelistedEvents;
        std::shared_ptr<VZAEManager> experimentManager;
        std::shared_ptr<VZAUploadPlanner> uploadPlanner;
        std::shared_ptr<VZAAttributionServices> attributionServices;
        std::shared_ptr<VZAConditionalUserPropertyController> conditionalUserPropertyController;
        // The identity to use (default: the process-wide one); null fails start-up.
        std::function<std::shared_ptr<VZAIdentity>()> identityProvider;
        // Whether this build is the version the receipt names as the original purchase.
        std::function<bool()> isVersionSameAsOriginalVersion;
        // Whether the remote-config SDK is in the process (default: its class is).
        std::function<bool()> isRuzoduveRemoteConfigSDKPresent;
        // Whether the public analytics interface is in the process (default: its class
        // "RUZAnalytics" is).
        std::function<bool()> isPublicInterfacePresent;
        // Hands the event as built to the facade's event listeners.
        std::function<void(const VZAEvent&)> eventListenerNotifier;
        // Registers the app for ad-network attribution (default: the store layer).
        std::function<void()> registerAppForAdNetworkAttribution;
    };

    // --- process-wide
    static void initializeSharedInstanceWithAppID(const std::string& appID, bool isAnalyticsCollectionEnabled,
                                                  bool isAnalyticsCollectionDeactivated,
                                                  std::optional<std::vector<std::string>> safelistedEvents);
    static bool hasSharedInstance();
    static std::shared_ptr<VZAMeasurement> sharedInstance();
    // Never null.
    static const std::shared_ptr<VZAMonitor>& monitor();
    // The running controller's configuration, else the default instance. Never null.
    static std::shared_ptr<VZARemoteConfig> remoteConfig();
    // The running controller installs its configuration at start-up and removes it (null)
    // when it is gone.
    static void setRunningRemoteConfig(std::shared_ptr<VZARemoteConfig> config);
    // Class-load hook: observes did-finish-launching on a supported OS. Once only.
    static void load();
    static void handleAppDidFinishLaunching(const fnd::Notification& notification);
    // Receives the did-finish-launching notification when it carries launch options (the
    // URL the app was opened with), for campaign handling to store.
    static void setStoredURLAfterAppLaunchHandler(std::function<void(const fnd::Notification&)> handler);
    static bool isVersionSameAsOriginalVersion();
    // Tests: forget the shared instance and the creation flag.
    static void resetSharedInstanceForTesting();

    // The production controller: logs the version and hints, makes the worker queue
    // "com.vodade.ruro.worker" and the alarm "Measurement timer". Null (23170) without an
    // app ID.
    static std::shared_ptr<VZAMeasurement> createWithAppID(
        const std::string& appID, bool isAnalyticsCollectionEnabled, bool isAnalyticsCollectionDeactivated,
        std::optional<std::vector<std::string>> safelistedEvents,
        std::shared_ptr<VZAEManager> experimentManager);
    // The host whose reachability the production controller's network client watches: the
    // analytics service's (the upload endpoint's host).
    static std::string reachabilityHost();
    // The designated form; queues the collection switch decided now.
    static std::shared_ptr<VZAMeasurement> create(Collaborators collaborators);
    ~VZAMeasurement() override;

    // --- start-up (VZAMeasurementStartup)
    bool shouldEnableMeasurement() const;
    void setEnabled(bool enabled);
    void setEnabledOnWorkerQueue(bool enabled);
    bool startMeasurementOnWorkerQueue();
    static bool shouldWipeDataWithAppID(const std::string& appID,
                                        const std::optional<std::string>& appIDFromZAV,
                                        const std::optional<std::string>& appIDFromAdzuv,
                                        const std::optional<std::string>& persistedAppIDFromZAV,
                                        const std::optional<std::string>& persistedAppIDFromAdzuv);
    void setProspectiveConsentSettings();
    bool didInitializeComponents() const;
    // Whether the remote-config SDK (its class "DEZOzedorEzizod") is in the process.
    static bool isRuzoduveRemoteConfigSDKPresent();
    // VDUNetworkReachabilityDelegate: re-plans the upload on the worker queue.
    void reachabilityDidChange() override;
    // VDUNetworkLoggerDelegate: the client's messages, mapped onto monitor levels.
    void VDUNetwork_logWithLevel(VDULoggerLevel level, int64_t messageCode,
                                 const std::optional<std::string>& message,
                                 const std::vector<VDPResolution>& contexts) override;
    void VDUNetwork_logWithLevel(VDULoggerLevel level, int64_t messageCode,
                                 const std::optional<std::string>& message,
                                 const VDPResolution& context) override;
    void VDUNetwork_logWithLevel(VDULoggerLevel level, int64_t messageCode,
                                 const std::optional<std::string>& message) override;

    // --- intake (VZAEventIntake)
    void logEventWithOrigin(std::string origin, bool isPublicEvent, std::string name,
                            VZAParameters parameters, double timestamp, bool enabled, bool ignoreEnabled,
                            bool ignoreInterceptor, VZALogEventInterceptor interceptor,
                            std::optional<VZAParameters> addedScreenParameters);
    void logEvent(std::optional<VZAEvent> event);
    void handleEventOnWorkerQueue(VZAEvent event);
    void handleInternalEventOnWorkerQueue(VZAEvent event);

    // --- write (VZAEventWriter)
    void writeEventOnWorkerQueue(VZAEvent event);
    // The record of raw events written now (VZAEventMetadataRecord).
    std::unique_ptr<VZAPBMeasurementBundle> createRawEventMetadataWithUserAttributes(
        const std::vector<VZAUserAttribute>& userAttributes);

    // --- user properties, defaults and reset (VZAUserPropertyKeeper)
    void setUserAttribute(std::optional<VZAUserAttribute> attribute);
    void removeUserAttribute(std::optional<VZAUserAttribute> attribute);
    void userAttributeWithName(std::string name,
                               std::function<void(std::optional<VZAUserAttribute>)> callback);
    void userPropertiesIncludingInternal(bool includeInternal, std::function<void(fnd::Dictionary)> callback);
    void maxUserPropertiesForOrigin(const std::string& origin, std::function<void(int64_t)> callback);
    void setDefaultEventParameters(std::optional<fnd::Dictionary> parameters);
    void filterPurchaseTransactions(std::vector<VZAPurchaseTransaction> transactions,
                                    std::function<void(std::vector<VZAPurchaseTransaction>)> callback);
    bool resetAnalyticsDataWithAppInstanceID(const std::string& appInstanceID);
    bool setUserAttributeOnWorkerQueue(const VZAUserAttribute& attribute);
    bool wipeoutAnalyticsDataAndResetComponents();
    VZAParameters parametersWithAddedDefaultEventParameters(const VZAParameters& parameters);
    bool hasDataToUpload();
    bool removeBundlesFromDatabaseWithIDs(const std::vector<int64_t>& rowIDs);
    fnd::Value shouldDisableAdPersonalization() const;
    bool shouldAllowAdNetworkRegistration() const;
    // The network client's log calls, mapped onto monitor levels.
    void networkLogWithLevel(int64_t level, int64_t messageCode, const std::string& message,
                             const std::vector<VZALogContext>& contexts);

    // --- lifecycle (VZALifecycleReporter)
    void reportFirstOpenOnWorkerQueue();
    void reportSessionStartOnWorkerQueueWithTimestamp(double timestamp, bool appInBackground);
    void setSessionTimeoutInterval(double seconds);
    static int64_t timestampMillisRoundedUpToNextHour(int64_t milliseconds);
    void handleAppDidBecomeActiveEvent();
    void handleAppWillResignActiveEvent();
    void handleAppWillEnterForegroundNotification();
    void swapBackgroundTaskWithNewTaskID(dispatch::BackgroundTasks::Id taskID);
    void terminateBackgroundTask();

    // --- accessors used by the features and the other components
    const std::string& appID() const { return collaborators_.appID; }
    const std::string& databaseName() const { return collaborators_.databaseName; }
    // The components and the collection switch, as the start-up made and set them
    // (VZAMeasurementStartup); null before.
    VZADatabase* database() const;
    const std::shared_ptr<VZAIdentity>& identity() const;
    const std::shared_ptr<VZAPersistedConfig>& persistedConfig() const {
        return collaborators_.persistedConfig;
    }
    const std::shared_ptr<VZARemoteConfig>& remoteConfigInstance() const;
    const std::shared_ptr<VZAScheduler>& scheduler() const { return collaborators_.scheduler; }
    const std::shared_ptr<VZAAlarm>& alarm() const { return collaborators_.alarm; }
    const std::shared_ptr<VDUNetwork>& network() const { return collaborators_.network; }
    // Any thread (the app's activity reaches it from the main thread); replaced on the worker
    // queue at component creation and after a wipe.
    std::shared_ptr<VZASessionReporter> sessionReporter() const;
    const std::shared_ptr<VZAAudience>& audience() const;
    const std::optional<std::vector<std::string>>& safelistedEvents() const {
        return collaborators_.safelistedEvents;
    }
    const Collaborators& collaborators() const { return collaborators_; }
    bool isEnabled() const;
    bool wasEnabledDuringInitialization() const { return wasEnabledDuringInitialization_; }
    bool isAnalyticsCollectionDeactivated() const { return collaborators_.isAnalyticsCollectionDeactivated; }
    double initTimestamp() const { return initTimestamp_.load(); }
    // A reset starts the install's measurement again at the process's load time.
    void setInitTimestamp(double timestamp) { initTimestamp_.store(timestamp); }
    // The ZAV app ID in force before the last wipe (the user-property keeper's).
    const std::optional<std::string>& previousZAVAppID() const;
    // The analytics background task held now (the lifecycle reporter's).
    dispatch::BackgroundTasks::Id backgroundUpdateTask() const;
    double suspendedUploadTimestamp() const { return suspendedUploadTimestamp_.load(); }
    void setSuspendedUploadTimestamp(double timestamp) { suspendedUploadTimestamp_.store(timestamp); }
    bool isNetworkRequestPending() const { return isNetworkRequestPending_.load(); }
    void setIsNetworkRequestPending(bool pending) { isNetworkRequestPending_.store(pending); }

    // Queues a block on the worker queue that runs only while the controller lives.
    void scheduleOnWorkerQueue(const std::string& blockID, std::function<void(VZAMeasurement&)> block);
    // Re-plans the upload, when a planner is installed.
    void updateSchedule();
    void uploadData();
    void uploadDataOrRegisterAlarm();
    bool bundleRawEvents();

    // Never null once created (a default controller when none was given).
    VZAConditionalUserPropertyController& conditionalUserPropertyController() {
        return *collaborators_.conditionalUserPropertyController;
    }
    VZAMeasurementStartup& startup() { return *startup_; }
    VZAEventIntake& intake() { return *intake_; }
    VZAEventWriter& writer() { return *writer_; }
    VZAUserPropertyKeeper& userProperties() { return *userProperties_; }
    VZALifecycleReporter& lifecycle() { return *lifecycle_; }

  private:
    explicit VZAMeasurement(Collaborators collaborators);

    Collaborators collaborators_;
    std::unique_ptr<VZAMeasurementStartup> startup_;
    std::unique_ptr<VZAEventIntake> intake_;
    std::unique_ptr<VZAEventWriter> writer_;
    std::unique_ptr<VZAEventMetadataRecord> metadataRecord_;
    std::unique_ptr<VZAUserPropertyKeeper> userProperties_;
    std::unique_ptr<VZALifecycleReporter> lifecycle_;

    bool wasEnabledDuringInitialization_ = false;
    std::atomic<double> initTimestamp_{0};
    std::atomic<double> suspendedUploadTimestamp_{0};
    std::atomic<bool> isNetworkRequestPending_{false};
};
