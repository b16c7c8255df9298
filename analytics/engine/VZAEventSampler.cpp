/*
 * Decides which events of sampled names survive while a bundle is made, and records each name's
 * sampling state. sampleEvents loads every aggregate row into an in-memory cache. It then walks
 * the events in order, deciding each one through canEventBeSampled, isEventBundledAfterRoll and
 * dayNumber, and changes only the cached rows. Only after the walk does it write back the rows of
 * the names it touched, re-reading each stored row so that only the sampling fields are replaced.
 * Kept events get "_sr" and, for a day's first, "_efs" through the helpers at the end, which skip
 * a name the event already has.
 */
#include "analytics/engine/VZAEventSampler.h"

#include <cmath>
#include <map>
#include <mutex>
#include <random>
#include <string>

#include "analytics/engine/VZAMonitor.h"
#include "analytics/messages/NanoAccessors.h"
#include "analytics/store/VZADatabase.h"

namespace {

// Shared by every sampler that was given no source. The mutex serialises use of the one generator.
// The distribution yields [0, bound - 1], so bound must be at least 1; isEventBundledAfterRoll
// calls it only for rates above 1.
uint64_t VZAEventSamplerSystemRandom(uint64_t bound) {
    static std::mutex mutex;
    static std::mt19937_64 generator{std::random_device{}()};
    std::lock_guard lock(mutex);
    return std::uniform_int_distribution<uint64_t>(0, bound - 1)(generator);
}

// Appends an int64 parameter to an Event message.
bool VZAEventSamplerAppendParameter(VZAPBEvent& event, const char* name, int64_t value) {
    // Works on the array returned by NanoGetArray and then stores it back whole with NanoSetArray;
    // a null result means the array could not be read, and nothing is added.
    auto params = NanoGetArray(&event, VZAPBSlot::Event::kParams, &VZAPBEventParam::wrapperClass);
    if (!params) return false;
    auto param = std::make_shared<VZAPBEventParam>();
    NanoSetString(param.get(), VZAPBSlot::EventParam::kName, fnd::Value(std::string(name)));
    NanoSetInt64(param.get(), VZAPBSlot::EventParam::kIntValue, value);
    params->push_back(std::static_pointer_cast<NANOMessageBase>(param));
    NanoSetArray(&event, VZAPBSlot::Event::kParams, *params);
    // The append counts as done only if the event reads back with as many parameters as were
    // built, e.g. 2 existing plus the new one gives 3.
    return NanoGetMessageArray<VZAPBEventParam>(&event, VZAPBSlot::Event::kParams).size() == params->size();
}

// The int64 value of a parameter, when the event has one of that name.
std::optional<int64_t> VZAEventSamplerIntParameter(const VZAPBEvent& event, std::string_view name) {
    for (const auto& param : NanoGetMessageArray<VZAPBEventParam>(&event, VZAPBSlot::Event::kParams)) {
        if (NanoGetString(param.get(), VZAPBSlot::EventParam::kName).value_or("") != name) continue;
        // Only the first parameter of the name counts: if it carries no int value, the result is
        // nullopt even when a later parameter of that name has one.
        if (!NanoHasField(param.get(), VZAPBSlot::EventParam::kIntValue)) return std::nullopt;
        return NanoGetInt64(param.get(), VZAPBSlot::EventParam::kIntValue);
    }
    return std::nullopt;
}

}  // namespace

VZAEventSampler::VZAEventSampler(VZADatabase& database, VZAPipelineSettings settings, RandomSource random)
    : database_(database), settings_(std::move(settings)), random_(std::move(random)) {
    // An empty source from the caller (the default argument) falls back to the shared system
    // generator, so random_ is never empty afterwards.
    if (!random_) random_ = VZAEventSamplerSystemRandom;
}

int32_t VZAEventSampler::dayNumber(int64_t timestampMillis, int32_t offsetMinutes) {
    // Whole seconds first (integer division truncates toward zero), then the offset in seconds,
    // then days. Example: 1,699,920,000,000 ms at offset 0 is 1,699,920,000 s, exactly 19,675
    // days; at offset -300 the same instant plus 5 h minus 1 s gives 1,699,919,999 s, which is day
    // 19,674.
    const double days = (double(timestampMillis / 1000) + 60.0 * offsetMinutes) / 86400.0;
    // Saturate instead of wrapping: a nonsense timestamp must not alias a real day.
    if (days >= 2147483647.0) return INT32_MAX;
    if (days <= -2147483648.0) return INT32_MIN;
    // Truncation toward zero puts small negative values on day 0 as well, e.g. -0.5 days gives 0.
    return int32_t(std::trunc(days));
}

bool VZAEventSampler::canEventBeSampled(const VZAPBEvent& event) const {
    if (!settings_.isEventSamplingEnabled()) return false;
    const auto name = NanoGetString(&event, VZAPBSlot::Event::kName).value_or("");
    if (!settings_.eventHasSamplingRate(name)) return false;
    // A configured rate of 0 or 1 sends the event down the unsampled path in sampleEvents, which
    // keeps it and records only its timestamp and day.
    if (settings_.samplingRateForEvent(name) > 1) return true;
    VZAMonitor::shared()->logWithLevel(5, 23154, "Invalid sampling rate provided");
    return false;
}

bool VZAEventSampler::isEventBundledAfterRoll(int32_t rate) {
    if (rate <= 1) return true;
    // With a uniform source, only a draw of 0 passes, so rate 5 keeps about one event in five; a
    // source that never returns 0 makes every roll fail.
    return random_(uint64_t(rate)) == 0;
}

std::optional<std::vector<std::unique_ptr<VZAPBEvent>>> VZAEventSampler::sampleEvents(
    std::vector<std::unique_ptr<VZAPBEvent>> events, fnd::Error* error) {
    const auto& monitor = VZAMonitor::shared();
    fnd::Error queryError;
    // Every row is loaded once up front, and decisions in this call read and change only this
    // cache, so a second event of a name sees the day the first one recorded.
    auto rows = database_.eventCounters().allEventAggregates(&queryError);
    if (!rows) {
        monitor->logWithLevel(1, 23157, "Unable to query all event aggregates for cache. error", queryError);
        if (error) *error = queryError;
        return std::nullopt;
    }
    std::map<std::string, VZAEventAggregates> cache;
    for (auto& row : *rows) cache.emplace(row.name(), row);
    // Names whose row was consulted; only these are written back, in the map's sorted order.
    std::map<std::string, bool> touched;
    const int32_t offset = settings_.analyticsAccountTimeZoneOffsetMinutes();

    std::vector<std::unique_ptr<VZAPBEvent>> kept;
    for (auto& event : events) {
        auto name = NanoGetString(event.get(), VZAPBSlot::Event::kName);
        // A missing or empty name drops the event without touching any row.
        if (!name || name->empty()) {
            monitor->logWithLevel(2, 23155, "Dropping event at sampling. Event has no name");
            continue;
        }
        const int64_t millis = NanoGetInt64(event.get(), VZAPBSlot::Event::kTimestampMillis);
        // The row stores seconds as a double, while the day comes from the milliseconds via
        // dayNumber.
        const double seconds = double(millis) / 1000.0;
        const int32_t day = dayNumber(millis, offset);
        auto it = cache.find(*name);
        // A name without a stored row starts from an all-zero row. If even that can't be built,
        // the event is kept as it is and its name is not marked touched, so nothing is written for
        // it.
        if (it == cache.end()) {
            auto empty = VZAEventAggregates::make(*name, 0, 0, 0, 0);
            if (!empty) {
                kept.push_back(std::move(event));
                continue;
            }
            it = cache.emplace(*name, *empty).first;
        }
        VZAEventAggregates& row = it->second;
        touched[*name] = true;
        // Unsampled names still record their bundle time and day; the write-back stores the day,
        // so later sampled events of the name compare against it.
        if (!canEventBeSampled(*event)) {
            row.setLastBundledTimestamp(seconds);
            row.setLastBundledDay(day);
            kept.push_back(std::move(event));
            continue;
        }
        const int32_t rate = settings_.samplingRateForEvent(*name);
        // The rate is recorded for every sampled event, whether it is kept or dropped.
        row.setLastSamplingRate(rate);
        if (isEventBundledAfterRoll(rate)) {
            // A winning roll clears any remembered complex-event ID and records the bundle time
            // and day.
            row.setLastSampledComplexEventID(std::nullopt);
            row.setLastBundledTimestamp(seconds);
            row.setLastBundledDay(day);
            VZAAddSamplingRateParameter(*event, rate);
            kept.push_back(std::move(event));
            continue;
        }
        // A lost roll still keeps the event if it is the first of its name that day. A
        // lastBundledDay of 0 counts as no day recorded, and then the event's previous timestamp
        // supplies the reference day. Example: with no row and a previous timestamp one day
        // earlier, the reference is yesterday, so the event is kept as exempt.
        int32_t referenceDay = row.lastBundledDay();
        if (referenceDay == 0) {
            referenceDay =
                dayNumber(NanoGetInt64(event.get(), VZAPBSlot::Event::kPreviousTimestampMillis), offset);
        }
        // Same day as the last bundled event: the event is dropped by not being pushed to kept.
        // Its "_eid" int value, if any, becomes the row's last sampled complex-event ID; without
        // one, the earlier ID stays.
        if (referenceDay == day) {
            if (auto complexID = VZAEventSamplerIntParameter(*event, "_eid"))
                row.setLastSampledComplexEventID(*complexID);
            continue;
        }
        // First of a new day: the event is kept despite the lost roll, recorded as today's bundled
        // event, and marked with "_sr" and "_efs" = 1 unless it already has them.
        row.setLastBundledTimestamp(seconds);
        row.setLastBundledDay(day);
        VZAAddSamplingRateParameter(*event, rate);
        auto params = NanoGetMessageArray<VZAPBEventParam>(event.get(), VZAPBSlot::Event::kParams);
        if (!VZAEventHasParameterNamed(params, "_efs")) {
            if (!VZAEventSamplerAppendParameter(*event, "_efs", 1))
                monitor->logWithLevel(2, 23158, "Failed to create exempt from sampling parameter");
        }
        // The exempt flag is set only here; the other paths leave the cached value as it was.
        row.setLastExemptFromSampling(true);
        kept.push_back(std::move(event));
    }

    // Runs after every decision. A database failure returns nullopt with no events, though rows
    // earlier in this loop may already be updated; the caller's transaction decides what survives.
    for (const auto& [name, unused] : touched) {
        const VZAEventAggregates& cached = cache.at(name);
        fnd::Error rowError;
        auto stored = database_.eventCounters().eventAggregatesWithName(name, &rowError);
        // A null row with an empty error domain means the row doesn't exist, and the cached row is
        // written as new; a null row with a domain set is a failure.
        if (!stored && !rowError.domain().empty()) {
            monitor->logWithLevel(
                1, 23151, "Unable to query event aggregates to update database. Name, error", name, rowError);
            if (error) *error = rowError;
            return std::nullopt;
        }
        // Starting from the stored row keeps its other fields as stored; only the sampling fields
        // come from the cache. A cached timestamp of 0 (nothing bundled) leaves the stored
        // timestamp alone.
        VZAEventAggregates updated = stored ? *stored : cached;
        if (cached.lastBundledTimestamp() != 0)
            updated.setLastBundledTimestamp(cached.lastBundledTimestamp());
        updated.setLastSamplingRate(cached.lastSamplingRate());
        updated.setLastSampledComplexEventID(cached.lastSampledComplexEventID());
        updated.setLastExemptFromSampling(cached.lastExemptFromSampling());
        updated.setLastBundledDay(cached.lastBundledDay());
        if (!database_.eventCounters().updateEventAggregates(updated, &rowError)) {
            monitor->logWithLevel(1, 23152,
                                  "Failed to update event aggregates after removing removing events due to "
                                  "sampling. Error",
                                  rowError);
            if (error) *error = rowError;
            return std::nullopt;
        }
    }
    // Kept events come out in input order; dropped ones are destroyed with the moved-in vector.
    return kept;
}

void VZAAddSamplingRateParameter(VZAPBEvent& event, int32_t rate) {
    auto params = NanoGetMessageArray<VZAPBEventParam>(&event, VZAPBSlot::Event::kParams);
    // If "_sr" is already present, the event keeps its own value, and the lookup logs 23156.
    if (VZAEventHasParameterNamed(params, "_sr")) return;
    if (!VZAEventSamplerAppendParameter(event, "_sr", rate))
        VZAMonitor::shared()->logWithLevel(2, 23153, "Failed to create sampling rate parameter");
}

bool VZAEventHasParameterNamed(const std::vector<std::unique_ptr<VZAPBEventParam>>& parameters,
                               std::string_view name) {
    // Linear scan that stops at the first parameter with the name.
    for (const auto& param : parameters) {
        if (NanoGetString(param.get(), VZAPBSlot::EventParam::kName).value_or("") == name) {
            VZAMonitor::shared()->logWithLevel(4, 23156, "Event parameter already exists. Parameter name",
                                               std::string(name));
            return true;
        }
    }
    return false;
}
