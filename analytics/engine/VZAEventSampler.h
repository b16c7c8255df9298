#pragma once
// VZAEventSampler — thins out the events of names the configuration gives a sampling
// rate n while a bundle is made: about one in n reaches the bundle, marked with "_sr" = n,
// and the first event of such a name in each day of the analytics account's time zone is
// always kept, marked "_efs" = 1. What it last let through per name is kept in the
// name's aggregate row.
//
// What a caller may rely on:
// - sampleEvents() keeps the order of the kept events and changes only sampled names'
//   events (adding "_sr", and "_efs" for a day's first); it writes the sampling state of
//   the names it saw to their aggregate rows, so it belongs inside the bundle's
//   transaction (a rolled-back bundle rolls back its sampling decisions).
// - A name without an aggregate row has empty sampling state (no day recorded).
// - The roll draws from the random source given at construction (tests seed it); by
//   default from a generator seeded by the system.
// - Worker queue only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "analytics/engine/VZAPipelineSettings.h"
#include "analytics/messages/VZAPBEvent.h"
#include "analytics/messages/VZAPBEventParam.h"
#include "platform/foundation/Error.h"

class VZADatabase;

class VZAEventSampler {
  public:
    // A uniform integer in [0, bound).
    using RandomSource = std::function<uint64_t(uint64_t bound)>;

    VZAEventSampler(VZADatabase& database, VZAPipelineSettings settings, RandomSource random = {});

    // The kept events in their order; nullopt (error set) on a database failure.
    std::optional<std::vector<std::unique_ptr<VZAPBEvent>>> sampleEvents(
        std::vector<std::unique_ptr<VZAPBEvent>> events, fnd::Error* error);
    // Sampling is on and the event's name has a rate above 1 (a rate of 1 or less logs 23154).
    bool canEventBeSampled(const VZAPBEvent& event) const;
    // True with probability 1 / rate.
    bool isEventBundledAfterRoll(int32_t rate);

    // ((ms / 1000) + 60 x offset minutes) / 86,400, truncated toward zero.
    static int32_t dayNumber(int64_t timestampMillis, int32_t offsetMinutes);

  private:
    VZADatabase& database_;
    VZAPipelineSettings settings_;
    RandomSource random_;
};

// Appends "_sr" = rate unless the event has a parameter of that name.
void VZAAddSamplingRateParameter(VZAPBEvent& event, int32_t rate);
// Whether the list holds a parameter of that name (logged 23156 when it does).
bool VZAEventHasParameterNamed(const std::vector<std::unique_ptr<VZAPBEventParam>>& parameters,
                               std::string_view name);
