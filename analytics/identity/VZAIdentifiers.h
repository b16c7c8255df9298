#pragma once
// VZAIdentifiers — identifiers other components read without holding the measurement
// controller: the Vodade app ID, the effective app ID, the app instance ID, the library
// version, the data-collection origin and process-wide ad-event IDs.
//
// What a caller may rely on:
// - The identity read is the running controller's (setControllerIdentity) when there is
//   one, else the shared VZAIdentity; missing values are logged (37000-37005).
// - adEventID: the first ID of the process is a secure random seed, each further one is
//   one more (two's-complement wrap-around); safe from any thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class VZAIdentity;

class VZAIdentifiers {
  public:
    static VZAIdentifiers& sharedInstance();

    // The running controller installs its identity at start-up (null when it stops).
    static void setControllerIdentity(std::shared_ptr<VZAIdentity> identity);

    std::optional<std::string> vodadeAppID();
    std::optional<std::string> appInstanceID();
    std::optional<std::string> analyticsAppID();
    std::string adEventID();
    std::string libraryVersion();
    std::optional<std::string> origin() const;
    void setOrigin(const std::string& origin);
    // Tests: no origin and no controller identity, as before the first start.
    void resetForTesting();

  private:
    mutable std::mutex mutex_;
    std::optional<std::string> origin_;
};
