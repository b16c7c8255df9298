#include "analytics/engine/VZAMeasurement.h"

const std::shared_ptr<VZAMonitor>& VZAMeasurement::monitor() {
    static const std::shared_ptr<VZAMonitor> shared = VZAMonitor::create(kVZALibraryVersion);
    return shared;
}
