#pragma once
// VZAEExperiment — one experiment of the experiments client: its ID and its flags (Flag
// messages), one flag per name. ID 0 marks a launched experiment.
//
// What a caller may rely on:
// - A value type: copies are independent. No locks; one thread uses an instance at a time.
// - A flag without a name is never stored (870006); a later flag of a name replaces an
//   earlier one.
// - flags() is in name order, so the wire form of an experiment is stable.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "analytics/messages/VZAPBExperiment.h"
#include "analytics/messages/VZAPBFlag.h"
#include "platform/foundation/Value.h"

class VZAEExperiment {
  public:
    // Null with 870000 for a null ID and 870001 for an ID that is not a number.
    static std::optional<VZAEExperiment> create(const fnd::Value& experimentID,
                                                const std::vector<VZAPBFlag>& flags);
    // From the wire: an absent ID reads as 0.
    static std::optional<VZAEExperiment> withProtobuf(const VZAPBExperiment& message);

    int32_t experimentID() const { return experimentID_; }
    void addFlag(const VZAPBFlag& flag);
    // Null for an unknown name; an empty name logs 870007.
    const VZAPBFlag* flagWithName(std::string_view name) const;
    std::vector<VZAPBFlag> flags() const;
    VZAPBExperiment proto() const;

  private:
    explicit VZAEExperiment(int32_t experimentID) : experimentID_(experimentID) {}

    int32_t experimentID_ = 0;
    std::map<std::string, VZAPBFlag, std::less<>> flagsByName_;
};
