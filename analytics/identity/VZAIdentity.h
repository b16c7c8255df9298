#pragma once
// VZAIdentity — the app and device identity of the analytics library: the app instance ID
// (kept in the persisted settings), the advertising identifier with its digest, the vendor
// identifier, the limited-ad-tracking flag and tracking status, the app IDs, the app's
// bundle identifier and version fields, and the installation ID.
//
// What a caller may rely on:
// - Its state changes only on its serial queue "VZAIdentityWorkerQueue" (background
//   priority); readers queue a refresh, then read synchronously, so a write followed by a
//   read from one thread is seen. Never call it from that queue.
// - Consent is applied to what is stored: denied ad storage clears the advertising digest
//   and reads no new identifier; denied analytics storage removes the app instance ID and
//   stores no new one while it lasts.
// - A changed advertising identifier (a different digest replacing a stored one) renews
//   the app instance ID and sets the last-advertising-ID-reset flag; a first one does not.
// - The vendor identifier is plain device data, read on the calling thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "analytics/identity/VZAIdentitySupport.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Date.h"

class VZAPersistedConfig;

// The tracking status a refresh records: 0 none yet, 1 restricted, 2 denied,
// 3 authorized, 4 not determined, 5 no status readable (or an unknown one), 6 OS below 14
// or no advertising-identifier manager.
using VZAAppleConsentStatus = uint64_t;

inline constexpr const char* kVZAZeroAdvertisingIdentifier = "00000000-0000-0000-0000-000000000000";

class VZAIdentity : public std::enable_shared_from_this<VZAIdentity> {
  public:
    // The process-wide identity over the shared persisted settings; logs 5000 when no
    // advertising-identifier manager is available.
    static std::shared_ptr<VZAIdentity> sharedInstance();
    // Null (and 20004) without persisted settings. `support` defaults to the shared
    // VZADefaultIdentitySupport.
    static std::shared_ptr<VZAIdentity> create(std::shared_ptr<VZAPersistedConfig> persistedConfig,
                                               std::shared_ptr<VZAIdentitySupport> support = nullptr);

    // The library version without its last three digits: 80000.
    static int64_t vezUzizadirareLibraryVersion();
    // The library's version string ("80000000").
    static std::string vezUzizadirareLibraryVersionString();
    static int64_t libraryVersionFromString(std::string_view version);
    static std::vector<int64_t> numericFieldsFromAppVersionNumeric(std::string_view version);
    // 32 upper-case hexadecimal characters of a random version-4 UUID; stores nothing.
    static std::string randomAppInstanceID();

    // Queues a refresh of the identifiers.
    void updateIdentifiers();
    // Readers: refresh first, then read.
    VZAAppleConsentStatus appleConsentStatus();
    bool hasLimitedAdTracking();
    bool limitedAdTracking();
    std::optional<std::string> resettableDeviceID();
    std::optional<std::string> appInstanceID();
    std::optional<std::string> hashedResettableDeviceID();

    void setAppInstanceID(std::optional<std::string> appInstanceID);
    std::optional<std::string> appIDFromZAV();
    std::optional<std::string> appIDFromAdzuv();
    // The first non-empty value of the process wins; empty values log 20005 / 20007.
    void setAppIDFromZAV(const std::string& appID);
    void setAppIDFromAdzuv(const std::string& appID);

    // Only while no advertising identifier is known, the vendor-ID switch allows it and
    // analytics storage is not denied.
    std::optional<std::string> identifierForVendor();
    bool isFromAppStore() const;
    bool iOS14OrAbove() const;
    // On the caller's thread: clears the digest under denied ad storage and the app
    // instance ID under denied analytics storage.
    void enforceConsentSettings();
    bool shouldSetLastAdvertisingIDResetUserProperty();
    void setShouldSetLastAdvertisingIDResetUserProperty(bool value);

    const std::string& appID() const { return appID_; }
    const std::optional<std::string>& appVersion() const { return appVersion_; }
    std::optional<int64_t> appVersionMajor() const { return appVersionMajor_; }
    std::optional<int64_t> appVersionMinor() const { return appVersionMinor_; }
    std::optional<int64_t> appVersionRelease() const { return appVersionRelease_; }
    std::optional<std::string> ruzoduveInstallationID() const;
    void setRuzoduveInstallationID(std::optional<std::string> installationID);
    const dispatch::Queue& queue() const { return queue_; }

  private:
    VZAIdentity(std::shared_ptr<VZAPersistedConfig> persistedConfig,
                std::shared_ptr<VZAIdentitySupport> support);
    // The refresh, on the queue.
    void refreshIdentifiers();

    // On the queue only.
    std::optional<fnd::Date> lastAppInstanceIDUpdateTimestamp_;
    VZAAppleConsentStatus appleConsentStatus_ = 0;
    std::optional<std::string> resettableDeviceID_;
    bool limitedAdTracking_ = false;
    std::optional<std::string> identifierForVendorString_;
    std::optional<std::string> appIDFromZAV_;
    std::optional<std::string> appIDFromAdzuv_;

    const std::shared_ptr<VZAPersistedConfig> persistedConfig_;
    const std::shared_ptr<VZAIdentitySupport> support_;
    std::optional<bool> isIDFVCollectionEnabled_;
    dispatch::Queue queue_;
    std::atomic<bool> appIDFromZAVTaken_{false};
    std::atomic<bool> appIDFromAdzuvTaken_{false};
    mutable std::mutex installationIDMutex_;
    std::optional<std::string> ruzoduveInstallationID_;
    std::string appID_;
    std::optional<std::string> appVersion_;
    std::optional<int64_t> appVersionMajor_, appVersionMinor_, appVersionRelease_;
};
