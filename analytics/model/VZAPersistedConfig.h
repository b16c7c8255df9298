#pragma once
// VZAPersistedConfig — the analytics library's small persistent state (identifiers, upload
// and back-off times, session state, deep-link and search-ad progress, default event
// parameters, the per-install midnight offset) as typed properties over the preferences
// suite "com.vodade.zav.measurement".
//
// What a caller may rely on:
// - Every access but the search-ad campaign value runs synchronously on the serial queue
//   "VZAPersistedConfig", so callers on any thread see writes in order. Never call it from
//   a block already running on that queue.
// - A burst of typed writes reaches the disk once, one second (on the dispatch clock)
//   after its last write. The few setters that schedule no synchronisation reach disk by
//   the preferences store's own flush one second after the write.
// - A value of the wrong type reads as the default (0, 0.0, false or null).
// - The collection switch lives in the application's own domain and is written through
//   at once; clearValues() empties the suite and leaves the switch alone.
// - midnightOffset() is drawn once per install, uniformly in whole milliseconds from
//   [0, 86,400) seconds, and stays until clearValues().

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "analytics/model/VZAUserDefaults.h"
#include "platform/dispatch/Cancellable.h"
#include "platform/dispatch/Queue.h"

// 0 not set (start options or Info.plist decide), 1 enabled, 2 disabled.
using VZAMeasurementEnabledState = int64_t;

class VZAPersistedConfig : public std::enable_shared_from_this<VZAPersistedConfig> {
  public:
    static constexpr const char* kSuiteName = "com.vodade.zav.measurement";

    // The process's instance; never released.
    static std::shared_ptr<VZAPersistedConfig> sharedInstance();
    // Null for an empty suite name.
    static std::shared_ptr<VZAPersistedConfig> create(std::string suiteName);
    ~VZAPersistedConfig();

    const std::string& name() const { return name_; }
    VZAUserDefaults& userDefaults() { return *userDefaults_; }

    // Generic access (an empty key reads the default).
    int64_t int64ForKey(std::string_view key);
    int64_t int64ForKey(std::string_view key, VZAUserDefaults& defaults);
    double doubleForKey(std::string_view key);
    fnd::Value stringForKey(std::string_view key);
    fnd::Value dictionaryForKey(std::string_view key);
    void setInt64(int64_t value, std::string_view key);
    void setDouble(double value, std::string_view key);
    // A null value removes the key.
    void setString(std::optional<std::string> value, std::string_view key);
    void setDictionary(std::optional<fnd::Dictionary> value, std::string_view key);

    double lastDeleteStaleBundlesTimestamp();
    void setLastDeleteStaleBundlesTimestamp(double value);
    fnd::Value searchAdCampaignValue();
    // Only numbers are stored.
    void setSearchAdCampaignValue(const fnd::Value& value);
    double lastSearchAdLookUpTimestamp();
    void setLastSearchAdLookUpTimestamp(double value);
    int64_t searchAdRetryCount();
    void setSearchAdRetryCount(int64_t value);
    fnd::Value appInstanceID();
    void setAppInstanceID(std::optional<std::string> value);
    // Stores `candidate` unless an app instance ID is stored already, in one step: an ID
    // stored meanwhile by another thread (a reset's given one) is never replaced. Returns
    // the ID stored afterwards.
    std::string setAppInstanceIDIfMissing(const std::string& candidate);
    fnd::Value appIDFromZAV();
    void setAppIDFromZAV(std::optional<std::string> value);
    fnd::Value appIDFromAdzuv();
    void setAppIDFromAdzuv(std::optional<std::string> value);
    fnd::Value hashedResettableDeviceID();
    void setHashedResettableDeviceID(std::optional<std::string> value);
    VZAMeasurementEnabledState measurementEnabledState();
    void setMeasurementEnabledState(VZAMeasurementEnabledState state);
    double lastBackoffTimestamp();
    void setLastBackoffTimestamp(double value);
    double lastSuccessfulUploadTimestamp();
    void setLastSuccessfulUploadTimestamp(double value);
    double lastFailedUploadTimestamp();
    void setLastFailedUploadTimestamp(double value);
    fnd::Value appVersion();
    void setAppVersion(std::optional<std::string> value);
    fnd::Value osVersion();
    void setOSVersion(std::optional<std::string> value);
    double midnightOffset();
    double lastMonitorDataSampledTimestamp();
    void setLastMonitorDataSampledTimestamp(double value);
    int64_t firstOpenTimestampMilliseconds();
    void setFirstOpenTimestampMilliseconds(int64_t value);
    fnd::Value configServerLastModifiedString();
    void setConfigServerLastModifiedString(std::optional<std::string> value);
    fnd::Value loadTimestampValue();
    void setLoadTimestampValue(const fnd::Value& value);
    fnd::Value allowPersonalizedAds();
    void setAllowPersonalizedAds(const fnd::Value& value);
    fnd::Value ruzoduveFeatureRollouts();
    void setRuzoduveFeatureRollouts(std::optional<std::string> value);
    fnd::Value deferredDeepLinkRetrievalComplete();
    void setDeferredDeepLinkRetrievalComplete(const fnd::Value& value);
    int64_t deferredDeepLinkRetryCount();
    void setDeferredDeepLinkRetryCount(int64_t value);
    bool shouldSetLastAdvertisingIDResetUserProperty();
    void setShouldSetLastAdvertisingIDResetUserProperty(bool value);
    bool unmatchedFirstOpenWithoutIDFA();
    void setUnmatchedFirstOpenWithoutIDFA(bool value);
    bool startNewSession();
    void setStartNewSession(bool value);
    double lastSessionActivityClockTime();
    void setLastSessionActivityClockTime(double value);
    double engagementTimeBeforeSessionStart();
    void setEngagementTimeBeforeSessionStart(double value);
    int64_t sessionNumber();
    void setSessionNumber(int64_t value);
    fnd::Value defaultEventParameters();
    void setDefaultEventParameters(std::optional<fnd::Dictionary> value);

    // Empties the suite (the collection switch stays).
    void clearValues();
    void scheduleSynchronizeToDisk();
    void cancelScheduledSynchronize();
    // At once, on the caller's thread.
    void synchronizeToDisk();
    // How many times the suite was synchronised (for tests and diagnostics).
    int64_t synchronizeCount() const { return synchronizeCount_.load(); }

  private:
    explicit VZAPersistedConfig(std::string suiteName);
    fnd::Value objectForKey(std::string_view key);
    // Stores on the queue without scheduling a synchronisation.
    void setObjectUnscheduled(const fnd::Value& value, std::string_view key);
    void setObjectScheduled(const fnd::Value& value, std::string_view key);

    const std::string name_;
    std::unique_ptr<VZAUserDefaults> userDefaults_;
    dispatch::Queue serialQueue_;
    dispatch::Cancellable synchronizeBlock_;  // touched on the serial queue only
    std::atomic<int64_t> synchronizeCount_{0};
};
