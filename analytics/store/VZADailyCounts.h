#pragma once
// VZADailyCounts — the counters of one day (day number from the engine): conversions, all
// events, public events, error events and realtime conversions. Every update for another
// day first moves the record to that day and starts its counters afresh. A counter that
// reaches the int32 maximum stays there for the rest of the day.

#include <cstdint>

class VZADailyCounts {
  public:
    VZADailyCounts() = default;
    VZADailyCounts(int32_t day, int32_t conversionsCount, int32_t allEventsCount, int32_t publicEventsCount,
                   int32_t errorEventsCount, int32_t realtimeCount)
        : day_(day),
          conversionsCount_(conversionsCount),
          allEventsCount_(allEventsCount),
          publicEventsCount_(publicEventsCount),
          errorEventsCount_(errorEventsCount),
          realtimeCount_(realtimeCount) {}

    void incrementCountsForCurrentDay(int32_t day, bool isPublicEvent, bool isConversion) {
        incrementCountsForCurrentDay(day, isPublicEvent, isConversion, 1);
    }
    void incrementCountsForCurrentDay(int32_t day, bool isPublicEvent, bool isConversion,
                                      int32_t effectiveEventCount);
    void incrementErrorEventsCountForCurrentDay(int32_t day);
    void incrementRealtimeCountsForCurrentDay(int32_t day);
    void decrementAllEventsCount();
    void resetWithNewDay(int32_t day);

    int32_t day() const { return day_; }
    int32_t conversionsCount() const { return conversionsCount_; }
    int32_t allEventsCount() const { return allEventsCount_; }
    int32_t publicEventsCount() const { return publicEventsCount_; }
    int32_t errorEventsCount() const { return errorEventsCount_; }
    int32_t realtimeCount() const { return realtimeCount_; }

  private:
    int32_t day_ = 0;
    int32_t conversionsCount_ = 0;
    int32_t allEventsCount_ = 0;
    int32_t publicEventsCount_ = 0;
    int32_t errorEventsCount_ = 0;
    int32_t realtimeCount_ = 0;
};
