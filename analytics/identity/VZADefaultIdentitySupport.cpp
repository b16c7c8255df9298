/*
 * Forwards each identity question to an optional platform support and gives fixed answers when
 * there is none. From OS 14 on, limitedAdTracking no longer asks the platform's flag and derives
 * its answer from the identifier instead.
 */
#include "analytics/identity/VZADefaultIdentitySupport.h"

#include "analytics/identity/VZAAEU.h"
#include "analytics/identity/VZAPlatformIdentitySupport.h"

const std::shared_ptr<VZADefaultIdentitySupport>& VZADefaultIdentitySupport::sharedInstance() {
    // The shared pointer is heap-allocated and never freed, so it outlives static destruction.
    // Static initialization builds it exactly once, on the first call.
    static const auto* instance = new std::shared_ptr<VZADefaultIdentitySupport>(
        std::make_shared<VZADefaultIdentitySupport>(VZAPlatformIdentitySupport::sharedInstance()));
    return *instance;
}

VZADefaultIdentitySupport::VZADefaultIdentitySupport(
    std::shared_ptr<VZAIdentitySupport> platformIdentitySupport)
    : platformIdentitySupport_(std::move(platformIdentitySupport)) {}

bool VZADefaultIdentitySupport::hasAppDataConsentStatus() const {
    return platformIdentitySupport_ && platformIdentitySupport_->hasAppDataConsentStatus();
}

uint64_t VZADefaultIdentitySupport::appDataConsentStatus() const {
    return platformIdentitySupport_ ? platformIdentitySupport_->appDataConsentStatus()
                                    : kVZAAppDataConsentStatusUnknown;
}

bool VZADefaultIdentitySupport::hasLimitedAdTracking() const {
    return platformIdentitySupport_ && platformIdentitySupport_->hasLimitedAdTracking();
}

bool VZADefaultIdentitySupport::limitedAdTracking() const {
    // From OS 14 on, no identifier or the zeroed one counts as limited. For example, a null
    // platform support gives no identifier and therefore true.
    if (VZAAEU::osMajorVersion() >= 14) {
        auto identifier = resettableDeviceID();
        return !identifier || *identifier == "00000000-0000-0000-0000-000000000000";
    }
    return platformIdentitySupport_ && platformIdentitySupport_->limitedAdTracking();
}

std::optional<std::string> VZADefaultIdentitySupport::resettableDeviceID() const {
    return platformIdentitySupport_ ? platformIdentitySupport_->resettableDeviceID() : std::nullopt;
}
