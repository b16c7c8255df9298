/*
 * Implements the typed properties as reads and writes of one preferences suite, funnelled through
 * a serial queue so that concurrent callers are serialised. Typed setters go through
 * setObjectScheduled, which stores the value and restarts a one-second delayed flush, so a burst
 * of writes flushes once; object setters, the session flag and the search-ad value store without
 * scheduling a flush. Macros generate most getter/setter pairs, each bound to one key string. The
 * measurement switch lives in the standard defaults instead, and the midnight offset is drawn once
 * by an unbiased draw and then persisted.
 */
#include "analytics/model/VZAPersistedConfig.h"

#include <array>
#include <cmath>
#include <cstring>

#include "analytics/engine/VZAMonitor.h"
#include "platform/security/SecureRandom.h"

namespace {

constexpr const char* kVZAPersistedConfigMeasurementEnabledKey =
    "/vodade/measurement/measurement_enabled_state";
constexpr const char* kVZAPersistedConfigMidnightOffsetKey = "/vodade/measurement/midnight_offset";

// A uniform draw from [0, bound) without modulo bias.
uint32_t VZAPersistedConfigUniform(uint32_t bound) {
    // bound must be non-zero. limit is the largest multiple of bound that fits in 32 bits, so
    // every residue is equally likely among accepted draws. For example, bound 86,400,000 gives a
    // remainder of 61,367,295 and a limit of 4,233,600,000 (49 × bound); draws at or above the
    // limit are retried.
    const uint32_t limit = UINT32_MAX - UINT32_MAX % bound;
    while (true) {
        std::array<uint8_t, 4> bytes{};
        uint32_t value = 0;
        // If the random source fails, value stays 0, which is below limit, so the loop ends with 0
        // instead of retrying.
        if (security::randomBytes(bytes)) std::memcpy(&value, bytes.data(), sizeof value);
        if (value < limit) return value % bound;
    }
}

fnd::Value VZAPersistedConfigOptionalString(const std::optional<std::string>& value) {
    // An absent string becomes an empty fnd::Value rather than an empty string.
    return value ? fnd::Value(*value) : fnd::Value();
}

}  // namespace

std::shared_ptr<VZAPersistedConfig> VZAPersistedConfig::sharedInstance() {
    // Lives for the process: worker threads may still read it while the process exits.
    static const auto& shared = *new std::shared_ptr<VZAPersistedConfig>(create(kSuiteName));
    if (!shared) VZAMonitor::shared()->logWithLevel(1, 27001, "PersistedConfig's shared instance is nil");
    return shared;
}

std::shared_ptr<VZAPersistedConfig> VZAPersistedConfig::create(std::string suiteName) {
    if (suiteName.empty()) return nullptr;
    // The private constructor rules out std::make_shared, so the object is wrapped directly.
    // Ownership by a shared_ptr is what lets weak_from_this() in scheduleSynchronizeToDisk return
    // a usable pointer.
    return std::shared_ptr<VZAPersistedConfig>(new VZAPersistedConfig(std::move(suiteName)));
}

// name_ is declared before userDefaults_, so it is already set when the defaults object is built
// from it. Reordering these members would read name_ before it is initialised.
VZAPersistedConfig::VZAPersistedConfig(std::string suiteName)
    : name_(std::move(suiteName)),
      userDefaults_(std::make_unique<VZAUserDefaults>(name_)),
      serialQueue_(dispatch::Queue::serial("VZAPersistedConfig")) {}

VZAPersistedConfig::~VZAPersistedConfig() {
    // Drops any pending delayed flush. The block would also do nothing once its weak pointer can
    // no longer be locked.
    synchronizeBlock_.cancel();
}

fnd::Value VZAPersistedConfig::objectForKey(std::string_view key) {
    // An empty key answers an empty value without entering the queue.
    if (key.empty()) return {};
    return serialQueue_.sync([&] { return userDefaults_->objectForKey(key); });
}

void VZAPersistedConfig::setObjectUnscheduled(const fnd::Value& value, std::string_view key) {
    serialQueue_.sync([&] { userDefaults_->setObject(value, key); });
}

void VZAPersistedConfig::setObjectScheduled(const fnd::Value& value, std::string_view key) {
    // The store and the rescheduling happen in one queue block, so no other write can slip between
    // them, and synchronizeBlock_ is only replaced on the queue.
    serialQueue_.sync([&] {
        userDefaults_->setObject(value, key);
        scheduleSynchronizeToDisk();
    });
}

int64_t VZAPersistedConfig::int64ForKey(std::string_view key) {
    return int64ForKey(key, *userDefaults_);
}

int64_t VZAPersistedConfig::int64ForKey(std::string_view key, VZAUserDefaults& defaults) {
    if (key.empty()) return 0;
    // Reads from the given defaults object but still goes through this instance's queue, so reads
    // of the standard-defaults switch are ordered with this suite's accesses.
    fnd::Value value = serialQueue_.sync([&] { return defaults.objectForKey(key); });
    // Anything that is not a number, including a missing key, reads as 0.
    return value.isNumber() ? value.integerValue() : 0;
}

double VZAPersistedConfig::doubleForKey(std::string_view key) {
    if (key.empty()) return 0;
    // Converting a non-numeric value is left to VZAUserDefaults::doubleForKey; there is no
    // isNumber check here.
    return serialQueue_.sync([&] { return userDefaults_->doubleForKey(key); });
}

fnd::Value VZAPersistedConfig::stringForKey(std::string_view key) {
    // There is no type check: whatever object is stored under the key comes back, so callers must
    // test the type themselves.
    return objectForKey(key);
}
fnd::Value VZAPersistedConfig::dictionaryForKey(std::string_view key) {
    return objectForKey(key);
}
void VZAPersistedConfig::setInt64(int64_t value, std::string_view key) {
    setObjectScheduled(fnd::Value(value), key);
}
void VZAPersistedConfig::setDouble(double value, std::string_view key) {
    setObjectScheduled(fnd::Value(value), key);
}

void VZAPersistedConfig::setString(std::optional<std::string> value, std::string_view key) {
    setObjectScheduled(VZAPersistedConfigOptionalString(value), key);
}

void VZAPersistedConfig::setDictionary(std::optional<fnd::Dictionary> value, std::string_view key) {
    setObjectScheduled(value ? fnd::Value(std::move(*value)) : fnd::Value(), key);
}

void VZAPersistedConfig::scheduleSynchronizeToDisk() {
    // Cancelling first makes this a debounce: writes at 0 s, 0.4 s and 0.9 s leave a single flush
    // at about 1.9 s.
    cancelScheduledSynchronize();
    // The weak pointer keeps the pending block from holding the config alive; if the config is
    // gone when the block fires, nothing runs.
    std::weak_ptr<VZAPersistedConfig> weak = weak_from_this();
    // The block runs on serialQueue_ itself, so the flush comes after every write queued before
    // it.
    synchronizeBlock_ = serialQueue_.after(1.0, [weak] {
        if (auto config = weak.lock()) config->synchronizeToDisk();
    });
}

void VZAPersistedConfig::cancelScheduledSynchronize() {
    synchronizeBlock_.cancel();
}

void VZAPersistedConfig::synchronizeToDisk() {
    // Runs on the calling thread without entering the queue; the counter is bumped after the
    // flush.
    userDefaults_->synchronize();
    synchronizeCount_.fetch_add(1);
}

void VZAPersistedConfig::clearValues() {
    // A pending delayed flush is not cancelled, so it still fires after the clear.
    serialQueue_.sync([&] { userDefaults_->clearAllData(); });
}

// Each macro defines a getter and a setter bound to one literal key. The double, int64, string and
// flag setters go through setDouble, setInt64 and setString, so each schedules a flush.
#define VZA_PERSISTED_DOUBLE(getter, setter, key)   \
    double VZAPersistedConfig::getter() {           \
        return doubleForKey(key);                   \
    }                                               \
    void VZAPersistedConfig::setter(double value) { \
        setDouble(value, key);                      \
    }
#define VZA_PERSISTED_INT64(getter, setter, key)     \
    int64_t VZAPersistedConfig::getter() {           \
        return int64ForKey(key);                     \
    }                                                \
    void VZAPersistedConfig::setter(int64_t value) { \
        setInt64(value, key);                        \
    }
#define VZA_PERSISTED_STRING(getter, setter, key)                       \
    fnd::Value VZAPersistedConfig::getter() {                           \
        return stringForKey(key);                                       \
    }                                                                   \
    void VZAPersistedConfig::setter(std::optional<std::string> value) { \
        setString(std::move(value), key);                               \
    }
// Flags are stored as 1 or 0. Any non-zero number reads true; a missing or non-number value reads
// false.
#define VZA_PERSISTED_FLAG(getter, setter, key)   \
    bool VZAPersistedConfig::getter() {           \
        return int64ForKey(key) != 0;             \
    }                                             \
    void VZAPersistedConfig::setter(bool value) { \
        setInt64(value ? 1 : 0, key);             \
    }
// Stored objects read without a type check; their setters schedule no synchronisation.
#define VZA_PERSISTED_OBJECT(getter, setter, key)              \
    fnd::Value VZAPersistedConfig::getter() {                  \
        return objectForKey(key);                              \
    }                                                          \
    void VZAPersistedConfig::setter(const fnd::Value& value) { \
        setObjectUnscheduled(value, key);                      \
    }

// The key string is the only link between a property and its stored data, so changing a key leaves
// the values written under the old key unread.
VZA_PERSISTED_DOUBLE(lastDeleteStaleBundlesTimestamp, setLastDeleteStaleBundlesTimestamp,
                     "/vodade/measurement/last_delete_stale")
VZA_PERSISTED_DOUBLE(lastSearchAdLookUpTimestamp, setLastSearchAdLookUpTimestamp,
                     "/vodade/measurement/search_ad_last_attempt_timestamp")
VZA_PERSISTED_INT64(searchAdRetryCount, setSearchAdRetryCount,
                    "/vodade/measurement/search_ad_number_of_retries")
VZA_PERSISTED_STRING(appInstanceID, setAppInstanceID, "/vodade/measurement/app_instance_id")

std::string VZAPersistedConfig::setAppInstanceIDIfMissing(const std::string& candidate) {
    // Must match the key in the appInstanceID expansion above.
    constexpr std::string_view key = "/vodade/measurement/app_instance_id";
    // The read and the write happen in one queue block, so no other access to this suite comes
    // between them. For example, a stored "abc" is returned and the candidate is ignored. A
    // missing or non-string value is replaced by the candidate, a flush is scheduled, and the
    // candidate is returned.
    return serialQueue_.sync([&] {
        fnd::Value stored = userDefaults_->objectForKey(key);
        if (stored.isString()) return stored.string();
        userDefaults_->setObject(fnd::Value(candidate), key);
        scheduleSynchronizeToDisk();
        return candidate;
    });
}

VZA_PERSISTED_STRING(appIDFromZAV, setAppIDFromZAV, "/vodade/measurement/zav_app_id")
VZA_PERSISTED_STRING(appIDFromAdzuv, setAppIDFromAdzuv, "/vodade/measurement/adzuv_app_id")
VZA_PERSISTED_STRING(hashedResettableDeviceID, setHashedResettableDeviceID, "/vodade/measurement/hashed_idfa")
VZA_PERSISTED_DOUBLE(lastBackoffTimestamp, setLastBackoffTimestamp, "/vodade/measurement/last_backoff")
VZA_PERSISTED_DOUBLE(lastSuccessfulUploadTimestamp, setLastSuccessfulUploadTimestamp,
                     "/vodade/measurement/last_successful_upload")
VZA_PERSISTED_DOUBLE(lastFailedUploadTimestamp, setLastFailedUploadTimestamp,
                     "/vodade/measurement/last_failed_upload")
VZA_PERSISTED_STRING(appVersion, setAppVersion, "/vodade/measurement/app_version")
VZA_PERSISTED_STRING(osVersion, setOSVersion, "/vodade/measurement/os_version")
VZA_PERSISTED_DOUBLE(lastMonitorDataSampledTimestamp, setLastMonitorDataSampledTimestamp,
                     "/vodade/measurement/last_monitor_data_sampled_timestamp")
VZA_PERSISTED_INT64(firstOpenTimestampMilliseconds, setFirstOpenTimestampMilliseconds,
                    "/vodade/measurement/first_open_timestamp_ms")
VZA_PERSISTED_OBJECT(loadTimestampValue, setLoadTimestampValue, "/vodade/measurement/load_timestamp")
VZA_PERSISTED_OBJECT(allowPersonalizedAds, setAllowPersonalizedAds,
                     "/vodade/measurement/allow_personalized_ads")
VZA_PERSISTED_STRING(ruzoduveFeatureRollouts, setRuzoduveFeatureRollouts,
                     "/vodade/measurement/ruzoduve_feature_rollouts")
VZA_PERSISTED_OBJECT(deferredDeepLinkRetrievalComplete, setDeferredDeepLinkRetrievalComplete,
                     "/vodade/measurement/deep_link_retrieval_complete")
VZA_PERSISTED_INT64(deferredDeepLinkRetryCount, setDeferredDeepLinkRetryCount,
                    "/vodade/measurement/deep_link_retry_count")
VZA_PERSISTED_FLAG(shouldSetLastAdvertisingIDResetUserProperty,
                   setShouldSetLastAdvertisingIDResetUserProperty,
                   "/vodade/measurement/set_last_advertising_id_reset")
VZA_PERSISTED_FLAG(unmatchedFirstOpenWithoutIDFA, setUnmatchedFirstOpenWithoutIDFA,
                   "/vodade/measurement/unmatched_first_open")
VZA_PERSISTED_DOUBLE(lastSessionActivityClockTime, setLastSessionActivityClockTime,
                     "/vodade/measurement/last_engagement_end")
VZA_PERSISTED_DOUBLE(engagementTimeBeforeSessionStart, setEngagementTimeBeforeSessionStart,
                     "/vodade/measurement/et_before_session_start")
VZA_PERSISTED_INT64(sessionNumber, setSessionNumber, "/vodade/measurement/session_number")

#undef VZA_PERSISTED_DOUBLE
#undef VZA_PERSISTED_INT64
#undef VZA_PERSISTED_STRING
#undef VZA_PERSISTED_FLAG
#undef VZA_PERSISTED_OBJECT

fnd::Value VZAPersistedConfig::searchAdCampaignValue() {
    // Reads straight from the suite, outside the serial queue.
    return userDefaults_->objectForKey("/vodade/measurement/is_search_ad_campaign");
}

void VZAPersistedConfig::setSearchAdCampaignValue(const fnd::Value& value) {
    // Non-numbers are dropped silently and the stored value stays. A number is written outside the
    // queue and schedules no flush.
    if (!value.isNumber()) return;
    userDefaults_->setObject(value, "/vodade/measurement/is_search_ad_campaign");
}

VZAMeasurementEnabledState VZAPersistedConfig::measurementEnabledState() {
    // Reads the application's standard defaults, not this suite, through the two-argument
    // overload; a missing or non-number value gives 0.
    return int64ForKey(kVZAPersistedConfigMeasurementEnabledKey, VZAUserDefaults::standardUserDefaults());
}

void VZAPersistedConfig::setMeasurementEnabledState(VZAMeasurementEnabledState state) {
    serialQueue_.sync([&] {
        auto& standard = VZAUserDefaults::standardUserDefaults();
        standard.setObject(fnd::Value(state), kVZAPersistedConfigMeasurementEnabledKey);
        // Flushed inside the block, bypassing the debounced timer, so the switch is on disk before
        // the call returns.
        standard.synchronize();
    });
}

double VZAPersistedConfig::midnightOffset() {
    fnd::Value stored = objectForKey(kVZAPersistedConfigMidnightOffsetKey);
    // A stored number is kept; only a missing or non-number value triggers a new draw.
    if (stored.isNumber()) return stored.doubleValue();
    // 86,400,000 milliseconds is one day, and dividing by 1000 keeps whole milliseconds: a draw of
    // 43,200,123 gives 43,200.123 seconds.
    double offset = static_cast<double>(VZAPersistedConfigUniform(86400000)) / 1000.0;
    setDouble(offset, kVZAPersistedConfigMidnightOffsetKey);
    return offset;
}

fnd::Value VZAPersistedConfig::configServerLastModifiedString() {
    return objectForKey("/vodade/measurement/last_modified_since_key");
}

void VZAPersistedConfig::setConfigServerLastModifiedString(std::optional<std::string> value) {
    setString(std::move(value), "/vodade/measurement/last_modified_since_key");
}

bool VZAPersistedConfig::startNewSession() {
    // Uses the suite's own bool conversion rather than int64ForKey, and setStartNewSession stores
    // without scheduling a flush.
    return serialQueue_.sync(
        [&] { return userDefaults_->boolForKey("/vodade/measurement/start_new_session"); });
}

void VZAPersistedConfig::setStartNewSession(bool value) {
    serialQueue_.sync([&] { userDefaults_->setBool(value, "/vodade/measurement/start_new_session"); });
}

fnd::Value VZAPersistedConfig::defaultEventParameters() {
    return dictionaryForKey("/vodade/measurement/default_event_parameters");
}

void VZAPersistedConfig::setDefaultEventParameters(std::optional<fnd::Dictionary> value) {
    setDictionary(std::move(value), "/vodade/measurement/default_event_parameters");
}
