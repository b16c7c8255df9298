#pragma once
// VZAEventCounterStore — the measurement database's small, often rewritten counters: the
// day's counts in the metadata row and one aggregates row per event name. Owned by
// VZADatabase and used through it, on the analytics worker queue.
//
// What a caller may rely on:
// - dailyCounts() gives the stored day and counts; a fresh database gives the current day
//   (floor((now - midnight offset) / 86,400)) and zeros.
// - An aggregates row written by an older version reads with sampling rate 1, not exempt,
//   bundled day 0 and no complex-event ID.
// - updateEventAggregates() replaces a name's row whole; a new name is refused once 1,000
//   names are stored ("Failed to insert data type. Table is full").

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "analytics/store/VZADailyCounts.h"
#include "analytics/store/VZAEventAggregates.h"
#include "platform/foundation/Error.h"

class VZADatabase;

class VZAEventCounterStore {
  public:
    explicit VZAEventCounterStore(VZADatabase& database) : database_(database) {}

    std::optional<VZADailyCounts> dailyCounts(fnd::Error* error);
    bool updateDailyCounts(const VZADailyCounts& counts, fnd::Error* error);

    // Names that do not begin with "_".
    std::optional<int64_t> publicEventCount(fnd::Error* error);
    std::optional<std::vector<VZAEventAggregates>> allEventAggregates(fnd::Error* error);
    std::optional<VZAEventAggregates> eventAggregatesWithName(const std::string& name, fnd::Error* error);
    bool updateEventAggregates(const VZAEventAggregates& aggregates, fnd::Error* error);
    bool clearCurrentSessionCounts(fnd::Error* error);

    int32_t currentDay() const;

  private:
    VZADatabase& database_;
};
