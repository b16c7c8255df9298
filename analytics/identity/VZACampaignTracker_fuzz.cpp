// URLs that open the app, read for campaign parameters: whatever the text, the parser must
// not crash, and an event it logs carries only the listed parameters, non-empty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "analytics/config/VZAMeasurementSettings.h"
#include "analytics/identity/VZACampaignTracker.h"

namespace {

// A host double whose callbacks abort on any output outside the allowed set, so the fuzzer reports
// a violation as a crash.
class VZACampaignTrackerFuzzHost : public VZACampaignHost {
  public:
    dispatch::Queue queue = dispatch::Queue::serial("VZACampaignTrackerFuzz.worker");
    int events = 0;
    dispatch::Queue workerQueue() override { return queue; }
    // The block runs inline, so the parse finishes inside the caller's sync.
    void scheduleOnWorkerQueue(const std::string&, std::function<void()> block) override { block(); }
    // OS 14, no device ID and consent status 2 make shouldAllowClickID false, so "zclid" is always
    // dropped here.
    bool iOS14OrAbove() override { return true; }
    std::optional<std::string> resettableDeviceID() override { return std::nullopt; }
    VZAAppleConsentStatus appleConsentStatus() override { return 2; }
    bool hasLimitedAdTracking() override { return true; }
    bool limitedAdTracking() override { return false; }
    std::string bundleID() override { return "com.larkspan.Larkspan"; }
    // With no persisted config the timestamp is never raised.
    std::shared_ptr<VZAPersistedConfig> persistedConfig() override { return nullptr; }
    std::shared_ptr<VZAMeasurementSettings> settings() override { return VZAMeasurementSettings::running(); }
    void setUserPropertyInDatabaseOnWorkerQueue(const std::string& name, const fnd::Value& value,
                                                const std::string&, double) override {
        if (name != "_zbraid" || value.stringValue().empty()) std::abort();
    }
    void handleInternalEventOnWorkerQueue(const std::string&, const std::string& name,
                                          const fnd::Dictionary& parameters, double) override {
        static const std::set<std::string> allowed{"campaign", "source", "medium", "term", "content", "zclid",
                                                   "zbraid",   "aclid",  "anid",   "cp1",  "_cis"};
        // No extra parameters are passed, so "_cc" cannot appear and only "_cmp" is expected.
        if (name != "_cmp") std::abort();  // empty when the only key was a dropped click ID
        for (const auto& [key, value] : parameters)
            if (!allowed.count(key) || value.stringValue().empty()) std::abort();
        ++events;
    }
    std::shared_ptr<VDUNetwork> network() override { return nullptr; }
    void setNetworkRequestPending(bool) override {}
    bool shouldUseBackgroundSession() override { return false; }
    void updateSchedule() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The host and tracker persist across inputs. The static shared_ptr keeps alive the host that
    // the tracker's weak pointer needs.
    static auto host = std::make_shared<VZACampaignTrackerFuzzHost>();
    static VZACampaignTracker tracker(host);
    std::string text(reinterpret_cast<const char*>(data), size);
    auto url = fnd::URL::parse(text);
    // Text that is not a URL is tried as the query of a fixed URL. If that fails too, the input is
    // skipped.
    if (!url) url = fnd::URL::parse("larkspan://open?" + text);
    if (!url) return 0;
    // The parser runs off the main thread, as on the worker queue.
    host->queue.sync([&] { tracker.handleOpenURLOnWorkerQueue(*url, std::nullopt, 1'700'000'000, {}); });
    return 0;
}
