/*
 * Keeps the hub's view of the bus apps in the shared registry. appeared() turns a bus peer into a
 * registry peer, describe() renders one as the JSON of the "appeared" and "peers" events, and
 * app() finds by name only peers that are present and still linked to the bus, so commands send
 * only to reachable apps.
 */
#include "tools/BusHubApps.h"

#include "pavirel/databus/DBPeer.h"
#include "pavirel/types/PVPeer.h"
#include "pavirel/types/PVRegistry.h"
#include "platform/foundation/PropertyList.h"
#include "tools/BusHubEvents.h"

using json = nlohmann::json;

BusHubApps::BusHubApps(std::shared_ptr<PVRegistry> registry) : registry_(std::move(registry)) {}

void BusHubApps::appeared(const std::shared_ptr<DBPeer>& bus) {
    if (!bus) return;
    // A peer already known by this name and unique ID keeps its registry entry and only gets the
    // new bus link, so an app that comes back is not added twice.
    std::shared_ptr<PVPeer> peer = registry_->peerWithName(bus->name(), bus->uniqueID());
    if (peer) {
        peer->setPeer(bus);
    } else {
        peer = PVPeer::peerWithDBPeer(bus);
        // A protocol version of 0 counts as no metadata; such a peer never enters the registry, so
        // app() and list() never see it.
        if (peer->pavirelProtocolVersion() == 0) {
            emit({{"event", "ignored"}, {"peer", bus->name()}, {"reason", "no metadata"}});
            return;
        }
        registry_->addPeer(peer);
    }
    json line = describe(*peer);
    line["event"] = "appeared";
    emit(line);
}

json BusHubApps::describe(const PVPeer& p) const {
    auto ports = [](const std::vector<std::shared_ptr<PVPort>>& list) {
        json out = json::array();
        for (const auto& port : list) out.push_back({{"name", port->name()}, {"id", port->numericIdentifier()}});
        return out;
    };
    const json senders = ports(p.audioSenderPorts()), receivers = ports(p.audioReceiverPorts());
    auto bus = p.busPeer();
    // Without a bus link the SDK version and launch URL are empty strings.
    return {{"peer", p.name()},
            {"uniqueID", p.uniqueID()},
            {"present", p.present()},
            {"sdk", bus ? metadataText(*bus, "SDK version") : std::string()},
            {"launchURL", bus ? metadataText(*bus, "launchURL") : std::string()},
            {"senders", senders},
            {"receivers", receivers},
            {"midiSenders", ports(p.MIDISenderPorts())},
            {"midiReceivers", ports(p.MIDIReceiverPorts())}};
}

// A data value becomes text byte for byte; a missing key gives an empty string.
std::string BusHubApps::metadataText(const DBPeer& bus, const char* key) {
    const fnd::Dictionary m = bus.metadata();
    const fnd::Value* v = m.find(key);
    if (!v) return {};
    if (v->isData()) return std::string(v->data().begin(), v->data().end());
    return v->stringValue();
}

// A name match that is absent or has lost its bus link is skipped, not returned.
std::shared_ptr<PVPeer> BusHubApps::app(const std::string& name) const {
    for (const auto& p : registry_->peers())
        if (p->name() == name && p->present() && p->busPeer()) return p;
    return nullptr;
}

std::shared_ptr<PVPeer> BusHubApps::appOrError(const std::string& name, const char* command) const {
    auto p = app(name);
    if (!p) emit({{"event", "error"}, {"command", command}, {"peer", name}, {"reason", "no such app"}});
    return p;
}

bool BusHubApps::send(const std::shared_ptr<PVPeer>& peer, const std::vector<uint8_t>& message) const {
    return PVPeerSendMessage(peer.get(), message.data(), message.size()) == 0;
}

void BusHubApps::list() const {
    json list = json::array();
    for (const auto& p : registry_->peers())
        if (p->present()) list.push_back(describe(*p));
    emit({{"event", "peers"}, {"peers", list}});
}
