#pragma once
// VZAMeasurement — the measurement controller's class-level entry points: the
// process-wide analytics monitor, made once (thread-safely) at level 6 with the library
// version, which every analytics class logs through; and the remote configuration in force.

#include <cstdint>
#include <memory>

#include "analytics/engine/VZAMonitor.h"

// The analytics library's version number, part of every health-monitor sample key.
inline constexpr int64_t kVZALibraryVersion = 80000;

class VZARemoteConfig;

class VZAMeasurement {
  public:
    // Never null.
    static const std::shared_ptr<VZAMonitor>& monitor();
    // The remote configuration in force: the running controller's, else the default
    // instance. Never null.
    static std::shared_ptr<VZARemoteConfig> remoteConfig();
    // The running controller installs its configuration at start-up and removes it (null)
    // when it stops.
    static void setRunningRemoteConfig(std::shared_ptr<VZARemoteConfig> config);
};
