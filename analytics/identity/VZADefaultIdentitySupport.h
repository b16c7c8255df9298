#pragma once
// VZADefaultIdentitySupport — the identity support the identity uses: forwards to a
// platform support and answers fixed values without one (no status, unknown status, no
// manager, no identifier). Its limitedAdTracking is its own from OS 14 on: limited when
// there is no identifier or it is all zeros.

#include <memory>

#include "analytics/identity/VZAIdentitySupport.h"

class VZADefaultIdentitySupport : public VZAIdentitySupport {
  public:
    // Over the shared VZAPlatformIdentitySupport.
    static const std::shared_ptr<VZADefaultIdentitySupport>& sharedInstance();
    explicit VZADefaultIdentitySupport(std::shared_ptr<VZAIdentitySupport> platformIdentitySupport);

    bool hasAppDataConsentStatus() const override;
    uint64_t appDataConsentStatus() const override;
    bool hasLimitedAdTracking() const override;
    bool limitedAdTracking() const override;
    std::optional<std::string> resettableDeviceID() const override;

  private:
    std::shared_ptr<VZAIdentitySupport> platformIdentitySupport_;
};
