#include "analytics/experiments/VZAEManager.h"

#include "analytics/engine/VZAMeasurement.h"

VZAEMonitor& VZAEManager::monitor() {
    static VZAEMonitor shared(VZAMeasurement::monitor());
    return shared;
}
