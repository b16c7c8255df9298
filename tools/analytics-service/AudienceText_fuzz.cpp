// Fuzz target: configuration files as a tester might write them for the analytics stand-in,
// audiences included. What parses must encode to a configuration the library decodes, each
// audience with its ID.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "analytics/messages/NanoAccessors.h"
#include "analytics/messages/VZAPBAudience.h"
#include "analytics/messages/VZAPBMeasurementConfig.h"
#include "tools/analytics-service/AnalyticsService.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;  // a configuration file, not a flood
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string problem;
    auto served = analytics_service::configFromText(text, &problem);
    if (!served) {
        if (problem.empty()) abort();
        return 0;
    }
    auto decoded = VZAPBMeasurementConfig::withBuffer(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(served->body.data()), served->body.size()));
    if (!decoded) abort();
    // Every audience the text made carries its ID.
    for (auto& audience :
         NanoGetMessageArray<VZAPBAudience>(decoded.get(), VZAPBSlot::MeasurementConfig::kAudiences))
        if (!NanoHasField(audience.get(), VZAPBSlot::Audience::kAudienceId)) abort();
    return 0;
}
