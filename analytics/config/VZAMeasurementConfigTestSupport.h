#pragma once
// Test support: a measurement configuration message for an app ID and version, carrying
// the given settings (name and value texts, in order). Callers add what else their tests
// need (event entries) to the message.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "analytics/messages/NanoAccessors.h"
#include "analytics/messages/VZAPBMeasurementConfig.h"
#include "analytics/messages/VZAPBSetting.h"

inline VZAPBMeasurementConfig VZATestMeasurementConfig(
    const std::string& appID, int64_t version,
    const std::vector<std::pair<std::string, std::string>>& settings) {
    VZAPBMeasurementConfig config;
    NanoSetString(&config, VZAPBSlot::MeasurementConfig::kAppId, fnd::Value(appID));
    NanoSetInt64(&config, VZAPBSlot::MeasurementConfig::kVersion, version);
    NanoObjectArray array;
    for (const auto& [name, value] : settings) {
        auto setting = std::make_shared<VZAPBSetting>();
        NanoSetString(setting.get(), VZAPBSlot::Setting::kName, fnd::Value(name));
        NanoSetString(setting.get(), VZAPBSlot::Setting::kValue, fnd::Value(value));
        array.push_back(setting);
    }
    NanoSetArray(&config, VZAPBSlot::MeasurementConfig::kSettings, array);
    return config;
}
