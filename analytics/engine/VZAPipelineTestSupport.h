/*
 * Gives pipeline tests a Fixture with a temporary sandbox, persisted settings and a real database
 * on a virtual clock. Free functions build a remote configuration from setting pairs and event
 * entries, metadata records, events, and a network client whose reachability is scripted. A test
 * typically saves records and events with store(), runs pipeline code through onWorker so it
 * executes on the worker queue, then inspects queued() bundles and countOf monitor codes. SetUp
 * must have run before any helper that touches database_.
 */
#pragma once
// Test support for bundling, sampling and upload: a per-test sandbox with a real
// measurement database and persisted settings on the virtual clock, a remote
// configuration made from setting texts and event entries, and helpers that write
// metadata records and raw events through the store's own API.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>
#include <filesystem>

#include "analytics/config/VZAMeasurementConfigTestSupport.h"
#include "analytics/config/VZARemoteConfig.h"
#include "analytics/engine/VZAMeasurement.h"
#include "analytics/engine/VZAMonitorCapture.h"
#include "analytics/engine/VZAScheduler.h"
#include "analytics/messages/NanoAccessors.h"
#include "analytics/messages/VZAPBEventConfig.h"
#include "analytics/messages/VZAPBSetting.h"
#include "analytics/messages/VZAPBUserAttribute.h"
#include "analytics/model/VZAPersistedConfig.h"
#include "analytics/model/VZAStringAdditions.h"
#include "analytics/store/VZADatabase.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/FileManager.h"
#include "platform/net/Reachability.h"
#include "ruzoduve/utilities/VDUNetwork.h"

namespace vzapipelinetest {

// The app ID that makeConfig gives every configuration it builds.
inline constexpr const char* kAppID = "1:1234567890:ios:abcdef";

struct EventEntry {
    std::string name;
    bool blacklisted = false;
    bool conversion = false;
    // Zero writes no rate field, so the entry has no sampling rate at all.
    int32_t samplingRate = 0;  // 0: no rate
};

inline std::shared_ptr<VZARemoteConfig> makeConfig(std::vector<std::pair<std::string, std::string>> settings,
                                                   std::vector<EventEntry> events = {},
                                                   int64_t version = 42) {
    // Settings are name and value texts handed to the shared test builder; version 42 is used
    // unless a test passes another.
    VZAPBMeasurementConfig config = VZATestMeasurementConfig(kAppID, version, settings);
    NanoObjectArray entries;
    for (const auto& entry : events) {
        auto eventConfig = std::make_shared<VZAPBEventConfig>();
        NanoSetString(eventConfig.get(), VZAPBSlot::EventConfig::kName, fnd::Value(entry.name));
        // Flags are written only when true, so a default entry carries just its name.
        if (entry.blacklisted) NanoSetBool(eventConfig.get(), VZAPBSlot::EventConfig::kBlacklisted, true);
        if (entry.conversion) NanoSetBool(eventConfig.get(), VZAPBSlot::EventConfig::kCustomConversion, true);
        if (entry.samplingRate)
            NanoSetInt32(eventConfig.get(), VZAPBSlot::EventConfig::kSamplingRate, entry.samplingRate);
        entries.push_back(eventConfig);
    }
    NanoSetArray(&config, VZAPBSlot::MeasurementConfig::kEventConfig, entries);
    return VZARemoteConfig::create(kAppID, &config);
}

// A metadata record as the write path stores it: app ID, a few device fields and the
// given user properties (field 3) and identifiers.
inline VZAPBMeasurementBundle makeMetadata(const std::string& appID,
                                           std::vector<VZAUserAttribute> attributes = {},
                                           const std::string& advertisingID = {},
                                           const std::string& vendorID = {},
                                           const std::string& instanceID = {}) {
    namespace slot = VZAPBSlot::MeasurementBundle;
    VZAPBMeasurementBundle bundle;
    NanoSetInt32(&bundle, slot::kProtocolVersion, 1);
    NanoSetString(&bundle, slot::kPlatform, fnd::Value("ios"));
    // Empty identifiers are left out of the record rather than stored as empty strings.
    if (!appID.empty()) NanoSetString(&bundle, slot::kAppId, fnd::Value(appID));
    NanoSetString(&bundle, slot::kAppVersion, fnd::Value("2.4"));
    if (!advertisingID.empty()) NanoSetString(&bundle, slot::kResettableDeviceId, fnd::Value(advertisingID));
    if (!vendorID.empty()) NanoSetString(&bundle, slot::kVendorDeviceId, fnd::Value(vendorID));
    if (!instanceID.empty()) NanoSetString(&bundle, slot::kAppInstanceId, fnd::Value(instanceID));
    if (!attributes.empty()) {
        NanoObjectArray array;
        for (const auto& attribute : attributes)
            array.emplace_back(std::shared_ptr<NANOMessageBase>(attribute.protoUserAttribute()));
        NanoSetArray(&bundle, slot::kUserAttributes, array);
    }
    return bundle;
}

inline VZAEvent makeEvent(const std::string& name, double timestamp, VZAParameters parameters = {},
                          const std::string& origin = "app") {
    // A leading underscore marks an internal name, so only non-empty names without it are public.
    const bool isPublic = !name.empty() && name.front() != '_';
    auto event = VZAEvent::make(origin, isPublic, name, timestamp, 0, parameters);
    // A failed make is reported with the event name in the failure message.
    EXPECT_TRUE(event) << name;
    return *event;
}

// A network client whose reachability the test decides (the machine's watcher is stopped).
inline std::shared_ptr<VDUNetwork> makeNetwork(bool connected) {
    // The loopback host only gives the client a reachability object. Stopping it keeps real
    // changes from overwriting the flags set next.
    auto network = VDUNetwork::initWithReachabilityHost("127.0.0.1");
    EXPECT_TRUE(network);
    network->reachability()->stop();
    // Connected sets the reachable flag; disconnected clears all flags.
    network->reachability()->reachabilityFlagsChanged(connected ? uint32_t(net::ReachabilityReachable) : 0u);
    return network;
}

// Changes reachability mid-test as if the system had reported it.
inline void setConnected(VDUNetwork& network, bool connected) {
    network.reachability()->reachabilityFlagsChanged(connected ? uint32_t(net::ReachabilityReachable) : 0u);
}

class Fixture : public ::testing::Test {
  protected:
    // 2023-11-14 03:00:00 UTC: a whole hour, so tests can place events in one hour or two.
    static constexpr double kHour = 1'699'930'800.0;

    void SetUp() override {
        std::string templ = (std::filesystem::temp_directory_path() / "vza-pipeline-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        root_ = templ;
        fnd::FileManager::setSandboxRoot(root_);
        persisted_ = VZAPersistedConfig::create("com.vodade.zav.measurement.pipeline-test");
        // The database file lives inside the sandbox, so TearDown's removal deletes it.
        database_ = VZADatabase::createAtPath(root_ + "/m.sql", persisted_, nullptr);
        ASSERT_TRUE(database_);
        // Clears the process-wide monitor's data so messages from earlier tests do not show in
        // this test's checks.
        VZAMeasurement::monitor()->clearMonitoringData();
    }
    void TearDown() override {
        // The database is closed before its directory is removed.
        database_.reset();
        fnd::FileManager::setSandboxRoot("");
        (void)fnd::FileManager::defaultManager().removeItem(root_);
    }

    // Stores the record (once) and the events under its fingerprint; returns the fingerprint.
    int64_t store(const VZAPBMeasurementBundle& metadata, const std::vector<VZAEvent>& events,
                  bool realtime = false) {
        // The record is inserted only if absent, and its events are keyed by VZA64LSBMD5 of its
        // encoded bytes. That same value is returned.
        EXPECT_TRUE(database_->insertIfNotExistsRawEventMetadata(metadata, nullptr));
        const int64_t fingerprint = VZA64LSBMD5(*metadata.protoBuffer());
        for (const auto& event : events)
            EXPECT_TRUE(database_->insertRawEvent(event, fingerprint, realtime, nullptr));
        return fingerprint;
    }
    // The queued bundles, oldest first.
    std::vector<VZAQueuedBundle> queued(int64_t limit = 1000) {
        auto bundles = database_->queryBundles(limit, 100'000'000, nullptr);
        EXPECT_TRUE(bundles);
        // A failed query has already been recorded as a failure, so an empty list is returned.
        return bundles ? std::move(*bundles) : std::vector<VZAQueuedBundle>{};
    }

    // Runs the block on the analytics worker queue (off the main thread, as the library
    // runs it) and lets the process settle.
    template <class F>
    auto onWorker(F&& f) {
        using R = decltype(f());
        if constexpr (std::is_void_v<R>) {
            scheduler_.scheduleOnWorkerQueue("VZAPipelineTest", [&] { f(); });
            // runUntilIdle drives the virtual clock until queued work is done, so the block has
            // finished when this returns.
            clock_.runUntilIdle();
        } else {
            std::optional<R> result;
            // The result goes into an optional because it is written from the queue. If the block
            // never ran, the failure is recorded and a default R is returned.
            scheduler_.scheduleOnWorkerQueue("VZAPipelineTest", [&] { result.emplace(f()); });
            clock_.runUntilIdle();
            EXPECT_TRUE(result.has_value());
            return result ? std::move(*result) : R{};
        }
    }
    long countOf(int64_t code) const {
        // Counts how often the capture recorded this monitor code.
        auto codes = capture_.codes();
        return std::count(codes.begin(), codes.end(), code);
    }

    // Virtual time starts two hours after kHour, so events placed at kHour and kHour + 3600 are in
    // the past.
    dispatch::VirtualClock clock_{1000.0, fnd::Date::fromUnix(kHour + 2 * 3600.0)};
    VZAMonitorCapture capture_;
    VZAScheduler scheduler_{"com.vodade.zav.pipeline-test.worker"};
    std::string root_;
    std::shared_ptr<VZAPersistedConfig> persisted_;
    std::unique_ptr<VZADatabase> database_;
};

}  // namespace vzapipelinetest
