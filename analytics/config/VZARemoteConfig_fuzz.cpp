// A configuration body as it arrives from the configuration service, applied to an
// instance and read through every typed accessor and event entry: nothing may crash, and
// every typed value stays within its bounds. The configuration trimmed as it is before it
// is stored keeps its entries within their counts and reads exactly as the whole one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>

#include "analytics/config/VZAMeasurementConfigBounds.h"
#include "analytics/config/VZARemoteConfig.h"
#include "analytics/config/VZARemoteConfigSettings.h"
#include "analytics/messages/NanoAccessors.h"
#include "analytics/messages/VZAPBEventConfig.h"

namespace {

// Aborts rather than asserting, so a failed check is recorded as a crash by the fuzzer even in
// builds that compile asserts out.
void VZARemoteConfigFuzzCheck(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Input that does not decode as a configuration message ends the run with nothing checked.
    auto config = VZAPBMeasurementConfig::withBuffer(std::span<const uint8_t>(data, size));
    if (!config) return 0;
    // Half the inputs as sent, half made to belong to the app so that they are applied.
    if (size % 2 == 0)
        NanoSetString(config.get(), VZAPBSlot::MeasurementConfig::kAppId, fnd::Value("1:fuzz"));
    // Creation must succeed for every decodable message, whether or not its app ID matches, so a
    // null instance is itself a failure.
    auto instance = VZARemoteConfig::create("1:fuzz", config.get());
    if (!instance) std::abort();
    auto& c = *instance;
    for (int round = 0; round < 2; ++round) {  // the second round reads the cached numbers
        double interval = c.uploadingInterval();
        // These limits repeat kUploadingInterval's min and max from the settings table. Editing
        // the table's bounds requires editing these checks too.
        VZARemoteConfigFuzzCheck(interval >= 15 && interval <= 86400);
        VZARemoteConfigFuzzCheck(c.networkTimeout() >= 30 && c.networkTimeout() <= 3600);
        // Only the floor is checked here, so the table's 604800 s maximum is not exercised.
        VZARemoteConfigFuzzCheck(c.uploadingBackoffInterval() >= 3600);
        VZARemoteConfigFuzzCheck(c.maxRealtimeEventCountPerDay() >= 0 &&
                                 c.maxRealtimeEventCountPerDay() <= 10);
        VZARemoteConfigFuzzCheck(c.uploadMaxBundlesLimit() >= 1 && c.uploadMaxBundlesLimit() <= 10000);
        VZARemoteConfigFuzzCheck(c.uploadMaxSizeLimitBytes() >= 0 && c.uploadMaxSizeLimitBytes() <= 10485760);
        VZARemoteConfigFuzzCheck(c.maxPublicEventParams() >= 25 && c.maxPublicEventParams() <= 100);
        VZARemoteConfigFuzzCheck(c.analyticsAccountTimeZoneOffsetMinutes() >= -900 &&
                                 c.analyticsAccountTimeZoneOffsetMinutes() <= 900);
        VZARemoteConfigFuzzCheck(c.remoteConfigCacheTimeInterval() >= 60);
        (void)c.maxEventsPerDay();
        (void)c.maxEventNameCardinality();
        (void)c.maxPublicUserProperties();
        (void)c.uploadMaxEventsPerBundle();
        (void)c.uploadingRetryCount();
        (void)c.uploadingRetryInterval();
        (void)c.attributionCacheTTLInterval();
        (void)c.checksumEnabled();
        (void)c.isEventSamplingEnabled();
        (void)c.maxQueueTime();
        (void)c.version();
    }
    // Walks the raw message's entries. A missing name reads as the empty string, which the
    // accessors must also survive.
    for (auto& entry :
         NanoGetMessageArray<VZAPBEventConfig>(config.get(), VZAPBSlot::MeasurementConfig::kEventConfig)) {
        std::string name = NanoGetString(entry.get(), VZAPBSlot::EventConfig::kName).value_or("");
        int32_t rate = c.samplingRateForEvent(name);
        // Every name, including ones whose configured rate is out of range, must yield a rate from
        // 1 to 65535.
        VZARemoteConfigFuzzCheck(rate >= 1 && rate <= 65535);
        (void)c.isEventBlacklisted(name);
        (void)c.isEventCustomConversion(name);
        (void)c.eventHasSamplingRate(name);
    }

    // Trims a copy, so the instance c keeps reading the untouched message and the two can be
    // compared.
    VZAPBMeasurementConfig bounded(*config);
    VZAMeasurementConfigBounds::trim(bounded);
    auto keptEntries =
        NanoGetMessageArray<VZAPBEventConfig>(&bounded, VZAPBSlot::MeasurementConfig::kEventConfig);
    VZARemoteConfigFuzzCheck(keptEntries.size() <= VZAMeasurementConfigBounds::kMaxEventConfigs);
    // Kept settings may not outnumber the entries in kAll. Adding a setting to the table without
    // listing it in kAll tightens this check.
    VZARemoteConfigFuzzCheck(NanoGetArray(&bounded, VZAPBSlot::MeasurementConfig::kSettings)->size() <=
                             std::size(VZARemoteConfigSettings::kAll));
    auto encoded = bounded.protoBuffer();
    VZARemoteConfigFuzzCheck(encoded.has_value());
    // The trimmed message must encode, and its encoding must decode again.
    VZARemoteConfigFuzzCheck(VZAPBMeasurementConfig::withBuffer(&*encoded) != nullptr);
    auto trimmed = VZARemoteConfig::create("1:fuzz", &bounded);
    auto& t = *trimmed;
    // Trimming may drop entries but must not change any value read through the accessors.
    VZARemoteConfigFuzzCheck(t.uploadingInterval() == c.uploadingInterval());
    VZARemoteConfigFuzzCheck(t.networkTimeout() == c.networkTimeout());
    VZARemoteConfigFuzzCheck(t.maxPublicEventParams() == c.maxPublicEventParams());
    VZARemoteConfigFuzzCheck(t.maxRealtimeEventCountPerDay() == c.maxRealtimeEventCountPerDay());
    VZARemoteConfigFuzzCheck(t.blacklistPublic() == c.blacklistPublic());
    VZARemoteConfigFuzzCheck(t.version() == c.version());
    // Only entries that survived trimming are compared. Dropped names are not expected to read the
    // same.
    for (auto& entry : keptEntries) {
        std::string name = NanoGetString(entry.get(), VZAPBSlot::EventConfig::kName).value_or("");
        VZARemoteConfigFuzzCheck(t.samplingRateForEvent(name) == c.samplingRateForEvent(name));
        VZARemoteConfigFuzzCheck(t.isEventBlacklisted(name) == c.isEventBlacklisted(name));
        VZARemoteConfigFuzzCheck(t.isEventCustomConversion(name) == c.isEventCustomConversion(name));
    }
    c.reset();
    // 3600 is kUploadingInterval's default, so after reset the instance must read the table's
    // defaults whatever the input set.
    VZARemoteConfigFuzzCheck(c.uploadingInterval() == 3600);
    return 0;
}
