/*
 * Builds and inspects flat lists of port-to-port edges: it expands port sets into edges, collects
 * their distinct ports, follows chains, adds the implied flow inside off-device apps, and orders
 * ports so that each comes after the ports feeding it. edgesByAddingPortInternalEdges and
 * topologicallyOrderedPorts both start from ports() and addUnique(), and the former asks
 * hasConnectionFrom() before it adds an edge. Edge equality compares port pointers, so duplicates
 * are judged by object identity and never by port contents.
 */
#include "pavirel/graph/PVConnectionEdge.h"

#include <algorithm>
#include <unordered_set>

#include "pavirel/types/PVPeer.h"

std::vector<PVConnectionEdge> PVConnectionEdge::edgesFrom(
    const std::vector<std::shared_ptr<PVPort>>& sources,
    const std::vector<std::shared_ptr<PVPort>>& destinations) {
    std::vector<PVConnectionEdge> out;
    // Example: two sources and three destinations give six edges, s1→d1, s1→d2, s1→d3, then s2→d1
    // and so on. When both lists are empty the result is empty.
    if (sources.empty()) {
        for (const auto& d : destinations) out.push_back({nullptr, d});
    } else if (destinations.empty()) {
        for (const auto& s : sources) out.push_back({s, nullptr});
    } else {
        for (const auto& s : sources)
            for (const auto& d : destinations) out.push_back({s, d});
    }
    return out;
}

std::string PVConnectionEdge::description() const {
    // A missing end prints as "(null)", so an edge from no source reads "(null) -> <destination>".
    auto text = [](const std::shared_ptr<PVPort>& p) { return p ? p->description() : std::string("(null)"); };
    return text(source) + " -> " + text(destination);
}

void PVConnectionEdgeAdditions::addUnique(PVConnectionEdgeList& edges, const PVConnectionEdge& edge) {
    // This is a linear search, so building a list of n edges this way is quadratic. The first
    // insertion fixes each edge's position.
    if (std::find(edges.begin(), edges.end(), edge) == edges.end()) edges.push_back(edge);
}

std::vector<std::shared_ptr<PVPort>> PVConnectionEdgeAdditions::ports(const PVConnectionEdgeList& edges) {
    std::vector<std::shared_ptr<PVPort>> out;
    // Ports are told apart by raw pointer, matching edge equality; null ends are never collected.
    std::unordered_set<const PVPort*> seen;
    auto add = [&](const std::shared_ptr<PVPort>& p) {
        if (p && seen.insert(p.get()).second) out.push_back(p);
    };
    for (const auto& e : edges) {
        add(e.source);
        add(e.destination);
    }
    return out;
}

bool PVConnectionEdgeAdditions::hasConnectionFrom(const PVConnectionEdgeList& edges, const PVPort* from,
                                                  const PVPort* to) {
    std::unordered_set<const PVPort*> seen;
    // The seen set ends the walk on a cycle. With edges a→b and b→a, asking from a to c visits a,
    // then b, then meets a again and answers false. Edges without a destination are never
    // followed.
    while (from && seen.insert(from).second) {
        // Only the first edge that leaves `from` with a destination is followed.
        auto it = std::find_if(edges.begin(), edges.end(), [&](const PVConnectionEdge& e) {
            return e.source.get() == from && e.destination;
        });
        if (it == edges.end()) return false;
        if (it->destination.get() == to) return true;
        from = it->destination.get();
    }
    return false;
}

int PVConnectionEdgeAdditions::precedenceForPortType(PVPortType type) {
    switch (type) {
        case PVPortTypeAudioFilter:
            return 2;
        case PVPortTypeAudioSender:
            return 3;
        case PVPortTypeMIDISender:
            return 2;
        case PVPortTypeMIDIFilter:
            return 4;
        default:
            return 0;
    }
}

namespace {

// Peers on this device: another app here (0) or this app (2).
bool isOnThisDevice(const PVPort& port) {
    auto peer = std::dynamic_pointer_cast<PVPeer>(port.peer());
    if (!peer) return false;
    const int32_t t = peer->type();
    return t == 0 || t == 2;
}

bool samePeer(const PVPort& a, const PVPort& b) {
    auto pa = a.peer(), pb = b.peer();
    if (!pa || !pb) return pa == pb;
    return pa == pb || pa->isEqualToPeer(*pb);
}

}  // namespace

PVConnectionEdgeList PVConnectionEdgeAdditions::edgesByAddingPortInternalEdges(
    const PVConnectionEdgeList& edges) {
    PVConnectionEdgeList out;
    for (const auto& e : edges) addUnique(out, e);
    const auto all = ports(edges);
    for (const auto& x : all) {
        // Only x is tested here. A port without a PVPeer counts as off-device, and samePeer pairs
        // all peerless ports with each other.
        if (isOnThisDevice(*x)) continue;
        for (const auto& y : all) {
            if (y == x || !samePeer(*x, *y)) continue;
            const int e = precedenceForPortType(x->type()), t = precedenceForPortType(y->type());
            // Equal precedence adds nothing; for example an audio filter and a MIDI sender both
            // score 2. With a remote sender (3) and filter (2) of one peer, the edge filter →
            // sender is added. Each pair is met twice, once as (x,y) and once as (y,x), and
            // addUnique absorbs the second copy.
            if (e == t) continue;
            const auto& low = e < t ? x : y;
            const auto& high = e < t ? y : x;
            // The check runs against the input edges, not `out`, so internal edges added earlier
            // never suppress later ones.
            if (hasConnectionFrom(edges, high.get(), low.get())) continue;
            addUnique(out, {low, high});
        }
    }
    return out;
}

std::vector<std::shared_ptr<PVPort>> PVConnectionEdgeAdditions::topologicallyOrderedPorts(
    const PVConnectionEdgeList& edges) {
    const auto all = ports(edges);
    PVConnectionEdgeList queue;
    // Kahn's algorithm: `queue` holds the edges still unprocessed. Ports that no edge with a
    // source leads into start out ready, in ports() order.
    for (const auto& e : edges) addUnique(queue, e);
    std::vector<std::shared_ptr<PVPort>> ready;
    for (const auto& p : all) {
        const bool isDestination = std::any_of(queue.begin(), queue.end(), [&](const PVConnectionEdge& e) {
            return e.source && e.destination == p;
        });
        if (!isDestination) ready.push_back(p);
    }
    std::vector<std::shared_ptr<PVPort>> result;
    while (!ready.empty()) {
        auto n = ready.front();
        ready.erase(ready.begin());
        result.push_back(n);
        // The loop erases from `queue` while it walks, so it iterates a copy. A port becomes ready
        // only after its last feeder is processed, so each port enters `ready` at most once.
        const PVConnectionEdgeList snapshot = queue;
        for (const auto& e : snapshot) {
            if (e.source != n || !e.destination) continue;
            queue.erase(std::find(queue.begin(), queue.end(), e));
            const bool stillFed = std::any_of(queue.begin(), queue.end(), [&](const PVConnectionEdge& q) {
                return q.source && q.destination == e.destination;
            });
            // Inserting at the front means that when n has edges n→a then n→b and both are freed,
            // b is taken before a. Ports on a cycle never lose all their feeders and are left out
            // of the result.
            if (!stillFed) ready.insert(ready.begin(), e.destination);
        }
    }
    return result;
}
