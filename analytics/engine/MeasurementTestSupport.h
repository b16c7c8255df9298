/*
 * Test harness for the measurement controller. SetUp gives each test a fresh temporary sandbox and
 * resets the process-wide settings the controller reads. collaborators() wires in a recording
 * planner and attribution services and an identity over the persisted config, and start() creates
 * the controller on the fixture's virtual clock. The readers (rawEvents, userProperty) run their
 * queries on the controller's worker queue and settle the clock, so their results are complete on
 * return. TearDown drains the clock, releases the controller and restores global state before the
 * sandbox is deleted.
 */
#pragma once
// Test harness for the measurement controller: a sandbox of its own per test (database,
// preferences, keychain), the virtual clock, an identity over per-test settings, a
// recording upload planner and attribution services, and readers of what was stored.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include <filesystem>

#include "analytics/api/VZAAnalytics.h"
#include "analytics/engine/VZAAttributionServices.h"
#include "analytics/engine/VZAMeasurement.h"
#include "analytics/engine/VZAMonitorCapture.h"
#include "analytics/engine/VZAScheduler.h"
#include "analytics/engine/VZAUploadPlanner.h"
#include "analytics/identity/IdentityTestSupport.h"
#include "analytics/identity/VZAAEU.h"
#include "analytics/identity/VZAConsentSettingsUtil.h"
#include "analytics/identity/VZAIdentity.h"
#include "analytics/model/VZAPersistedConfig.h"
#include "analytics/model/VZAUserDefaults.h"
#include "analytics/reporters/VZAScreenViewReporter.h"
#include "analytics/store/VZADatabase.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/FileManager.h"
#include "platform/store/AdNetwork.h"
#include "platform/store/AdvertisingIdentity.h"
#include "platform/store/TrackingAuthorization.h"

inline constexpr const char* kVZAMeasurementTestAppID = "1:123:ios:abc";

// Counts schedule updates and uploads instead of contacting a server. Its network readiness is
// whatever a test sets in networkReady.
class VZAMeasurementTestPlanner : public VZAUploadPlanner {
  public:
    void updateSchedule() override { ++updates; }
    void uploadData() override {
        ++uploads;
        // The back pointer is weak, so an upload arriving after the controller has been released
        // does nothing.
        if (auto m = measurement.lock()) m->terminateBackgroundTask();
    }
    bool isNetworkReadyForRequest() override { return networkReady; }
    // The counters and flags are atomic because the worker queue writes them while the test thread
    // reads them.
    std::atomic<int> updates{0};
    std::atomic<int> uploads{0};
    std::atomic<bool> networkReady{true};
    std::weak_ptr<VZAMeasurement> measurement;
};

// Records calls instead of performing them. Deferred deep link requests, remote config fetches and
// search ad starts are counted, and opened URLs are kept with all their arguments.
class VZAMeasurementTestAttribution : public VZAAttributionServices {
  public:
    struct OpenedURL {
        std::string url;
        std::optional<int64_t> clickMs;
        double eventSeconds;
        VZAParameters parameters;
    };
    bool shouldAllowRequestDeferredDeepLink() override { return allowDeferredDeepLink; }
    void requestDeferredDeepLink() override { ++deferredDeepLinkRequests; }
    void dropExpiredDeferredDeepLink() override {}
    // Called on the worker queue, so opened is appended under mutex, and readers must take the
    // same lock.
    void handleOpenURLOnWorkerQueue(const std::string& url, std::optional<int64_t> clickMs,
                                    double eventSeconds, const VZAParameters& parameters) override {
        std::lock_guard lock(mutex);
        opened.push_back({url, clickMs, eventSeconds, parameters});
    }
    void fetchRemoteConfig() override { ++fetches; }
    void startSearchAdReporter() override { ++searchAdStarts; }
    void setSearchAdReporterEnabled(bool enabled) override { searchAdEnabled = enabled; }

    bool allowDeferredDeepLink = true;
    std::atomic<int> deferredDeepLinkRequests{0};
    std::atomic<int> fetches{0};
    std::atomic<int> searchAdStarts{0};
    std::atomic<bool> searchAdEnabled{false};
    std::mutex mutex;
    std::vector<OpenedURL> opened;
};

class VZAMeasurementTestBase : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the trailing XXXXXX in place to create a unique directory, and the test
        // stops here if that fails.
        std::string templ = (std::filesystem::temp_directory_path() / "vza-measurement-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        root_ = templ;
        fnd::FileManager::setSandboxRoot(root_);
        VZAUserDefaults::resetUserPreferenceForTesting();
        // Fixes the reported system version at 17.4 and keeps the other probes at their defaults,
        // so version-dependent behaviour is the same on every machine.
        auto probes = VDUAppEnvironmentUtil::defaultProbes();
        probes.systemVersion = [] { return std::string("17.4"); };
        VZAAEU::setProbes(probes);
        VZAConsentSettingsUtil::setConsentSettings(std::nullopt);
        store::AdvertisingIdentity::setManager(std::nullopt);
        store::TrackingAuthorization::setStatus(std::nullopt);
        store::AdNetwork::resetForTesting();
        // Events an earlier test left in the held operation queue never reach this test.
        VZAAnalytics::operationQueue().cancelAllOperations();
        VZAAnalytics::setQueuedEventObserver([this](const VZAAnalyticsQueuedEvent& event) {
            std::lock_guard lock(queuedMutex_);
            queued_.push_back(event);
        });
        // Replaces the shared screen view reporter with a fresh one and marks the app active.
        VZAScreenViewReporter::setSharedInstanceForTesting(nullptr);
        VZAScreenViewReporter::sharedInstance()->setAppActive(true);
        persisted_ = VZAPersistedConfig::create("com.vodade.zav.measurement");
        planner_ = std::make_shared<VZAMeasurementTestPlanner>();
        attribution_ = std::make_shared<VZAMeasurementTestAttribution>();
    }
    void TearDown() override {
        // Pending controller work runs before the controller is released, and the second settle
        // runs whatever releasing it scheduled.
        if (measurement_) settle();
        measurement_.reset();
        settle();
        VZAAnalytics::setQueuedEventObserver(nullptr);
        VZAAnalytics::operationQueue().cancelAllOperations();
        // Held as at the start of the process, whatever this test resumed.
        VZAAnalytics::operationQueue().setSuspended(true);
        VZAMeasurement::setRunningRemoteConfig(nullptr);
        store::AdvertisingIdentity::setManager(std::nullopt);
        store::TrackingAuthorization::setStatus(std::nullopt);
        VZAConsentSettingsUtil::setConsentSettings(std::nullopt);
        VZAAEU::setProbes(std::nullopt);
        // The shared monitor sampled this test's messages: forget them before the sandbox goes.
        VZAMeasurement::monitor()->clearMonitoringData();
        // Lets the monitor's clearing finish before the preferences are reset and the sandbox is
        // removed.
        settle();
        VZAUserDefaults::resetUserPreferenceForTesting();
        fnd::FileManager::setSandboxRoot("");
        (void)fnd::FileManager::defaultManager().removeItem(root_);
    }

    // Each call builds a new scheduler, but shares the fixture's persisted config, planner and
    // attribution services.
    VZAMeasurement::Collaborators collaborators() {
        VZAMeasurement::Collaborators c;
        c.persistedConfig = persisted_;
        c.scheduler = std::make_shared<VZAScheduler>(kVZAMeasurementWorkerQueueLabel);
        c.appID = kVZAMeasurementTestAppID;
        c.uploadPlanner = planner_;
        c.attributionServices = attribution_;
        // The identity provider captures its own copy of the shared pointer, so the config lives
        // as long as the provider does.
        auto persisted = persisted_;
        c.identityProvider = [persisted] { return VZAIdentity::create(persisted); };
        // These two callbacks capture this, so they stay valid only while the fixture lives.
        // TearDown releases the controller first.
        c.isVersionSameAsOriginalVersion = [this] { return receiptVersionMatches_.load(); };
        c.eventListenerNotifier = [this](const VZAEvent& event) {
            std::lock_guard lock(listenedMutex_);
            listened_.push_back(event.name());
        };
        return c;
    }
    // A started controller (components made, collection on).
    VZAMeasurement& start(VZAMeasurement::Collaborators c) {
        measurement_ = VZAMeasurement::create(std::move(c));
        // The planner is linked only after create returns, so an upload triggered during creation
        // cannot reach the controller.
        planner_->measurement = measurement_;
        settle();
        return *measurement_;
    }
    VZAMeasurement& start() { return start(collaborators()); }
    // Runs the virtual clock until idle twice in a row. Every helper that schedules work calls
    // this before reading results.
    void settle() {
        clock_.runUntilIdle();
        clock_.runUntilIdle();
    }
    // Because the block runs during settle(), a caller can read what it captured as soon as this
    // returns.
    void onWorker(const std::function<void(VZAMeasurement&)>& block) {
        measurement_->scheduleOnWorkerQueue("test", block);
        settle();
    }

    struct StoredEvent {
        std::string name;
        VZAParameters parameters;
        double timestamp;
        int64_t fingerprint;
        bool realtime;
    };
    std::vector<StoredEvent> rawEvents() {
        std::vector<StoredEvent> events;
        onWorker([&](VZAMeasurement& m) {
            // Ordering by rowid returns events in insertion order.
            auto rows = m.database()->store()->recordsForQuery(
                "SELECT rowid, * FROM raw_events ORDER BY rowid", {}, nullptr);
            // A failed query gives an empty list, and rows that do not decode are skipped.
            for (const auto& row : rows.value_or(std::vector<VZASqlRow>{})) {
                auto data = VZADatabase::rawEventDataFromRow(row, nullptr);
                if (!data) continue;
                const auto& e = *data->rawEvent();
                // is_realtime counts as true only when the column holds the integer 1. NULL or any
                // other type reads as false.
                const auto& flag = row.at("is_realtime");
                events.push_back({e.name(), e.parameters(), e.timestamp(), data->metadataFingerprint(),
                                  std::holds_alternative<int64_t>(flag) && std::get<int64_t>(flag) == 1});
            }
        });
        return events;
    }
    std::vector<std::string> rawEventNames() {
        std::vector<std::string> names;
        for (const auto& e : rawEvents()) names.push_back(e.name);
        return names;
    }
    // Returns nullopt when no property with that name is stored.
    std::optional<VZAUserAttribute> userProperty(const std::string& name) {
        std::optional<VZAUserAttribute> attribute;
        onWorker([&](VZAMeasurement& m) {
            attribute = m.database()->userProperties().userAttributeWithName(name, nullptr);
        });
        return attribute;
    }
    // The events the facade queued for the controller since the last clearQueued().
    std::vector<VZAAnalyticsQueuedEvent> queued() {
        std::lock_guard lock(queuedMutex_);
        return queued_;
    }
    void clearQueued() {
        std::lock_guard lock(queuedMutex_);
        queued_.clear();
    }
    std::vector<std::string> listened() {
        std::lock_guard lock(listenedMutex_);
        return listened_;
    }
    // Returns -1 when the parameter is absent, so tests should not log -1 for a parameter they
    // then check.
    static int64_t intParameter(const VZAParameters& parameters, std::string_view name) {
        const VZAValue* value = parameters.value(name);
        return value ? value->int64Value() : -1;
    }
    // Logs one event through the public entry and waits until it is handled.
    void logPublic(const std::string& name, VZAParameters parameters = {}) {
        // Logged with origin "app" and the second argument true, where logInternal uses "auto" and
        // false. It does not settle, so callers settle before reading the database.
        measurement_->logEventWithOrigin("app", true, name, std::move(parameters),
                                         dispatch::Clock::date().unixSeconds(), true, false, false, nullptr,
                                         std::nullopt);
    }
    void logInternal(const std::string& name, VZAParameters parameters = {}) {
        measurement_->logEventWithOrigin("auto", false, name, std::move(parameters),
                                         dispatch::Clock::date().unixSeconds(), true, false, false, nullptr,
                                         std::nullopt);
    }

    dispatch::VirtualClock clock_;
    VZAIdentityTestRemoteSettings remote_;
    std::string root_;
    std::shared_ptr<VZAPersistedConfig> persisted_;
    std::shared_ptr<VZAMeasurementTestPlanner> planner_;
    std::shared_ptr<VZAMeasurementTestAttribution> attribution_;
    std::shared_ptr<VZAMeasurement> measurement_;
    // Read through isVersionSameAsOriginalVersion each time the controller asks, so a test can
    // flip it after start().
    std::atomic<bool> receiptVersionMatches_{true};
    std::mutex listenedMutex_;
    std::vector<std::string> listened_;
    std::mutex queuedMutex_;
    std::vector<VZAAnalyticsQueuedEvent> queued_;
};

// Applies downloaded settings to the running controller's configuration.
inline void VZAMeasurementTestApplySettings(
    VZAMeasurement& measurement, const std::vector<std::pair<std::string, std::string>>& settings) {
    // Builds a config for the test app ID at version 2, so the controller sees it as applying to
    // itself.
    VZAPBMeasurementConfig config;
    NanoSetString(&config, VZAPBSlot::MeasurementConfig::kAppId, fnd::Value(kVZAMeasurementTestAppID));
    NanoSetInt64(&config, VZAPBSlot::MeasurementConfig::kVersion, 2);
    NanoObjectArray array;
    // Each pair becomes one setting, so {{"measurement.upload.interval", "7200000"}} gives a
    // single setting with that name and value.
    for (const auto& [name, value] : settings) {
        auto setting = std::make_shared<VZAPBSetting>();
        NanoSetString(setting.get(), VZAPBSlot::Setting::kName, fnd::Value(name));
        NanoSetString(setting.get(), VZAPBSlot::Setting::kValue, fnd::Value(value));
        array.push_back(setting);
    }
    NanoSetArray(&config, VZAPBSlot::MeasurementConfig::kSettings, array);
    // Parses directly into the running controller's remote config instance, without going through
    // a download.
    measurement.remoteConfigInstance()->parseRemoteConfigFromMeasurementConfig(config);
}
