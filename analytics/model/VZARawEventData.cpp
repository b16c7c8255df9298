/*
 * Checks the event and row ID, logging level-4 monitor messages on failure, before building the
 * immutable record.
 */
#include "analytics/model/VZARawEventData.h"

#include "analytics/engine/VZAMonitor.h"

std::shared_ptr<const VZARawEventData> VZARawEventData::make(std::shared_ptr<const VZAEvent> rawEvent,
                                                             int64_t rowID, int64_t metadataFingerprint) {
    if (!rawEvent) {
        VZAMonitor::shared()->logWithLevel(4, 28000,
                                           "Failed to create raw event data. Received invalid raw event.");
        return nullptr;
    }
    // Row ID 0 is accepted; only negatives are refused.
    if (rowID < 0) {
        VZAMonitor::shared()->logWithLevel(
            4, 28001, "Failed to create raw event data. Received invalid row ID. Row ID", rowID);
        return nullptr;
    }
    // The constructor is private, so the record is made with new rather than make_shared.
    return std::shared_ptr<const VZARawEventData>(
        new VZARawEventData(std::move(rawEvent), rowID, metadataFingerprint));
}
