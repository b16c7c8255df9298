#pragma once
// VZAESnapshot — the experiments of one SDK, one per experiment ID, with the time the
// snapshot was made (or stored, or activated) and whether its SDK activates it itself.
//
// What a caller may rely on:
// - A value type without locks; the C++ copy keeps every field. copy() is the snapshot's
//   own copy: same SDK name and experiments, but the time of copying and
//   manuallyActivated() false, which the activated-snapshot status relies on.
// - The SDK name is never empty. A later experiment of an ID replaces an earlier one;
//   experiments() is in ascending ID order.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "analytics/experiments/VZAEExperiment.h"
#include "analytics/messages/VZAPBSnapshot.h"

class VZAESnapshot {
  public:
    // Null with 840000 for an absent or empty SDK name. The timestamp is now.
    static std::optional<VZAESnapshot> create(const std::optional<std::string>& SDKName,
                                              const std::vector<VZAEExperiment>& experiments);
    // From the wire: experiments that do not convert are left out.
    static std::optional<VZAESnapshot> withProtobuf(const VZAPBSnapshot& message);

    VZAESnapshot copy() const;

    const std::string& SDKName() const { return SDKName_; }
    double timestamp() const { return timestamp_; }
    void setTimestamp(double timestamp) { timestamp_ = timestamp; }
    bool manuallyActivated() const { return manuallyActivated_; }
    void setManuallyActivated(bool on) { manuallyActivated_ = on; }

    std::vector<VZAEExperiment> experiments() const;
    // The flag of that name from the first experiment that has it.
    const VZAPBFlag* flagByName(std::string_view name) const;
    void addFlag(const VZAPBFlag& flag, int32_t experimentID);
    void addFlags(const std::vector<VZAPBFlag>& flags, int32_t experimentID);
    VZAPBSnapshot proto() const;

  private:
    VZAESnapshot(std::string SDKName, double timestamp)
        : SDKName_(std::move(SDKName)), timestamp_(timestamp) {}

    std::map<int32_t, VZAEExperiment> experimentsByExperimentID_;
    bool manuallyActivated_ = false;
    std::string SDKName_;
    double timestamp_ = 0;
};
