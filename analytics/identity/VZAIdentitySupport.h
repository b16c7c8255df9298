#pragma once
// VZAIdentitySupport — the five answers the identity needs about advertising identity and
// tracking authorization, whoever provides them.

#include <cstdint>
#include <optional>
#include <string>

// The status answered when none can be read ("above 3" to the identity).
inline constexpr uint64_t kVZAAppDataConsentStatusUnknown = ~uint64_t(0);

class VZAIdentitySupport {
  public:
    virtual ~VZAIdentitySupport() = default;
    // A tracking-authorization status can be read.
    virtual bool hasAppDataConsentStatus() const = 0;
    // The platform's tracking-authorization status (0-3; kVZAAppDataConsentStatusUnknown
    // when none can be read).
    virtual uint64_t appDataConsentStatus() const = 0;
    // An advertising-identifier manager is available.
    virtual bool hasLimitedAdTracking() const = 0;
    // The user limits ad tracking.
    virtual bool limitedAdTracking() const = 0;
    // The advertising identifier (upper-case UUID text), nullopt when none.
    virtual std::optional<std::string> resettableDeviceID() const = 0;
};
