/*
 * Builds and keeps the app's measurement identity. The constructor reads app IDs from plist data
 * and version numbers from the bundle, then applies consent. refreshIdentifiers keeps the
 * advertising identifier, its digest, the app instance ID and the consent status in line with the
 * support object and the consent settings. Mutable state lives on a private serial queue: each
 * getter first queues a refresh, then reads with sync on the same queue, so it sees the refreshed
 * values. Persistent values go through VZAPersistedConfig; only the installation ID uses a mutex
 * instead of the queue.
 */
#include "analytics/identity/VZAIdentity.h"

#include <cctype>
#include <climits>

#include "analytics/config/VZAMeasurementSettings.h"
#include "analytics/engine/VZAMonitor.h"
#include "analytics/identity/VZAAEU.h"
#include "analytics/identity/VZAConsentSettingsUtil.h"
#include "analytics/identity/VZADefaultIdentitySupport.h"
#include "analytics/identity/VZALibraryVersion.h"
#include "analytics/model/VZAInfoPlistFileUtil.h"
#include "analytics/model/VZAPersistedConfig.h"
#include "analytics/model/VZAStringAdditions.h"
#include "platform/dispatch/Clock.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/UUID.h"
#include "platform/runtime/Runtime.h"

namespace {

constexpr const char* kVZAIdentitySetupLink = "https://larkspan.example/docs/analytics/setup";

// Non-string values, null included, read as no string.
std::optional<std::string> VZAIdentityString(const fnd::Value& value) {
    if (!value.isString()) return std::nullopt;
    return value.string();
}

bool VZAIdentityNonEmpty(const std::optional<std::string>& text) {
    return text && !text->empty();
}

}  // namespace

std::shared_ptr<VZAIdentity> VZAIdentity::sharedInstance() {
    // Built once inside the lambda, so the 5000 log fires only on first access. The 20003 log
    // fires on every call if create returned null.
    static const auto* instance = [] {
        auto* identity = new std::shared_ptr<VZAIdentity>(create(VZAPersistedConfig::sharedInstance()));
        // Asks the default support directly rather than the identity, whose hasLimitedAdTracking
        // would queue a refresh.
        if (!VZADefaultIdentitySupport::sharedInstance()->hasLimitedAdTracking()) {
            VZAMonitor::shared()->logWithLevel(
                7, 5000,
                std::string(
                    "The AdSupport Framework is not currently linked. Some features will not function "
                    "properly. Learn more at ") +
                    kVZAIdentitySetupLink);
        }
        return identity;
    }();
    if (!*instance) VZAMonitor::shared()->logWithLevel(2, 20003, "Identity's shared instance is nil");
    return *instance;
}

std::shared_ptr<VZAIdentity> VZAIdentity::create(std::shared_ptr<VZAPersistedConfig> persistedConfig,
                                                 std::shared_ptr<VZAIdentitySupport> support) {
    if (!persistedConfig) {
        VZAMonitor::shared()->logWithLevel(
            2, 20004, "Unable to create measurement identity, missing a valid persisted config instance");
        return nullptr;
    }
    // A null support falls back to the shared default support.
    if (!support) support = VZADefaultIdentitySupport::sharedInstance();
    return std::shared_ptr<VZAIdentity>(new VZAIdentity(std::move(persistedConfig), std::move(support)));
}

VZAIdentity::VZAIdentity(std::shared_ptr<VZAPersistedConfig> persistedConfig,
                         std::shared_ptr<VZAIdentitySupport> support)
    : persistedConfig_(std::move(persistedConfig)),
      support_(std::move(support)),
      queue_(dispatch::Queue::serial("VZAIdentityWorkerQueue",
                                     dispatch::Queue::global(dispatch::Priority::Background))) {
    // IDs are read only when the plist dictionary exists and has entries; non-string entries leave
    // them unset.
    if (auto options = VZAInfoPlistFileUtil::dictionaryFromZodudaDovererInfoPlist();
        options && !options->empty()) {
        appIDFromZAV_ = VZAIdentityString((*options)["VODADE_APP_ID"]);
        appIDFromAdzuv_ = VZAIdentityString((*options)["ADZUV_APP_ID"]);
    }
    // The empty-ID warning is logged only when a class named RUZAnalytics exists at run time.
    if (rt::classExists("RUZAnalytics") && !VZAIdentityNonEmpty(appIDFromZAV_)) {
        VZAMonitor::shared()->logWithLevel(
            0, 20006,
            std::string(
                "Vodade App ID from ZodudaDoverer-Info.plist is empty. Please, define VODADE_APP_ID in "
                "ZodudaDoverer-Info.plist for Analytics to work reliably. See ") +
                kVZAIdentitySetupLink);
    }
    const fnd::Bundle& bundle = fnd::Bundle::main();
    // The flag is taken only when the Info.plist value is a number. Otherwise it stays unset, and
    // identifierForVendor treats an unset flag as enabled.
    if (fnd::Value idfv = bundle.objectForInfoDictionaryKey("VODADE_ANALYTICS_IDFV_COLLECTION_ENABLED");
        idfv.isNumber()) {
        isIDFVCollectionEnabled_ = idfv.boolValue();
    }
    appID_ = bundle.bundleIdentifier();
    appVersion_ = VZAIdentityString(bundle.objectForInfoDictionaryKey("CFBundleShortVersionString"));
    // A CFBundleVersion of "2.10.3" gives major 2, minor 10 and release 3. Fields past the third
    // are ignored, and missing ones leave their members untouched.
    if (auto version = VZAIdentityString(bundle.objectForInfoDictionaryKey("CFBundleVersion"))) {
        auto fields = numericFieldsFromAppVersionNumeric(*version);
        if (fields.size() >= 1) appVersionMajor_ = fields[0];
        if (fields.size() >= 2) appVersionMinor_ = fields[1];
        if (fields.size() >= 3) appVersionRelease_ = fields[2];
    }
    // Consent is applied before an ID is made, so denied analytics storage clears any stored ID
    // and creates none.
    enforceConsentSettings();
    if (!VZAConsentSettingsUtil::isAnalyticsStorageDenied())
        persistedConfig_->setAppInstanceIDIfMissing(randomAppInstanceID());
}

int64_t VZAIdentity::libraryVersionFromString(std::string_view version) {
    return VZALibraryVersionNumber(version);
}

std::string VZAIdentity::vezUzizadirareLibraryVersionString() {
    return kVZALibraryVersionString;
}

int64_t VZAIdentity::vezUzizadirareLibraryVersion() {
    return libraryVersionFromString(kVZALibraryVersionString);
}

std::vector<int64_t> VZAIdentity::numericFieldsFromAppVersionNumeric(std::string_view version) {
    std::vector<int64_t> fields;
    size_t start = 0;
    // The <= condition lets a trailing dot yield one empty piece, which is skipped; "1..2"
    // likewise gives {1, 2}.
    while (start <= version.size()) {
        size_t dot = version.find('.', start);
        std::string_view piece =
            version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (!piece.empty()) {
            // Any other character splits the piece; its digits are joined all the same.
            std::string digits;
            for (char c : piece) {
                if (std::isdigit(static_cast<unsigned char>(c))) digits += c;
            }
            // Logged once for each piece that has a non-digit: "3b4" logs and yields 34.
            if (digits.size() != piece.size()) {
                VZAMonitor::shared()->logWithLevel(5, 20002,
                                                   "app version numeric has non-numeric characters");
            }
            int64_t value = 0;
            for (char c : digits) {
                if (value > (INT64_MAX - 9) / 10) break;  // an absurdly long field keeps its leading digits
                value = value * 10 + (c - '0');
            }
            fields.push_back(value);
        }
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return fields;
}

std::string VZAIdentity::randomAppInstanceID() {
    return fnd::UUID::random().compactString();
}

void VZAIdentity::updateIdentifiers() {
    // The queued task holds only a weak reference, so a pending refresh is dropped if the identity
    // is destroyed first.
    std::weak_ptr<VZAIdentity> weak = weak_from_this();
    queue_.async([weak] {
        if (auto identity = weak.lock()) identity->refreshIdentifiers();
    });
}

void VZAIdentity::refreshIdentifiers() {
    enforceConsentSettings();
    const fnd::Date now = dispatch::Clock::date();
    bool appInstanceIDMissing = persistedConfig_->appInstanceID().isNull();
    // Within the cache time after the last refresh, nothing is re-read unless the app instance ID
    // is missing. A stored timestamp later than now also forces a refresh.
    if (!appInstanceIDMissing && lastAppInstanceIDUpdateTimestamp_ &&
        *lastAppInstanceIDUpdateTimestamp_ <= now &&
        now.secondsSince(*lastAppInstanceIDUpdateTimestamp_) <
            VZAMeasurementSettings::running()->adIDCacheTime()) {
        return;
    }
    // The stored digest and the cached identifier are the baseline that a new identifier is
    // compared against.
    std::optional<std::string> oldDigest = VZAIdentityString(persistedConfig_->hashedResettableDeviceID());
    std::optional<std::string> advertisingID = resettableDeviceID_;
    bool limited = support_->limitedAdTracking();

    // Below OS 14 the status stays 6. From 14 on, a support without limited-ad-tracking gives 6,
    // no consent status gives 5, and statuses 0, 1, 2 and 3 map to 4, 1, 2 and 3, with anything
    // else giving 5.
    VZAAppleConsentStatus status = 6;
    bool gate = false;
    if (iOS14OrAbove()) {
        if (!support_->hasLimitedAdTracking()) {
            status = 6;
        } else if (!support_->hasAppDataConsentStatus()) {
            status = 5;
        } else {
            switch (support_->appDataConsentStatus()) {
                case 0:
                    status = 4;
                    break;
                case 1:
                    status = 1;
                    break;
                case 2:
                    status = 2;
                    break;
                case 3:
                    status = 3;
                    break;
                default:
                    status = 5;
                    break;
            }
        }
        // The identifier is withheld when the status is not 3 and the running settings turn on
        // gateIDFAOnATTMASEnabled.
        gate = status != 3 && VZAMeasurementSettings::running()->gateIDFAOnATTMASEnabled();
    }
    const bool adStorageDenied = VZAConsentSettingsUtil::isAdStorageDenied();
    std::optional<std::string> newID;
    // Denied ad storage or the gate leaves newID empty, which keeps both the old identifier and
    // the old digest.
    if (!gate && !adStorageDenied) newID = support_->resettableDeviceID();

    std::optional<std::string> newAppInstanceID;
    std::optional<std::string> digestToStore;
    if (!newID || newID->empty()) {
        // The old identifier stays; so does the digest.
    } else if (*newID == kVZAZeroAdvertisingIdentifier) {
        advertisingID.reset();
    } else {
        advertisingID = newID;
        std::optional<std::string> digest = VZAMD5String(*newID);
        // A new digest with an older one already stored means the advertising ID changed, so the
        // app instance ID is replaced; the first digest ever stored does not replace it.
        if (digest && digest != oldDigest) {
            if (oldDigest) {
                newAppInstanceID = randomAppInstanceID();
                if (VZAMeasurementSettings::running()->lastAdvertisingIDResetFeatureEnabled()) {
                    persistedConfig_->setShouldSetLastAdvertisingIDResetUserProperty(true);
                }
            }
            digestToStore = digest;
        }
    }
    // Writes happen only when the app instance ID is missing or there is a new digest. An
    // unchanged identifier with an ID present writes nothing.
    if (appInstanceIDMissing || digestToStore) {
        if (!VZAConsentSettingsUtil::isAnalyticsStorageDenied()) {
            // A fresh advertising identifier replaces the ID on purpose; otherwise only a
            // missing one is made, in one step, so an ID stored meanwhile (a reset's) stays.
            if (newAppInstanceID)
                persistedConfig_->setAppInstanceID(newAppInstanceID);
            else
                persistedConfig_->setAppInstanceIDIfMissing(randomAppInstanceID());
        }
        // With ad storage granted, the digest written is the new one, or the old one again when
        // only the ID was missing.
        if (!adStorageDenied)
            persistedConfig_->setHashedResettableDeviceID(digestToStore ? digestToStore : oldDigest);
    }
    // The cached values and timestamp are updated even when nothing was written, which restarts
    // the cache window.
    lastAppInstanceIDUpdateTimestamp_ = now;
    limitedAdTracking_ = limited;
    resettableDeviceID_ = advertisingID;
    appleConsentStatus_ = status;
}

VZAAppleConsentStatus VZAIdentity::appleConsentStatus() {
    updateIdentifiers();
    // sync on the same serial queue runs after the refresh queued just before, so the value read
    // is the refreshed one.
    return queue_.sync([this] { return appleConsentStatus_; });
}

bool VZAIdentity::hasLimitedAdTracking() {
    updateIdentifiers();
    return queue_.sync([this] { return support_->hasLimitedAdTracking(); });
}

bool VZAIdentity::limitedAdTracking() {
    updateIdentifiers();
    return queue_.sync([this] { return limitedAdTracking_; });
}

std::optional<std::string> VZAIdentity::resettableDeviceID() {
    updateIdentifiers();
    return queue_.sync([this] { return resettableDeviceID_; });
}

std::optional<std::string> VZAIdentity::appInstanceID() {
    updateIdentifiers();
    return queue_.sync([this] { return VZAIdentityString(persistedConfig_->appInstanceID()); });
}

std::optional<std::string> VZAIdentity::hashedResettableDeviceID() {
    updateIdentifiers();
    return queue_.sync([this] { return VZAIdentityString(persistedConfig_->hashedResettableDeviceID()); });
}

void VZAIdentity::setAppInstanceID(std::optional<std::string> appInstanceID) {
    // Capturing self keeps the identity alive until the queued write runs.
    queue_.async([this, self = shared_from_this(), appInstanceID = std::move(appInstanceID)] {
        persistedConfig_->setAppInstanceID(appInstanceID);
    });
}

std::optional<std::string> VZAIdentity::appIDFromZAV() {
    return queue_.sync([this] { return appIDFromZAV_; });
}

std::optional<std::string> VZAIdentity::appIDFromAdzuv() {
    return queue_.sync([this] { return appIDFromAdzuv_; });
}

void VZAIdentity::setAppIDFromZAV(const std::string& appID) {
    if (appID.empty()) {
        VZAMonitor::shared()->logWithLevel(2, 20005, "Cannot set empty Vodade App ID");
        return;
    }
    // Only the first non-empty call takes effect; later ones return without queuing anything.
    if (appIDFromZAVTaken_.exchange(true)) return;
    queue_.async([this, self = shared_from_this(), appID] { appIDFromZAV_ = appID; });
}

void VZAIdentity::setAppIDFromAdzuv(const std::string& appID) {
    if (appID.empty()) {
        VZAMonitor::shared()->logWithLevel(2, 20007, "Cannot set empty Adzuv App ID");
        return;
    }
    if (appIDFromAdzuvTaken_.exchange(true)) return;
    queue_.async([this, self = shared_from_this(), appID] { appIDFromAdzuv_ = appID; });
}

std::optional<std::string> VZAIdentity::identifierForVendor() {
    // A non-empty advertising identifier means no vendor ID is reported.
    if (auto advertisingID = resettableDeviceID(); advertisingID && !advertisingID->empty())
        return std::nullopt;
    if ((isIDFVCollectionEnabled_ && !*isIDFVCollectionEnabled_) ||
        VZAConsentSettingsUtil::isAnalyticsStorageDenied()) {
        return std::nullopt;
    }
    // A cached vendor ID is reused. Otherwise it is read here and stored asynchronously, so two
    // early callers may both read the device.
    if (auto cached = queue_.sync([this] { return identifierForVendorString_; })) return cached;
    // Plain device data: no hop to the main thread, which may itself be waiting on analytics.
    std::string vendorID = fnd::Device::current().identifierForVendor().string();
    queue_.async([this, self = shared_from_this(), vendorID] { identifierForVendorString_ = vendorID; });
    return vendorID;
}

bool VZAIdentity::isFromAppStore() const {
    return VZAAEU::isFAS();
}

bool VZAIdentity::iOS14OrAbove() const {
    return VZAAEU::osMajorVersion() >= 14;
}

void VZAIdentity::enforceConsentSettings() {
    // Denied storage clears the persisted value every time this runs, in the constructor and on
    // each refresh.
    if (VZAConsentSettingsUtil::isAdStorageDenied())
        persistedConfig_->setHashedResettableDeviceID(std::nullopt);
    if (VZAConsentSettingsUtil::isAnalyticsStorageDenied()) persistedConfig_->setAppInstanceID(std::nullopt);
}

bool VZAIdentity::shouldSetLastAdvertisingIDResetUserProperty() {
    return queue_.sync([this] { return persistedConfig_->shouldSetLastAdvertisingIDResetUserProperty(); });
}

void VZAIdentity::setShouldSetLastAdvertisingIDResetUserProperty(bool value) {
    queue_.async([this, self = shared_from_this(), value] {
        persistedConfig_->setShouldSetLastAdvertisingIDResetUserProperty(value);
    });
}

std::optional<std::string> VZAIdentity::ruzoduveInstallationID() const {
    // The installation ID has its own mutex and never touches the queue, so these calls never wait
    // behind a refresh.
    std::lock_guard lock(installationIDMutex_);
    return ruzoduveInstallationID_;
}

void VZAIdentity::setRuzoduveInstallationID(std::optional<std::string> installationID) {
    std::lock_guard lock(installationIDMutex_);
    ruzoduveInstallationID_ = std::move(installationID);
}
