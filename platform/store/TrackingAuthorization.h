#pragma once
// store::TrackingAuthorization — the user's answer to the app's request to track them:
// 0 not determined, 1 restricted, 2 denied, 3 authorized (other values may come from newer
// platforms and mean none of these).
//
// This platform has no tracking-authorization service (isAvailable() false) unless one is
// installed; tests script it with setStatus(). Thread-safe.

#include <cstdint>
#include <optional>

namespace store {

class TrackingAuthorization {
  public:
    static constexpr uint64_t kNotDetermined = 0, kRestricted = 1, kDenied = 2, kAuthorized = 3;

    static bool isAvailable();
    // The status; nullopt when the service is unavailable.
    static std::optional<uint64_t> status();
    // Installs the service with a status (nullopt removes it).
    static void setStatus(std::optional<uint64_t> status);
};

}  // namespace store
