#pragma once
// VZAEventAggregates — one row of the events table: the counters and last times of one
// internal event name. Counters never go negative; one at the int32 maximum restarts at 0
// with a warning.

#include <cstdint>
#include <optional>
#include <string>

class VZAEventAggregates {
  public:
    // nullopt for a name that is no internal event name, or (17000) a negative count.
    static std::optional<VZAEventAggregates> make(std::string name, int32_t lifetimeCount,
                                                  int32_t currentBundleCount, int32_t currentSessionCount,
                                                  double lastFireTimestamp);

    void incrementLifetimeCount();
    void incrementCurrentBundleCount();
    void incrementCurrentSessionCount();

    const std::string& name() const { return name_; }
    int32_t lifetimeCount() const { return lifetimeCount_; }
    int32_t currentBundleCount() const { return currentBundleCount_; }
    int32_t currentSessionCount() const { return currentSessionCount_; }

    double lastFireTimestamp = 0;
    double lastBundledTimestamp = 0;
    std::optional<int64_t> lastSampledComplexEventID;
    int32_t lastSamplingRate = 1;
    bool lastExemptFromSampling = false;
    int32_t lastBundledDay = 0;

  private:
    VZAEventAggregates() = default;
    std::string name_;
    int32_t lifetimeCount_ = 0;
    int32_t currentBundleCount_ = 0;
    int32_t currentSessionCount_ = 0;
};
