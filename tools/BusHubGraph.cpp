/*
 * Builds the signed graph wiring connected apps into the hub and tracks its acks. connect() and
 * disconnect() change the connected names and call send(), which builds the message, points
 * BusHubInput at the apps' first audio senders, sends to each recipient and arms a resend timer.
 * While acks are missing the timer reports them and resends under the next sequence;
 * acknowledged() and forget() shrink the pending set and cancel it once empty.
 */
#include "tools/BusHubGraph.h"

#include <nlohmann/json.hpp>

#include "pavirel/graph/testing/GraphMessageBuilder.h"
#include "pavirel/types/PVPeer.h"
#include "pavirel/types/PVRegistry.h"
#include "platform/security/testing/RsaPrivateKey.h"
#include "tools/BusHubApps.h"
#include "tools/BusHubEvents.h"
#include "tools/BusHubInput.h"

using json = nlohmann::json;

BusHubGraph::BusHubGraph(Hub hub, const security::testing::RsaPrivateKey& key, BusHubApps& apps,
                         BusHubInput& input)
    : hub_(std::move(hub)), key_(key), apps_(apps), input_(input) {}

void BusHubGraph::connect(const std::string& name) {
    auto peer = apps_.appOrError(name, "connect");
    if (!peer) return;
    // An app with neither sender would yield no edge, so it is refused before joining.
    if (peer->audioSenderPorts().empty() && peer->MIDISenderPorts().empty()) {
        emit({{"event", "error"}, {"command", "connect"}, {"peer", name}, {"reason", "no audio or MIDI sender port"}});
        return;
    }
    connected_.insert(name);
    send();
}

void BusHubGraph::disconnect() {
    connected_.clear();
    send();
}

// The graph of every connected app's first sender feeding the hub's input, to the apps
// in it and to those the previous graph held.
void BusHubGraph::send() {
    pvtest::GraphMessageBuilder b;
    const uint8_t hub = b.peer(hub_.name, hub_.uniqueID);
    size_t edges = 0;
    // Seeding with the previous graph's members means an app just disconnected still receives the
    // graph that drops it.
    std::set<std::string> recipients = inLastGraph_;
    for (const auto& name : connected_) {
        auto peer = apps_.app(name);
        // An app that left stays in connected_ but is left out of this graph.
        if (!peer) continue;
        const uint8_t index = b.peer(peer->name(), peer->uniqueID());
        // Audio wins: only an app with MIDI senders alone is routed through the MIDI ports. edges
        // counts apps, so the MIDI return edge adds nothing.
        if (!peer->audioSenderPorts().empty()) {
            b.edge(index, peer->audioSenderPorts().front()->numericIdentifier(), hub, hub_.input);
        } else if (!peer->MIDISenderPorts().empty()) {
            b.edge(index, peer->MIDISenderPorts().front()->numericIdentifier(), hub, hub_.midiIn);
            if (!peer->MIDIReceiverPorts().empty())
                b.edge(hub, hub_.midiOut, index, peer->MIDIReceiverPorts().front()->numericIdentifier());
        } else {
            continue;
        }
        recipients.insert(name);
        ++edges;
    }
    if (!edges) b.lonePort(hub, hub_.input);
    // The hub's input follows the graph: the connected apps' first audio senders feed it.
    std::vector<std::shared_ptr<PVPort>> senders;
    for (const auto& name : connected_)
        if (auto peer = apps_.app(name); peer && !peer->audioSenderPorts().empty())
            senders.push_back(peer->audioSenderPorts().front());
    input_.follow(senders);
    inLastGraph_.clear();
    for (const auto& n : connected_) inLastGraph_.insert(n);
    // Stored in a uint8_t, the sequence wraps from 255 to 0.
    sequence_ = uint8_t(sequence_ + 1);
    const std::vector<uint8_t> message = b.message([this](PVBytes content) { return key_.signSha1(content); },
                                                   key_.modulusLength(), sequence_);
    // Acks still awaited for the previous sequence are dropped; only this message's recipients are
    // waited on.
    pendingAcks_.clear();
    json to = json::array();
    for (const auto& name : recipients) {
        auto peer = apps_.app(name);
        if (!peer) continue;
        apps_.send(peer, message);
        pendingAcks_.insert(name);
        to.push_back(name);
    }
    // Every recipient is kept, even one skipped below for being gone, so a resend targets it
    // again.
    lastGraph_ = {recipients.begin(), recipients.end()};
    std::string hexText;
    for (uint8_t x : message) {
        static constexpr char kDigits[] = "0123456789abcdef";
        hexText += kDigits[x >> 4];
        hexText += kDigits[x & 15];
    }
    emit({{"event", "graph-sent"},
          {"sequence", sequence_},
          {"edges", edges},
          {"to", to},
          {"bytes", message.size()},
          {"hex", hexText}});
    scheduleResend();
}

void BusHubGraph::scheduleResend() {
    resend_.cancel();
    if (pendingAcks_.empty()) return;
    // The timer holds a weak pointer, so it does nothing once the graph is destroyed;
    // weak_from_this needs the graph owned by a shared_ptr.
    std::weak_ptr<BusHubGraph> weak = weak_from_this();
    resend_ = dispatch::Queue::main().after(kResendDelay, [weak] {
        auto graph = weak.lock();
        if (!graph || graph->pendingAcks_.empty()) return;
        json missing = json::array();
        for (const auto& n : graph->pendingAcks_) missing.push_back(n);
        emit({{"event", "graph-unacked"}, {"sequence", graph->sequence_}, {"peers", missing}});
        graph->resend();
    });
}

// The same connections under a new sequence number.
void BusHubGraph::resend() {
    std::set<std::string> keep = lastGraph_;
    inLastGraph_ = keep;  // the recipients of the graph being replaced hear of this one too
    send();
}

void BusHubGraph::acknowledged(const std::string& peer, uint8_t sequence, uint8_t status, const std::string& bytes) {
    // An ack for an older sequence is reported as stale and never clears a pending peer.
    const bool current = sequence == sequence_;
    emit({{"event", "ack"},
          {"peer", peer},
          {"sequence", sequence},
          {"status", status},
          {"bytes", bytes},
          {"stale", !current}});
    // The timer stops only when the last awaited peer acks the current sequence.
    if (current && pendingAcks_.erase(peer) && pendingAcks_.empty()) resend_.cancel();
}

void BusHubGraph::forget(const std::string& peer) {
    // An app that left no longer holds the resend open.
    if (pendingAcks_.erase(peer) && pendingAcks_.empty()) resend_.cancel();
}

// With nothing connected, every present app with a bus link is a target instead.
std::vector<std::string> BusHubGraph::targets() const {
    std::vector<std::string> names(connected_.begin(), connected_.end());
    if (names.empty())
        for (const auto& p : apps_.registry().peers())
            if (p->present() && p->busPeer()) names.push_back(p->name());
    return names;
}

void BusHubGraph::stop() {
    resend_.cancel();
}
