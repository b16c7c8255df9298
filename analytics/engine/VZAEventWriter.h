#pragma once
// VZAEventWriter — writes one event that passed the gates: the blacklist, the conversion
// mark, then in one exclusive database transaction the lifetime value, the day's limits,
// the real-time mark, the name's aggregate row within the distinct-name limit, the metadata
// record and the raw event under the record's fingerprint, within the stored-events cap.
//
// What a caller may rely on:
// - "Public" is decided by the name (no "_" prefix), not by how the event entered.
// - An event refused by a daily limit still commits the day's counters; any failure rolls
//   the whole transaction back, counters included.
// - An event's effective count is 1 plus the items of its array-valued parameters.
// - The "_pfo" first-open count in the keychain moves only after a committed "_f".
// - "_fx" is written by a block of its own, after the current transaction.

#include <cstdint>
#include <optional>
#include <string>

#include "analytics/model/VZAEvent.h"

class VZADailyCounts;
class VZAMeasurement;

class VZAEventWriter {
  public:
    explicit VZAEventWriter(VZAMeasurement& measurement) : measurement_(measurement) {}

    void writeEventOnWorkerQueue(VZAEvent event) { markAndWriteEventOnWorkerQueue(event); }
    // The same on the caller's event: it leaves with the flags the write set ("_c" from a
    // purchase name, "_r" and "_dbg").
    void markAndWriteEventOnWorkerQueue(VZAEvent& event);
    bool updateLifetimeValueWithEvent(const VZAEvent& event);
    bool shouldProcessEvent(const VZAEvent& event, VZADailyCounts& dailyCounts, bool isPublicEvent);
    bool isRealtimeEvent(VZAEvent& event, const VZADailyCounts& dailyCounts);
    void maybeAddDebugAndRealtimeParameters(VZAEvent& event);
    bool writeEvent(const VZAEvent& event, bool isPublicEvent, bool isRealtime);
    void logFirstOpenConsentedEvent(double timestamp);

    // The "_pfo" count as stored in the keychain: 0 when missing, not a number or below 1.
    static int64_t firstOpenCount(const std::optional<std::string>& stored);
    // The count after one more first open, as stored; the largest count stays as it is.
    static std::string nextFirstOpenCount(const std::optional<std::string>& stored);

  private:
    // The configuration's rule (VZARemoteConfig::isEventBlacklisted); logs 23052, and an
    // error event when only the event's own entry refuses it.
    bool isEventBlacklisted(const VZAEvent& event);
    void raiseFirstOpenCount();

    VZAMeasurement& measurement_;
};
