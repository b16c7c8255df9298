/*
 * Builds, copies, edits and serializes one SDK's snapshot of experiments, kept in a map keyed by
 * experiment ID. create is the only path that yields a new snapshot: it rejects a missing or empty
 * SDK name and stamps the current clock time. withProtobuf first converts each wire experiment and
 * then calls create. addFlag extends the experiment of an ID or starts a new one, and proto writes
 * only the name and the experiments.
 */
#include "analytics/experiments/VZAESnapshot.h"

#include "analytics/experiments/VZAEManager.h"
#include "analytics/messages/NanoAccessors.h"
#include "platform/dispatch/Clock.h"

std::optional<VZAESnapshot> VZAESnapshot::create(const std::optional<std::string>& SDKName,
                                                 const std::vector<VZAEExperiment>& experiments) {
    if (!SDKName || SDKName->empty()) {
        VZAEManager::monitor().logWithLevel(2, 840000, "Cannot create snapshot with an invalid SDK name",
                                            SDKName ? fnd::Value(*SDKName) : fnd::Value());
        return std::nullopt;
    }
    VZAESnapshot snapshot(*SDKName, dispatch::Clock::date().unixSeconds());
    for (const auto& experiment : experiments)
        snapshot.experimentsByExperimentID_.insert_or_assign(experiment.experimentID(), experiment);
    return snapshot;
}

// An absent SDK name in the message reaches create as nullopt and gives null with 840000.
std::optional<VZAESnapshot> VZAESnapshot::withProtobuf(const VZAPBSnapshot& message) {
    std::vector<VZAEExperiment> experiments;
    for (const auto& element :
         NanoGetMessageArray<VZAPBExperiment>(&message, VZAPBSlot::Snapshot::kExperiments))
        if (auto experiment = VZAEExperiment::withProtobuf(*element))
            experiments.push_back(std::move(*experiment));
    return create(NanoGetString(&message, VZAPBSlot::Snapshot::kSdkName), experiments);
}

// Built through the private constructor, so manuallyActivated_ is back at its default of false.
VZAESnapshot VZAESnapshot::copy() const {
    VZAESnapshot snapshot(SDKName_, dispatch::Clock::date().unixSeconds());
    snapshot.experimentsByExperimentID_ = experimentsByExperimentID_;
    return snapshot;
}

std::vector<VZAEExperiment> VZAESnapshot::experiments() const {
    std::vector<VZAEExperiment> out;
    out.reserve(experimentsByExperimentID_.size());
    for (const auto& [id, experiment] : experimentsByExperimentID_) out.push_back(experiment);
    return out;
}

// Searches in ascending experiment ID, so the lowest ID that holds the name wins.
const VZAPBFlag* VZAESnapshot::flagByName(std::string_view name) const {
    for (const auto& [id, experiment] : experimentsByExperimentID_)
        if (const VZAPBFlag* flag = experiment.flagWithName(name)) return flag;
    return nullptr;
}

void VZAESnapshot::addFlag(const VZAPBFlag& flag, int32_t experimentID) {
    auto it = experimentsByExperimentID_.find(experimentID);
    if (it != experimentsByExperimentID_.end()) {
        it->second.addFlag(flag);
        return;
    }
    // The ID is passed as an int64 Value. If create gives nothing, the flag is dropped and the
    // snapshot stays as it was.
    if (auto experiment = VZAEExperiment::create(fnd::Value(int64_t(experimentID)), {flag}))
        experimentsByExperimentID_.emplace(experimentID, std::move(*experiment));
}

void VZAESnapshot::addFlags(const std::vector<VZAPBFlag>& flags, int32_t experimentID) {
    for (const auto& flag : flags) addFlag(flag, experimentID);
}

// The timestamp and manual activation are not written, so a snapshot read back from this gets the
// time of reading and false.
VZAPBSnapshot VZAESnapshot::proto() const {
    VZAPBSnapshot message;
    NanoSetString(&message, VZAPBSlot::Snapshot::kSdkName, fnd::Value(SDKName_));
    NanoObjectArray array;
    for (const auto& [id, experiment] : experimentsByExperimentID_)
        array.emplace_back(std::make_shared<VZAPBExperiment>(experiment.proto()));
    NanoSetArray(&message, VZAPBSlot::Snapshot::kExperiments, array);
    return message;
}
