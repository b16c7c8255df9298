#pragma once
// VZAEManager — the experiments manager's class-level entry points. For now the
// process-wide experiments log channel, made once (thread-safely) around
// VZAMeasurement::monitor().

#include "analytics/experiments/VZAEMonitor.h"

class VZAEManager {
  public:
    static VZAEMonitor& monitor();
};
