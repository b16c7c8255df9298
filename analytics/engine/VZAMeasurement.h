#pragma once
// VZAMeasurement — the measurement controller's class-level entry points. For now the
// process-wide analytics monitor, made once (thread-safely) at level 6 with the library
// version; every analytics class logs through it.

#include <cstdint>
#include <memory>

#include "analytics/engine/VZAMonitor.h"

// The analytics library's version number, part of every health-monitor sample key.
inline constexpr int64_t kVZALibraryVersion = 80000;

class VZAMeasurement {
  public:
    // Never null.
    static const std::shared_ptr<VZAMonitor>& monitor();
};
