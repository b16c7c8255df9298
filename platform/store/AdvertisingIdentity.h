#pragma once
// store::AdvertisingIdentity — the device's advertising identity manager: whether the user
// allows advertising tracking and the resettable advertising identifier.
//
// This platform has no advertising service, so there is no manager (manager() answers
// nullopt) unless one is installed; tests install a scripted one with setManager(). Reads
// and changes are thread-safe.

#include <optional>
#include <string>

namespace store {

struct AdvertisingIdentityManager {
    bool advertisingTrackingEnabled = false;
    // The identifier as upper-case UUID text with hyphens; all zeros while tracking is
    // limited on the platforms that blank it.
    std::string advertisingIdentifier = "00000000-0000-0000-0000-000000000000";
};

class AdvertisingIdentity {
  public:
    // The manager, nullopt when the platform has none.
    static std::optional<AdvertisingIdentityManager> manager();
    static void setManager(std::optional<AdvertisingIdentityManager> manager);
};

}  // namespace store
