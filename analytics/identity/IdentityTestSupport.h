#pragma once
// Test helper: installs a running remote configuration with the given settings (none:
// back to the defaults) for the life of the object.

#include <memory>
#include <string>
#include <utility>
#include <vector>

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
        VZAPBMeasurementConfig config;
        NanoSetString(&config, VZAPBSlot::MeasurementConfig::kAppId, fnd::Value("1:123:ios:abc"));
        NanoSetInt64(&config, VZAPBSlot::MeasurementConfig::kVersion, 1);
        NanoObjectArray array;
        for (const auto& [name, value] : settings) {
            auto setting = std::make_shared<VZAPBSetting>();
            NanoSetString(setting.get(), VZAPBSlot::Setting::kName, fnd::Value(name));
            NanoSetString(setting.get(), VZAPBSlot::Setting::kValue, fnd::Value(value));
            array.push_back(setting);
        }
        NanoSetArray(&config, VZAPBSlot::MeasurementConfig::kSettings, array);
        VZAMeasurement::setRunningRemoteConfig(VZARemoteConfig::create("1:123:ios:abc", &config));
    }
};
