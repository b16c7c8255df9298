#pragma once
// VZAPlatformIdentitySupport — the identity support answered by the platform's store
// services (store::AdvertisingIdentity, store::TrackingAuthorization), read at each call so
// a service that appears later is seen.

#include <memory>

#include "analytics/identity/VZAIdentitySupport.h"

class VZAPlatformIdentitySupport : public VZAIdentitySupport {
  public:
    static const std::shared_ptr<VZAPlatformIdentitySupport>& sharedInstance();

    bool hasAppDataConsentStatus() const override;
    uint64_t appDataConsentStatus() const override;
    bool hasLimitedAdTracking() const override;
    bool limitedAdTracking() const override;
    std::optional<std::string> resettableDeviceID() const override;
};
