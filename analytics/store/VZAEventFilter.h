/*
 * Holds one event_filters row as an immutable value: audience and filter IDs, the name of the
 * event it applies to, the serialized filter bytes, and the session-scoped, dynamic and sequence
 * flags, which it answers through the VZAAudienceFilter overrides.
 */
#pragma once
// VZAEventFilter — one row of event_filters: an EventFilter message and the event it applies to.

#include <cstdint>
#include <string>

#include "analytics/store/VZAAudienceFilter.h"
#include "platform/foundation/Value.h"

class VZAEventFilter final : public VZAAudienceFilter {
  public:
    // The name and bytes are taken by value and moved in, so a caller passing temporaries avoids a
    // copy.
    VZAEventFilter(int32_t audienceID, int32_t filterID, std::string eventName, fnd::Data data,
                   bool sessionScoped, bool dynamic, bool sequence)
        : audienceID_(audienceID),
          filterID_(filterID),
          eventName_(std::move(eventName)),
          data_(std::move(data)),
          sessionScoped_(sessionScoped),
          dynamic_(dynamic),
          sequence_(sequence) {}

    int32_t audienceID() const override { return audienceID_; }
    int32_t filterID() const override { return filterID_; }
    bool isSessionScoped() const override { return sessionScoped_; }
    bool isDynamic() const override { return dynamic_; }
    bool isSequence() const override { return sequence_; }
    // Not part of VZAAudienceFilter; callers holding the base type see only IDs and flags.
    const std::string& eventName() const { return eventName_; }
    // The serialized filter message.
    const fnd::Data& data() const { return data_; }

  private:
    int32_t audienceID_;
    int32_t filterID_;
    std::string eventName_;
    fnd::Data data_;
    bool sessionScoped_;
    bool dynamic_;
    bool sequence_;
};
