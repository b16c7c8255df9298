/*
 * Holds one experiment as its integer ID and a map from flag name to Flag message, built either
 * from a value ID with flags or from a wire Experiment message. Both ways go through create, which
 * checks the ID and then feeds each flag through addFlag. Because the map is ordered by name,
 * flags() and proto() both give flags in name order. Errors are logged to the manager's monitor
 * instead of being thrown.
 */
#include "analytics/experiments/VZAEExperiment.h"

#include "analytics/experiments/VZAEManager.h"
#include "analytics/messages/NanoAccessors.h"

std::optional<VZAEExperiment> VZAEExperiment::create(const fnd::Value& experimentID,
                                                     const std::vector<VZAPBFlag>& flags) {
    // The null check comes before the number check, so a null ID logs 870000 and not 870001.
    if (experimentID.isNull()) {
        VZAEManager::monitor().logWithLevel(2, 870000, "Cannot create an experiment without ID");
        return std::nullopt;
    }
    if (!experimentID.isNumber()) {
        VZAEManager::monitor().logWithLevel(2, 870001, "Experiment ID must be a number. ID", experimentID);
        return std::nullopt;
    }
    // The ID is kept in 32 bits, the same width proto() writes back.
    VZAEExperiment experiment(static_cast<int32_t>(experimentID.integerValue()));
    // addFlag drops flags that have no name, and a later flag with a name already seen replaces
    // the earlier one.
    for (const auto& flag : flags) experiment.addFlag(flag);
    return experiment;
}

std::optional<VZAEExperiment> VZAEExperiment::withProtobuf(const VZAPBExperiment& message) {
    const int32_t id = NanoGetInt32(&message, VZAPBSlot::Experiment::kExperimentId);
    // The wire ID always goes through create as a number, so only create's flag handling can
    // change the result.
    return create(fnd::Value(int64_t(id)), [&] {
        std::vector<VZAPBFlag> flags;
        // Each flag is moved out of the decoded array, which is local to this call.
        for (auto& flag : NanoGetMessageArray<VZAPBFlag>(&message, VZAPBSlot::Experiment::kFlags))
            flags.push_back(std::move(*flag));
        return flags;
    }());
}

void VZAEExperiment::addFlag(const VZAPBFlag& flag) {
    auto name = NanoGetString(&flag, VZAPBSlot::Flag::kName);
    if (!name) {
        VZAEManager::monitor().logWithLevel(
            2, 870006, "Cannot add a flag without name into an experiment. ID", int64_t(experimentID_));
        return;
    }
    // insert_or_assign makes the last flag of a name win.
    flagsByName_.insert_or_assign(std::move(*name), flag);
}

const VZAPBFlag* VZAEExperiment::flagWithName(std::string_view name) const {
    if (name.empty()) {
        VZAEManager::monitor().logWithLevel(2, 870007, "Cannot retrieve a flag without a flag name");
        return nullptr;
    }
    // The transparent std::less<> comparator lets a string_view search the map without building a
    // std::string.
    auto it = flagsByName_.find(name);
    return it == flagsByName_.end() ? nullptr : &it->second;
}

std::vector<VZAPBFlag> VZAEExperiment::flags() const {
    std::vector<VZAPBFlag> out;
    out.reserve(flagsByName_.size());
    // The map iterates in name order, so flag "a" always comes before flag "b".
    for (const auto& [name, flag] : flagsByName_) out.push_back(flag);
    return out;
}

VZAPBExperiment VZAEExperiment::proto() const {
    VZAPBExperiment message;
    NanoSetInt32(&message, VZAPBSlot::Experiment::kExperimentId, experimentID_);
    NanoObjectArray array;
    // Each flag is copied into a fresh shared object, so the message does not alias this
    // experiment's map.
    for (const auto& [name, flag] : flagsByName_) array.emplace_back(std::make_shared<VZAPBFlag>(flag));
    NanoSetArray(&message, VZAPBSlot::Experiment::kFlags, array);
    return message;
}
