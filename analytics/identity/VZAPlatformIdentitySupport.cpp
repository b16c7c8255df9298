/*
 * Answers the identity's five questions from the platform stores, read afresh on each call:
 * whether tracking authorization is available and its status (the unknown value when none),
 * whether an advertising-identifier manager exists, whether it disables tracking, and its
 * identifier. sharedInstance is built once and never freed, so its reference stays valid until
 * exit.
 */
#include "analytics/identity/VZAPlatformIdentitySupport.h"

#include "platform/store/AdvertisingIdentity.h"
#include "platform/store/TrackingAuthorization.h"

const std::shared_ptr<VZAPlatformIdentitySupport>& VZAPlatformIdentitySupport::sharedInstance() {
    static const auto* instance =
        new std::shared_ptr<VZAPlatformIdentitySupport>(std::make_shared<VZAPlatformIdentitySupport>());
    return *instance;
}

bool VZAPlatformIdentitySupport::hasAppDataConsentStatus() const {
    return store::TrackingAuthorization::isAvailable();
}

uint64_t VZAPlatformIdentitySupport::appDataConsentStatus() const {
    return store::TrackingAuthorization::status().value_or(kVZAAppDataConsentStatusUnknown);
}

bool VZAPlatformIdentitySupport::hasLimitedAdTracking() const {
    return store::AdvertisingIdentity::manager().has_value();
}

bool VZAPlatformIdentitySupport::limitedAdTracking() const {
    auto manager = store::AdvertisingIdentity::manager();
    // No manager counts as not limited.
    return manager && !manager->advertisingTrackingEnabled;
}

std::optional<std::string> VZAPlatformIdentitySupport::resettableDeviceID() const {
    auto manager = store::AdvertisingIdentity::manager();
    if (!manager) return std::nullopt;
    return manager->advertisingIdentifier;
}
