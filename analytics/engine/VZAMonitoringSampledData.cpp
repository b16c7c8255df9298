/*
 * Keeps one reservoir sample of monitored messages. The constructor reloads a stored four-element
 * array. insertOrUpdateSampledDataWithKey opens the sample or counts the message and may replace
 * the kept key and context. monitoringDataForDispatchWithSamplePeriod hands the sample out as text
 * once it has outlived a period, then closes it. sampledData writes it back in the stored form.
 * The four sample fields mean something only while open_ is set.
 */
#include "analytics/engine/VZAMonitoringSampledData.h"

#include <stdlib.h>

#include <cmath>
#include <limits>

#include "platform/dispatch/Clock.h"

VZAMonitoringSampledData::VZAMonitoringSampledData(const fnd::Value& stored, RandomSource random)
    : random_(random ? std::move(random)
                     : RandomSource([](uint32_t bound) { return ::arc4random_uniform(bound); })) {
    // Malformed stored data leaves the sample closed, so the next message opens a fresh one.
    if (!isValidUserDefaultsArrayEntry(stored)) return;
    open_ = true;
    context_ = stored[0].string();
    population_ = stored[1].integerValue();
    key_ = stored[2].string();
    opened_ = stored[3].date();
}

void VZAMonitoringSampledData::insertOrUpdateSampledDataWithKey(const std::string& key,
                                                                const std::string& encodedContext) {
    if (key.empty()) return;
    // The first message after construction or a take-out starts a population of one and stamps the
    // opening time without drawing.
    if (!open_) {
        open_ = true;
        context_ = encodedContext;
        population_ = 1;
        key_ = key;
        opened_ = dispatch::Clock::date();
        return;
    }
    // The count stops at INT32_MAX, so the uint32_t cast below always has a positive bound.
    if (population_ < std::numeric_limits<int32_t>::max()) ++population_;
    // Keeping message n with odds 1/n leaves every message seen so far equally likely to be the
    // kept one. For example, at population 4 only a draw of 0 out of [0,4) replaces it.
    if (random_(uint32_t(population_)) == 0) {
        key_ = key;
        context_ = encodedContext;
    }
}

std::optional<std::string> VZAMonitoringSampledData::monitoringDataForDispatchWithSamplePeriod(
    double samplePeriod, double lastSampledTimestamp) {
    const fnd::Date now = dispatch::Clock::date();
    if (open_) {
        // The comparison is strict, so a sample exactly one period old is not yet due.
        if (opened_ < now.adding(-samplePeriod)) {
            std::string result = monitoringURLParamWithKey(key_, population_, context_);
            open_ = false;
            return result;
        }
        return std::nullopt;
    }
    // Converts reference-date seconds to seconds since 1970, the unit of lastSampledTimestamp.
    const double nowUnix = now.sinceReference + fnd::Date::kUnixToReference;
    // With no sample open, a last take-out more than a period away in either direction reports an
    // empty population. A timestamp of 0 means never and reports nothing.
    if (lastSampledTimestamp > 0 && std::fabs(lastSampledTimestamp - nowUnix) > samplePeriod) return "0:";
    return std::nullopt;
}

fnd::Value VZAMonitoringSampledData::sampledData() const {
    if (!open_) return fnd::Value();
    return sampledDataEntryWithKey(key_, opened_, context_, population_);
}

bool VZAMonitoringSampledData::isValidUserDefaultsArrayEntry(const fnd::Value& entry) {
    // A boolean is rejected even though it also reads as a number.
    return entry.isArray() && entry.count() == 4 && entry[0].isString() && entry[1].isNumber() &&
           !entry[1].isBool() && entry[2].isString() && entry[3].isDate();
}

std::string VZAMonitoringSampledData::monitoringURLParamWithKey(const std::string& key, int64_t population,
                                                                const std::string& context) {
    // For example, population 3, key "1W_80000:old" and context "-" give "3:1W_80000:old:-". An
    // empty context adds no trailing colon.
    std::string text = std::to_string(population) + ":" + key;
    if (!context.empty()) text += ":" + context;
    return text;
}

fnd::Value VZAMonitoringSampledData::sampledDataEntryWithKey(const std::string& key, fnd::Date timestamp,
                                                             const std::string& context, int64_t population) {
    // The element order must match what the constructor and isValidUserDefaultsArrayEntry read:
    // context, population, key, date. This is not the parameter order.
    return fnd::Value(
        fnd::Array{fnd::Value(context), fnd::Value(population), fnd::Value(key), fnd::Value(timestamp)});
}
