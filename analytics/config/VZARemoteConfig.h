#pragma once
// VZARemoteConfig — the measurement configuration the server sends for the app: stored in
// the measurement database, loaded at start, applied as the values in force
// (VZAMeasurementSettings, whose readers it has), and the analytics library's client of
// the experiments manager, whose flags override three switches.
//
// What a caller may rely on:
// - defaultInstance() has no app ID, no database and no configuration: it answers every
//   default, refuses to store (29002) or load (29015), reports 0 as its last update time
//   and never expires.
// - An instance made with a database loads the stored configuration at creation; one made
//   without (tests, tools) holds only what is applied to it.
// - updateMeasurementConfig() stores a configuration of this app ID (and, for the "az"
//   origin, of this Adzuv app ID) and only then applies it: a refused or unstorable one
//   leaves the configuration in force and both caches untouched. What is stored and
//   applied is the configuration trimmed to its bounds (VZAMeasurementConfigBounds); one
//   stored whole by an earlier build is trimmed and stored again when it is loaded.
// - Readers may run on any thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/config/VZAMeasurementSettings.h"
#include "analytics/messages/VZAPBMeasurementConfig.h"
#include "platform/foundation/URL.h"

class VZADatabase;
class VZAEManager;
class VZARemoteConfigExperiments;

class VZARemoteConfig : public VZAMeasurementSettings {
  public:
    static const std::shared_ptr<VZARemoteConfig>& defaultInstance();
    // The configuration in force: the running controller's, else the default instance (so
    // limits are readable before and without a controller). Never null; any thread.
    static std::shared_ptr<VZARemoteConfig> running();
    // The controller installs its configuration at start-up; null goes back to the default.
    static void setRunning(std::shared_ptr<VZARemoteConfig> config);
    // Back to the default, when `config` is the one running (a controller that goes).
    static void clearRunning(const std::shared_ptr<VZARemoteConfig>& config);
    // An instance for the app; the configuration, when given and of the same app ID, is
    // applied. An empty app ID logs 29000 and gives null.
    // With an experiments manager, the instance registers as its client "vez_uzizadirare"
    // (VZARemoteConfigExperiments); without one it has no experiments.
    static std::shared_ptr<VZARemoteConfig> create(std::string appID, const VZAPBMeasurementConfig* config,
                                                   std::shared_ptr<VZAEManager> experimentManager = nullptr);
    // The controller's instance: the configuration stored in `database` is loaded and
    // applied. An empty app ID logs 29000, a null database 29001; both give null. The
    // database is the controller's and outlives the instance (or is detached first with
    // setDatabase(nullptr)). The controller passes the shared experiments manager.
    static std::shared_ptr<VZARemoteConfig> createWithDatabase(
        std::string appID, VZADatabase* database, std::shared_ptr<VZAEManager> experimentManager = nullptr);
    ~VZARemoteConfig() override;
    void setDatabase(VZADatabase* database);

    // Worker queue. Stores and applies a configuration (29002 default instance, 29022
    // Adzuv app ID, 29004 Vodade app ID, 29005 store failure; each answers false).
    bool updateMeasurementConfig(const VZAPBMeasurementConfig& config);
    // The stored configuration; null (29015 default instance, 29016 error, 29017 none).
    std::unique_ptr<VZAPBMeasurementConfig> measurementConfigFromDatabase();
    // A copy of the configuration in force; null without one.
    std::unique_ptr<VZAPBMeasurementConfig> measurementConfig() const;

    // Seconds since 1970 of the last successful fetch, 0 when none (29008 default, 29009).
    double lastRemoteConfigUpdateTimestamp();
    // At least remoteConfigCacheTimeInterval() since the last fetch; never for the default
    // instance (29007).
    bool isExpired();
    // "<configuration base>/config/app/<app ID>?app_instance_id=…&platform=…&zav_version=…".
    // While analytics storage is denied the app instance ID is sent empty; otherwise a
    // missing app instance ID or platform logs 29010 and gives nothing.
    std::optional<fnd::URL> remoteConfigURLWithAppInstanceID(const std::optional<std::string>& appInstanceID,
                                                             const std::optional<std::string>& platform,
                                                             int64_t SDKVersion);

    bool isDefaultInstance() const { return isDefaultInstance_; }
    const std::string& appID() const { return appID_; }

    // Fills both caches from a configuration of this app ID (29012 when its settings
    // cannot be read; another app ID changes nothing).
    void parseRemoteConfigFromMeasurementConfig(const VZAPBMeasurementConfig& config);
    // Both caches emptied; every value answers its default again. The experiments manager
    // is reset too (its snapshots, file and fetch times; a fetch follows).
    void reset();
    // Field 1 of the configuration in force, -1 without one.
    int64_t version() const;

    // The experiments client. Three switches (isNetworkBackgroundSessionEnabled,
    // efficientEngagementReportingEnabled, redundantEngagementRemovalEnabled) take the flag
    // of their name without "measurement.*" when a snapshot carries it.
    // activateNewSnapshot(): after a new-snapshot notice, activates it (the upload cycle calls
    // it when it finds nothing to send); false otherwise.
    bool activateNewSnapshot();
    // The activated experiment IDs, ascending, for every bundle.
    std::vector<int64_t> experimentIDs() const;
    // The boolean value of "random_generator_study_enabled" (false when absent).
    bool currentRandomGeneratorStudyEnabledFlag() const;
    // Null for an instance without experiments manager.
    const std::shared_ptr<VZARemoteConfigExperiments>& experiments() const { return experiments_; }
    bool randomGeneratorStudyEnabled() const { return randomGeneratorsEnabled_.load(); }
    void setRandomGeneratorStudyEnabled(bool on) { randomGeneratorsEnabled_ = on; }
    // What the experiments request carries for this library beyond its flags: nothing
    // unless the random-generator study is on; then "random_uuid" (a new UUID as 32
    // upper-case hex digits) and, when the system's generator delivers, "random_security"
    // (16 secure random bytes as 32 upper-case hex digits).
    std::optional<fnd::Dictionary> dynamicCustomPropertiesForSDKProperty() const;

  private:
    VZARemoteConfig(std::string appID, bool isDefaultInstance);
    void attachExperiments(std::shared_ptr<VZAEManager> experimentManager);
    // Applies a configuration already checked for this app ID and makes it the one in force.
    void adopt(const VZAPBMeasurementConfig& config);

    // The three overridable switches ask the experiments snapshot first.
    fnd::Value experimentFlag(std::string_view name) const override;

    const bool isDefaultInstance_;
    const std::string appID_;
    std::atomic<VZADatabase*> database_{nullptr};
    std::atomic<bool> randomGeneratorsEnabled_{false};
    mutable std::mutex protoMutex_;
    std::unique_ptr<VZAPBMeasurementConfig> remoteConfigProto_;
    std::shared_ptr<VZARemoteConfigExperiments> experiments_;
};
