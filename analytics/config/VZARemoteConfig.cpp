/*
 * Holds the app's server-sent measurement configuration and its link to the experiments manager.
 * Both factories reject an empty app ID. They build an instance, attach an experiments client and
 * apply a configuration whose app ID matches, either one passed in or one loaded from the
 * database. adopt() keeps a copy under protoMutex_ and then fills the base-class caches through
 * parseRemoteConfigFromMeasurementConfig(). updateMeasurementConfig() checks, trims and stores a
 * configuration before adopting it. The random-generator flag is cached in an atomic and re-read
 * after attaching, activating a snapshot or resetting.
 */
#include "analytics/config/VZARemoteConfig.h"

#include <cmath>
#include <map>
#include <string>

#include "analytics/config/VZAMeasurementConfigBounds.h"
#include "analytics/config/VZARemoteConfigExperiments.h"
#include "analytics/config/VZAServiceEndpoints.h"
#include "analytics/engine/VZAMonitor.h"
#include "analytics/engine/VZAScheduler.h"
#include "analytics/experiments/VZAEManager.h"
#include "analytics/identity/VZAConsentSettingsUtil.h"
#include "analytics/identity/VZAIdentifiers.h"
#include "analytics/identity/VZALibraryVersion.h"
#include "analytics/messages/NanoAccessors.h"
#include "analytics/messages/VZAPBSetting.h"
#include "analytics/model/VZAQueryString.h"
#include "analytics/store/VZADatabase.h"
#include "platform/dispatch/Clock.h"
#include "platform/foundation/UUID.h"
#include "platform/security/SecureRandom.h"

VZARemoteConfig::VZARemoteConfig(std::string appID, bool isDefaultInstance)
    : isDefaultInstance_(isDefaultInstance), appID_(std::move(appID)) {}

const std::shared_ptr<VZARemoteConfig>& VZARemoteConfig::defaultInstance() {
    // Built with new because the constructor is private. The function-local static is created
    // once, and the same object is handed out for the life of the process.
    static const std::shared_ptr<VZARemoteConfig> shared(new VZARemoteConfig("", true));
    return shared;
}

std::shared_ptr<VZARemoteConfig> VZARemoteConfig::running() {
    // The installed settings may be null or another VZAMeasurementSettings subclass; in either
    // case the cast gives null and the default instance answers.
    if (auto config = std::dynamic_pointer_cast<VZARemoteConfig>(VZAMeasurementSettings::installed()))
        return config;
    return defaultInstance();
}

void VZARemoteConfig::setRunning(std::shared_ptr<VZARemoteConfig> config) {
    VZAMeasurementSettings::install(std::move(config));
}

void VZARemoteConfig::clearRunning(const std::shared_ptr<VZARemoteConfig>& config) {
    VZAMeasurementSettings::uninstall(config);
}

std::shared_ptr<VZARemoteConfig> VZARemoteConfig::create(std::string appID,
                                                         const VZAPBMeasurementConfig* config,
                                                         std::shared_ptr<VZAEManager> experimentManager) {
    if (appID.empty()) {
        VZAMonitor::shared()->logWithLevel(1, 29000,
                                           "Cannot init remote configuration without valid Vodade App ID");
        return nullptr;
    }
    // Every instance made here has a non-empty app ID. So a config field read with value_or("")
    // can never match it when the field is absent.
    std::shared_ptr<VZARemoteConfig> instance(new VZARemoteConfig(std::move(appID), false));
    instance->attachExperiments(std::move(experimentManager));
    if (config) {
        auto appIDOfConfig = NanoGetString(config, VZAPBSlot::MeasurementConfig::kAppId);
        // A configuration of another app ID, or one with no app ID, is ignored silently: the
        // instance is still returned, with no configuration.
        if (appIDOfConfig && *appIDOfConfig == instance->appID()) {
            instance->adopt(*config);
        }
    }
    return instance;
}

std::shared_ptr<VZARemoteConfig> VZARemoteConfig::createWithDatabase(
    std::string appID, VZADatabase* database, std::shared_ptr<VZAEManager> experimentManager) {
    const auto& monitor = VZAMonitor::shared();
    if (appID.empty()) {
        monitor->logWithLevel(1, 29000, "Cannot init remote configuration without valid Vodade App ID");
        return nullptr;
    }
    if (!database) {
        monitor->logWithLevel(1, 29001, "Cannot init remote configuration without valid database");
        return nullptr;
    }
    std::shared_ptr<VZARemoteConfig> instance(new VZARemoteConfig(std::move(appID), false));
    instance->database_ = database;
    instance->attachExperiments(std::move(experimentManager));
    // Loading goes through the same background-thread check as a direct call to
    // measurementConfigFromDatabase().
    if (auto stored = instance->measurementConfigFromDatabase()) {
        // What was stored was checked when it was stored; a file from another app ID is
        // still not applied.
        if (NanoGetString(stored.get(), VZAPBSlot::MeasurementConfig::kAppId).value_or("") ==
            instance->appID()) {
            // One stored before configurations were bounded is trimmed now and stored again
            // (its fetch time kept), so it costs its size at this launch only.
            if (VZAMeasurementConfigBounds::trim(*stored)) {
                fnd::Error error;
                // A failed re-store is only logged; the trimmed copy is still applied on the next
                // step, so memory and disk may differ until the next update.
                if (!database->measurementConfig().replaceRemoteConfig(*stored, &error))
                    VZAMonitor::shared()->logWithLevel(1, 29005, "Cannot store config into the database",
                                                       error);
            }
            instance->adopt(*stored);
        }
    }
    return instance;
}

void VZARemoteConfig::setDatabase(VZADatabase* database) {
    if (!isDefaultInstance_) database_ = database;
}

void VZARemoteConfig::adopt(const VZAPBMeasurementConfig& config) {
    {
        // The lock covers only the swap of the copy. readers of measurementConfig() and version()
        // see either the old or the new configuration whole, while cache filling runs unlocked.
        std::lock_guard lock(protoMutex_);
        remoteConfigProto_ = std::make_unique<VZAPBMeasurementConfig>(config);
    }
    parseRemoteConfigFromMeasurementConfig(config);
}

bool VZARemoteConfig::updateMeasurementConfig(const VZAPBMeasurementConfig& config) {
    VZAScheduler::checkOnBackgroundThreadWithMethodName("updateMeasurementConfig");
    const auto& monitor = VZAMonitor::shared();
    if (isDefaultInstance_) {
        monitor->logWithLevel(2, 29002, "Cannot update the default measurement configuration");
        return false;
    }
    // Only for the "az" origin must a second app-ID field also equal this app ID. Because this app
    // ID is non-empty, an absent field fails the check.
    if (VZAIdentifiers::sharedInstance().origin().value_or("") == "az" &&
        NanoGetString(&config, VZAPBSlot::MeasurementConfig::kAdzuvAppId).value_or("") != appID()) {
        monitor->logWithLevel(2, 29022, "Cannot set measurement config when Adzuv App ID does not match");
        return false;
    }
    if (NanoGetString(&config, VZAPBSlot::MeasurementConfig::kAppId).value_or("") != appID()) {
        monitor->logWithLevel(2, 29004, "Cannot set measurement config when Vodade App ID does not match");
        return false;
    }
    // The database is checked after the ID checks, so a mismatched configuration is refused with
    // its own code even when no database is set.
    VZADatabase* database = database_.load();
    if (!database) {
        monitor->logWithLevel(1, 29005, "Cannot store config into the database");
        return false;
    }
    // What is stored is what is kept: the configuration is trimmed and encoded again first.
    VZAPBMeasurementConfig bounded(config);
    // The result of trim() is not needed here: the copy is stored and adopted whether or not
    // anything was cut. The configuration in force is therefore always the stored one.
    VZAMeasurementConfigBounds::trim(bounded);
    fnd::Error error;
    if (!database->measurementConfig().updateRemoteConfig(bounded, &error)) {
        monitor->logWithLevel(1, 29005, "Cannot store config into the database", error);
        return false;
    }
    adopt(bounded);
    return true;
}

std::unique_ptr<VZAPBMeasurementConfig> VZARemoteConfig::measurementConfigFromDatabase() {
    VZAScheduler::checkOnBackgroundThreadWithMethodName("measurementConfigFromDatabase");
    const auto& monitor = VZAMonitor::shared();
    VZADatabase* database = database_.load();
    // The default instance and an instance without a database get the same refusal and log code.
    if (isDefaultInstance_ || !database) {
        monitor->logWithLevel(
            2, 29015,
            "Cannot retrieve a measurement configuration from the database for the default instance");
        return nullptr;
    }
    fnd::Error error;
    auto config = database->measurementConfig().queryMeasurementConfig(&error);
    if (!config) {
        // A null result with a zero error code means nothing is stored yet (level 7). A non-zero
        // code is a real read failure (level 2).
        if (error.code() != 0)
            monitor->logWithLevel(2, 29016, "Cannot retrieve configuration data from database. Error", error);
        else
            monitor->logWithLevel(
                7, 29017,
                "Configuration was not found in database. The configuration will be fetched "
                "from the network when necessary");
    }
    return config;
}

VZARemoteConfig::~VZARemoteConfig() {
    // Detaching drops the provider lambda that captured this. A properties request arriving later
    // then answers nullopt instead of calling into a destroyed object.
    if (experiments_) experiments_->detach();
}

void VZARemoteConfig::attachExperiments(std::shared_ptr<VZAEManager> experimentManager) {
    // Without a manager, experiments_ stays null. Every experiment query then answers empty or
    // false, and randomGeneratorsEnabled_ keeps its initial false.
    if (!experimentManager) return;
    // The provider is detached before this object goes (see the destructor).
    experiments_ = VZARemoteConfigExperiments::create(
        std::move(experimentManager), VZALibraryVersionNumber(kVZALibraryVersionString),
        [this]() -> std::optional<std::map<std::string, std::string>> {
            auto properties = dynamicCustomPropertiesForSDKProperty();
            if (!properties) return std::nullopt;
            std::map<std::string, std::string> out;
            // Each fnd::Value is flattened with stringValue(). Because std::map is ordered, the
            // properties go out sorted by key.
            for (const auto& [key, value] : *properties) out[key] = value.stringValue();
            return out;
        });
    // Read after create(), which has already tried to activate a pending snapshot, so the flag may
    // come from that snapshot rather than from the default 0.
    randomGeneratorsEnabled_ = currentRandomGeneratorStudyEnabledFlag();
}

bool VZARemoteConfig::activateNewSnapshot() {
    // Short-circuits: there is no re-read of the flag unless a client exists, a new-snapshot
    // notice was pending and its activation succeeded.
    if (!experiments_ || !experiments_->activateNewSnapshot()) return false;
    randomGeneratorsEnabled_ = currentRandomGeneratorStudyEnabledFlag();
    return true;
}

std::vector<int64_t> VZARemoteConfig::experimentIDs() const {
    return experiments_ ? experiments_->experimentIDs() : std::vector<int64_t>{};
}

bool VZARemoteConfig::currentRandomGeneratorStudyEnabledFlag() const {
    // flag() includes the registered integer default 0. With no snapshot the answer is therefore
    // the default's boolValue(), which the header states as false.
    return experiments_ && experiments_->flag("random_generator_study_enabled").boolValue();
}

fnd::Value VZARemoteConfig::experimentFlag(std::string_view name) const {
    // A null Value tells the base class that no snapshot overrides the switch, so the switch keeps
    // its configured setting.
    return experiments_ ? experiments_->snapshotFlag(std::string(name)) : fnd::Value();
}

std::optional<fnd::Dictionary> VZARemoteConfig::dynamicCustomPropertiesForSDKProperty() const {
    // Reads the cached atomic, not the live flag. setRandomGeneratorStudyEnabled() can therefore
    // turn these properties on or off independently of experiments.
    if (!randomGeneratorStudyEnabled()) return std::nullopt;
    fnd::Dictionary properties{{"random_uuid", fnd::Value(fnd::UUID::random().compactString())}};
    uint8_t bytes[16];
    // If the secure generator fails, only "random_uuid" is sent.
    if (security::randomBytes(bytes)) {
        static constexpr char kDigits[] = "0123456789ABCDEF";
        std::string text;
        for (uint8_t byte : bytes) {
            // The high nibble comes first. For example, byte 0xA7 gives 'A' from index 10, then
            // '7', so 16 bytes give 32 characters.
            text += kDigits[byte >> 4];
            text += kDigits[byte & 0xF];
        }
        properties.set("random_security", fnd::Value(text));
    }
    return properties;
}

std::unique_ptr<VZAPBMeasurementConfig> VZARemoteConfig::measurementConfig() const {
    std::lock_guard lock(protoMutex_);
    // A copy is returned, made under the lock, so callers cannot change or race with the
    // configuration in force.
    return remoteConfigProto_ ? std::make_unique<VZAPBMeasurementConfig>(*remoteConfigProto_) : nullptr;
}

double VZARemoteConfig::lastRemoteConfigUpdateTimestamp() {
    const auto& monitor = VZAMonitor::shared();
    VZADatabase* database = database_.load();
    if (isDefaultInstance_ || !database) {
        monitor->logWithLevel(
            2, 29008, "Cannot fetch the last configuration update timestamp from the default instance");
        return 0;
    }
    fnd::Error error;
    auto timestamp = database->measurementConfig().lastRemoteConfigUpdateTimestamp(&error);
    // A null timestamp with error code 0 means no fetch was recorded. It is not logged and reads
    // as 0.
    if (!timestamp && error.code() != 0)
        monitor->logWithLevel(4, 29009, "Failed to query last configuration update timestamp. Error", error);
    return timestamp.value_or(0);
}

bool VZARemoteConfig::isExpired() {
    if (isDefaultInstance_) {
        VZAMonitor::shared()->logWithLevel(
            2, 29007, "Cannot fetch the last update timestamp from the default configuration");
        return false;
    }
    const double now = dispatch::Clock::date().unixSeconds();
    // fabs makes a timestamp ahead of the clock count as elapsed as well. For example, with last
    // 1000, now 4700 and interval 3600, the distance 3700 ≥ 3600 gives expired. With no fetch
    // recorded (0), the distance equals the current Unix seconds.
    return std::fabs(now - lastRemoteConfigUpdateTimestamp()) >= remoteConfigCacheTimeInterval();
}

std::optional<fnd::URL> VZARemoteConfig::remoteConfigURLWithAppInstanceID(
    const std::optional<std::string>& appInstanceID, const std::optional<std::string>& platform,
    int64_t SDKVersion) {
    std::optional<std::string> instance = appInstanceID;
    // Denied storage skips the missing-value check entirely. The app instance ID is replaced by
    // "", and a missing platform is also sent as "".
    if (VZAConsentSettingsUtil::isAnalyticsStorageDenied()) {
        instance = std::string();
    } else if (!appInstanceID || !platform) {
        VZAMonitor::shared()->logWithLevel(
            2, 29010,
            "Cannot create a URL to fetch a configuration with empty app instance ID or empty platform (app "
            "instance, platform)",
            appInstanceID ? fnd::Value(*appInstanceID) : fnd::Value(),
            platform ? fnd::Value(*platform) : fnd::Value());
        return std::nullopt;
    }
    fnd::Dictionary query{{"app_instance_id", fnd::Value(instance.value_or(""))},
                          {"platform", fnd::Value(platform.value_or(""))},
                          {"zav_version", fnd::Value(SDKVersion)}};
    // Only the app ID is escaped in the path. If parse fails, the nullopt is returned as is,
    // without a log.
    return fnd::URL::parse(VZAServiceEndpoints::configurationBaseURL() + "/config/app/" +
                           VZAQueryEscape(appID()) + "?" + VZAQueryString(query));
}

void VZARemoteConfig::parseRemoteConfigFromMeasurementConfig(const VZAPBMeasurementConfig& config) {
    const auto& monitor = VZAMonitor::shared();
    // The settings array is checked before the app ID, so a configuration of another app ID
    // without settings still logs 29012.
    if (!NanoGetArray(&config, VZAPBSlot::MeasurementConfig::kSettings, &VZAPBSetting::wrapperClass)) {
        monitor->logWithLevel(2, 29012, "Cannot parse empty measurement config. Using default values");
        return;
    }
    // Another app ID returns silently and leaves the caches as they were.
    if (NanoGetString(&config, VZAPBSlot::MeasurementConfig::kAppId).value_or("") != appID()) return;
    cacheConfiguration(config);
    if (NanoHasField(&config, VZAPBSlot::MeasurementConfig::kVersion))
        monitor->logWithLevel(7, 29014, "Successfully parsed a configuration. Version",
                              NanoGetInt64(&config, VZAPBSlot::MeasurementConfig::kVersion));
}

// The caches are cleared for every instance. The stored copy is dropped only for non-default
// instances.
void VZARemoteConfig::reset() {
    clearCaches();
    if (!isDefaultInstance_) {
        std::lock_guard lock(protoMutex_);
        remoteConfigProto_.reset();
    }
    if (experiments_) experiments_->resetManager();
    // Re-read after the manager reset, so the cached flag follows whatever the reset manager now
    // answers.
    randomGeneratorsEnabled_ = currentRandomGeneratorStudyEnabledFlag();
}

int64_t VZARemoteConfig::version() const {
    std::lock_guard lock(protoMutex_);
    if (!remoteConfigProto_ ||
        !NanoHasField(remoteConfigProto_.get(), VZAPBSlot::MeasurementConfig::kVersion))
        return -1;
    // Reached only when the field is present; an absent field has already returned -1 above.
    return NanoGetInt64(remoteConfigProto_.get(), VZAPBSlot::MeasurementConfig::kVersion);
}
