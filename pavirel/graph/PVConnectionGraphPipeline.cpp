/*
 * Announces changes to a pipeline's port list under "ports". A whole replacement is a plain
 * change; an append is an insertion at the new last index.
 */
#include "pavirel/graph/PVConnectionGraphPipeline.h"

#include "pavirel/ports/PVPort.h"
#include "platform/foundation/Log.h"

void PVConnectionGraphPipeline::setPorts(std::vector<std::shared_ptr<PVPort>> ports) {
    willChange("ports");
    ports_ = std::move(ports);
    didChange("ports");
}

void PVConnectionGraphPipeline::addPort(const std::shared_ptr<PVPort>& port) {
    willChange(fnd::KeyValueChangeKind::Insertion, {ports_.size()}, "ports");
    ports_.push_back(port);
    didChange(fnd::KeyValueChangeKind::Insertion, {ports_.size() - 1}, "ports");
}

std::string PVConnectionGraphPipeline::description() const {
    std::string names;
    for (const auto& p : ports_) {
        if (!names.empty()) names += ", ";
        auto peer = p ? p->peer() : nullptr;
        // A null port, or a port with no peer, shows as "(null)". Any nonzero type reads as MIDI.
        names += peer ? peer->name() : "(null)";
    }
    return fnd::format("<PVConnectionGraphPipeline %d (%s): %s>", int(identifier_),
                       type_ != 0 ? "MIDI" : "Audio", names.c_str());
}
