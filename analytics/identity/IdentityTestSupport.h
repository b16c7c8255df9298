#pragma once
// Test helper: installs a running remote configuration with the given settings (none:
// back to the defaults) for the life of the object.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "analytics/config/VZAMeasurementConfigTestSupport.h"
#include "analytics/config/VZARemoteConfig.h"
#include "analytics/engine/VZAMeasurement.h"
#include "analytics/messages/NanoAccessors.h"
#include "analytics/messages/VZAPBSetting.h"

class VZAIdentityTestRemoteSettings {
  public:
    explicit VZAIdentityTestRemoteSettings(std::vector<std::pair<std::string, std::string>> settings = {}) {
        set(std::move(settings));
    }
    ~VZAIdentityTestRemoteSettings() { VZAMeasurement::setRunningRemoteConfig(nullptr); }
    void set(std::vector<std::pair<std::string, std::string>> settings) {
        VZAPBMeasurementConfig config = VZATestMeasurementConfig("1:123:ios:abc", 1, settings);
        VZAMeasurement::setRunningRemoteConfig(VZARemoteConfig::create("1:123:ios:abc", &config));
    }
};
