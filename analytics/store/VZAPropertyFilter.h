/*
 * Holds one property_filters row as an immutable value: audience and filter IDs, the name of the
 * user property it applies to, the serialized filter bytes, and the session-scoped, dynamic and
 * sequence flags, which it answers through the VZAAudienceFilter overrides.
 */
#pragma once
// VZAPropertyFilter — one row of property_filters: a PropertyFilter message and the user property it applies
// to.

#include <cstdint>
#include <string>

#include "analytics/store/VZAAudienceFilter.h"
#include "platform/foundation/Value.h"

class VZAPropertyFilter final : public VZAAudienceFilter {
  public:
    // The name and bytes are taken by value and moved in, so a caller passing temporaries avoids a
    // copy.
    VZAPropertyFilter(int32_t audienceID, int32_t filterID, std::string propertyName, fnd::Data data,
                      bool sessionScoped, bool dynamic, bool sequence)
        : audienceID_(audienceID),
          filterID_(filterID),
          propertyName_(std::move(propertyName)),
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
    const std::string& propertyName() const { return propertyName_; }
    // The serialized filter message.
    const fnd::Data& data() const { return data_; }

  private:
    int32_t audienceID_;
    int32_t filterID_;
    std::string propertyName_;
    fnd::Data data_;
    bool sessionScoped_;
    bool dynamic_;
    bool sequence_;
};
