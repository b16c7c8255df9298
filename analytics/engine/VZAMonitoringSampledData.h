#pragma once
// VZAMonitoringSampledData — the health monitor's reservoir sample: one monitorable
// message (its sample key and encoded context) drawn uniformly from all those seen since
// the sample was opened, with their count and the opening time.
//
// What a caller may rely on:
// - Stored form: an array of exactly four elements [context (string), population
//   (number), key (string), opened (date)]; anything else loads as no sample.
// - The n-th message replaces the sampled one with probability 1/n, drawn from the
//   random source (injectable; the system's by default).
// - Not thread-safe: the monitor uses it on its queue only.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/foundation/Date.h"
#include "platform/foundation/Value.h"

class VZAMonitoringSampledData {
  public:
    // A uniform number in [0, bound).
    using RandomSource = std::function<uint32_t(uint32_t bound)>;

    explicit VZAMonitoringSampledData(const fnd::Value& stored = fnd::Value(), RandomSource random = nullptr);

    // Counts the message and samples it with the reservoir's odds; empty key: nothing.
    void insertOrUpdateSampledDataWithKey(const std::string& key, const std::string& encodedContext);
    // The sample as "<population>:<key>[:<context>]" once it is more than `samplePeriod`
    // seconds old (the sample is then discarded); "0:" with no sample open when the last
    // take-out (seconds since 1970, 0 for never) is more than a period away; else nullopt.
    std::optional<std::string> monitoringDataForDispatchWithSamplePeriod(double samplePeriod,
                                                                         double lastSampledTimestamp);
    // The stored form; null when no sample is open.
    fnd::Value sampledData() const;
    bool isOpen() const { return open_; }

    static bool isValidUserDefaultsArrayEntry(const fnd::Value& entry);
    static std::string monitoringURLParamWithKey(const std::string& key, int64_t population,
                                                 const std::string& context);
    static fnd::Value sampledDataEntryWithKey(const std::string& key, fnd::Date timestamp,
                                              const std::string& context, int64_t population);

  private:
    RandomSource random_;
    bool open_ = false;
    std::string context_;
    int64_t population_ = 0;
    std::string key_;
    fnd::Date opened_;
};
