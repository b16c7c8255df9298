#pragma once
// VZARawEventData — an event as read back from the measurement database, with its row ID
// (never negative) and the fingerprint of the metadata row it belongs to. Immutable.

#include <cstdint>
#include <memory>

#include "analytics/model/VZAEvent.h"

class VZARawEventData {
  public:
    // Null with 28000 for no event, with 28001 for a negative row ID (both level 4).
    static std::shared_ptr<const VZARawEventData> make(std::shared_ptr<const VZAEvent> rawEvent,
                                                       int64_t rowID, int64_t metadataFingerprint);

    const std::shared_ptr<const VZAEvent>& rawEvent() const { return rawEvent_; }
    int64_t rowID() const { return rowID_; }
    int64_t metadataFingerprint() const { return metadataFingerprint_; }

  private:
    VZARawEventData(std::shared_ptr<const VZAEvent> rawEvent, int64_t rowID, int64_t metadataFingerprint)
        : rawEvent_(std::move(rawEvent)), rowID_(rowID), metadataFingerprint_(metadataFingerprint) {}

    std::shared_ptr<const VZAEvent> rawEvent_;
    int64_t rowID_;
    int64_t metadataFingerprint_;
};
