/*
 * Sends MIDI endpoint lists and local-on messages to apps named in commands. It also keeps, keyed
 * by app name, the endpoint list each app reports, so that list() answers from the latest one.
 */
#include "tools/BusHubMIDI.h"

#include "pavirel/types/PVMessages.h"
#include "pavirel/types/PVPeer.h"
#include "tools/BusHubApps.h"
#include "tools/BusHubEvents.h"

using json = nlohmann::json;

BusHubMIDI::BusHubMIDI(BusHubApps& apps) : apps_(apps) {}

void BusHubMIDI::list(const std::string& name) {
    auto peer = apps_.appOrError(name, "midi-list");
    if (!peer) return;
    std::vector<PVMIDIDestinationEndpoint> items;
    const auto known = endpoints_.find(name);
    // Without a reported list, or without a MIDI receiver on the app, the list sent is empty.
    if (known != endpoints_.end() && !peer->MIDIReceiverPorts().empty()) {
        const uint32_t receiver = peer->MIDIReceiverPorts().front()->numericIdentifier();
        for (const auto& e : known->second) {
            // Only the endpoints reported for the app's first MIDI receiver are used, and each is
            // paired with every MIDI sender. For example, two such endpoints and three senders
            // give six items.
            if (e.portID != receiver) continue;
            for (const auto& sender : peer->MIDISenderPorts())
                items.push_back({e.endpoint, e.peerID, sender->numericIdentifier()});
        }
    }
    apps_.send(peer, PVWriteMIDIEndpointList(items));
    json list = json::array();
    for (const auto& e : items) list.push_back({{"ref", e.endpoint}, {"peer", e.peerID}, {"port", e.portID}});
    emit({{"event", "midi-list-sent"}, {"peer", name}, {"endpoints", list}});
}

void BusHubMIDI::localOn(const std::string& name, bool on) {
    auto peer = apps_.appOrError(name, "local-on");
    if (!peer) return;
    json ports = json::array();
    for (const auto& port : peer->MIDISenderPorts()) {
        apps_.send(peer, PVWriteMIDISenderLocalOn(port->numericIdentifier(), on));
        ports.push_back(port->numericIdentifier());
    }
    emit({{"event", "local-on-sent"}, {"peer", name}, {"on", on}, {"ports", ports}});
}

void BusHubMIDI::reported(const std::string& peer, const std::vector<PVMIDIDestinationEndpoint>& endpoints) {
    json list = json::array();
    for (const auto& e : endpoints) list.push_back({{"ref", e.endpoint}, {"peer", e.peerID}, {"port", e.portID}});
    // Replaces any earlier list from the same peer rather than merging with it.
    endpoints_[peer] = endpoints;
    emit({{"event", "midi-endpoints"}, {"peer", peer}, {"endpoints", list}});
}
