#include "analytics/engine/VZAMeasurement.h"

#include <mutex>

#include "analytics/config/VZARemoteConfig.h"

namespace {

std::mutex& VZAMeasurementRemoteConfigMutex() {
    static auto* mutex = new std::mutex();
    return *mutex;
}

std::shared_ptr<VZARemoteConfig>& VZAMeasurementRunningRemoteConfig() {
    static auto* config = new std::shared_ptr<VZARemoteConfig>();
    return *config;
}

}  // namespace

const std::shared_ptr<VZAMonitor>& VZAMeasurement::monitor() {
    static const std::shared_ptr<VZAMonitor> shared = VZAMonitor::create(kVZALibraryVersion);
    return shared;
}

std::shared_ptr<VZARemoteConfig> VZAMeasurement::remoteConfig() {
    {
        std::lock_guard lock(VZAMeasurementRemoteConfigMutex());
        if (auto running = VZAMeasurementRunningRemoteConfig()) return running;
    }
    return VZARemoteConfig::defaultInstance();
}

void VZAMeasurement::setRunningRemoteConfig(std::shared_ptr<VZARemoteConfig> config) {
    std::lock_guard lock(VZAMeasurementRemoteConfigMutex());
    VZAMeasurementRunningRemoteConfig() = std::move(config);
}
