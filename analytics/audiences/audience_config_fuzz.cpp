// Audience lists from the configuration service: whatever the bytes, decoding, validation
// and storage must not crash or stall, every stored filter must carry in its data the name it
// is stored under, and evaluating the stored filters against a few fixed events and user
// properties must answer without crashing.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "analytics/audiences/VZAAudienceDefinitions.h"
#include "analytics/audiences/VZAAudienceFilterEvaluation.h"
#include "analytics/config/VZARemoteConfig.h"
#include "analytics/messages/NanoAccessors.h"
#include "analytics/messages/NanoLog.h"
#include "analytics/messages/VZAPBMeasurementConfig.h"
#include "analytics/store/VZADatabase.h"

namespace {

VZADatabase& audienceConfigFuzzDatabase() {
    static std::unique_ptr<VZADatabase> database = [] {
        std::string path = "/tmp/audience-config-fuzz-" + std::to_string(::getpid()) + ".sql";
        ::unlink(path.c_str());
        auto db = VZADatabase::createAtPath(path, nullptr, nullptr);
        if (!db) std::abort();
        return db;
    }();
    return *database;
}

struct AudienceConfigFuzzEvent {
    const char* name;
    VZAParameters parameters;
};

void audienceConfigFuzzEvaluate(VZADatabase& database) {
    static const AudienceConfigFuzzEvent events[] = {
        {"_f", {}},
        {"level_up", {{"score", VZAValue(int64_t(12))}, {"name", VZAValue(std::string("Ünïcode 😀 text"))}}},
        {"e", {{"p", VZAValue(3.25)}, {"q", VZAValue(std::string("-0.5"))}, {"r", VZAValue(fnd::Array{})}}},
        {"a", {{"a", VZAValue(std::string("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!"))}}},
    };
    for (const auto& event : events) {
        auto filters = database.audiences().eventFiltersForEventName(event.name, nullptr);
        if (!filters) std::abort();
        auto aggregates = VZAEventAggregates::make(event.name, 7, 1, 2, 0);
        for (const auto& stored : *filters) {
            auto filter = VZAPBEventFilter::withBuffer(&stored.data());
            if (!filter ||
                NanoGetString(filter.get(), VZAPBSlot::EventFilter::kEventName) != stored.eventName())
                std::abort();
            (void)VZAEvaluateEventFilter(filter.get(), event.name, event.parameters,
                                         aggregates ? &*aggregates : nullptr);
        }
    }
    static const std::pair<const char*, VZAValue> properties[] = {
        {"_fot", VZAValue(int64_t(1700000000000))},
        {"p", VZAValue(std::string("42.5"))},
        {"level", VZAValue(-1.5)},
    };
    for (const auto& [name, value] : properties) {
        auto property = VZAUserAttribute::make("app", name, value, 0);
        auto filters = database.audiences().propertyFiltersForPropertyName(name, nullptr);
        if (!filters) std::abort();
        for (const auto& stored : *filters) {
            auto filter = VZAPBPropertyFilter::withBuffer(&stored.data());
            if (!filter || NanoGetString(filter.get(), VZAPBSlot::PropertyFilter::kPropertyName) !=
                               stored.propertyName())
                std::abort();
            (void)VZAEvaluatePropertyFilter(filter.get(), property ? &*property : nullptr);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    NanoLogCapture quiet;
    auto config = VZAPBMeasurementConfig::withBuffer(std::span<const uint8_t>(data, size));
    if (!config) return 0;
    auto audiences =
        NanoGetMessageArray<VZAPBAudience>(config.get(), VZAPBSlot::MeasurementConfig::kAudiences);
    auto& database = audienceConfigFuzzDatabase();
    VZAAudienceDefinitions definitions(database, [] { return VZARemoteConfig::defaultInstance(); });
    // Within one transaction, as the configuration download runs it; every failure here is
    // a refused definition, never a failed store. The transaction is kept, so inputs build
    // on each other's stored filters and results.
    bool stored = database.performTransaction([&] {
        bool updated = definitions.updateAudiences(audiences);
        if (updated) audienceConfigFuzzEvaluate(database);
        return updated;
    });
    if (!stored) std::abort();
    return 0;
}
