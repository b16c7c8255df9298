#pragma once
// store::AdNetwork — registration of the app for ad-network install attribution. This
// platform has no attribution network: registering does nothing beyond being recorded, so
// tests can see whether and how often an app registered. Thread-safe.

#include <cstddef>

namespace store {

class AdNetwork {
  public:
    static void registerAppForAdNetworkAttribution();
    // Registrations since the process started (or the last reset).
    static size_t registrationCount();
    static void resetForTesting();
};

}  // namespace store
