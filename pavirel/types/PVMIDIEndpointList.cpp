#include "pavirel/types/PVMIDIEndpointList.h"

#include <algorithm>
#include <cstdint>

#include "platform/foundation/Assert.h"

std::vector<uint8_t> PVWriteMIDIEndpointList(std::span<const PVMIDIDestinationEndpoint> endpoints) {
    LK_ASSERT(endpoints.size() <= kPVMIDIEndpointListMaxItems, "Too many MIDI endpoints for one message.");
    size_t payloadLength = 7 + endpoints.size() * kPVMIDIEndpointListItemLength;
    PVMessageWriter w(PVMessageTypeMIDIEndpointList, 3 + payloadLength);
    w.put8(PVMessageTypeMIDIDestinationEndpoint)
        .put16(uint16_t(endpoints.size()))
        .put32(uint32_t(payloadLength));
    for (const PVMIDIDestinationEndpoint& e : endpoints)
        w.put16(uint16_t(kPVMIDIDestinationEndpointLength))
            .putBytes(PVBytes(PVWriteMIDIDestinationEndpoint(e)));
    LK_ASSERT(w.size() == 3 + payloadLength, "A bus message was not written at its exact length.");
    return w.take();
}

namespace {

// The whole items from offset 7 of `items` (already cut to the bound the caller trusts), at
// most `limit` of them; an item that is not a valid type-32 message is skipped, and the
// first item that runs past the end ends the walk.
void readEndpointItems(PVBytes items, size_t limit, std::vector<PVMIDIDestinationEndpoint>& out) {
    size_t at = 7;
    for (size_t i = 0; i < limit; ++i) {
        if (items.size() < at + 2) break;
        size_t length = PVRead16(items, at);
        if (items.size() - at - 2 < length) break;
        if (auto e = PVReadMIDIDestinationEndpoint(items.subspan(at + 2, length))) out.push_back(*e);
        at += 2 + length;
    }
}

}  // namespace

PVMessageRead<PVMIDIEndpointList> PVReadMIDIEndpointList(PVBytes message) {
    using R = PVMessageRead<PVMIDIEndpointList>;
    auto payload = PVMessagePayload(message, PVMessageTypeMIDIEndpointList);
    if (!payload) return R::badFrame();
    PVBytes p = *payload;
    if (p.size() < 7 || p[0] != PVMessageTypeMIDIDestinationEndpoint) return R::invalid(nullptr);
    uint32_t payloadLength = PVRead32(p, 3);
    if (payloadLength > p.size()) return R::invalid(nullptr);
    PVMIDIEndpointList list;
    list.declaredCount = PVRead16(p, 1);
    readEndpointItems(p.first(payloadLength), list.declaredCount, list.endpoints);
    return list;
}

std::vector<PVMIDIDestinationEndpoint> PVMIDIEndpointListItems(PVBytes message) {
    std::vector<PVMIDIDestinationEndpoint> out;
    auto payload = PVMessagePayload(message, PVMessageTypeMIDIEndpointList);
    if (!payload) return out;
    PVBytes p = *payload;
    if (p.size() < 7 || p[0] != PVMessageTypeMIDIDestinationEndpoint) return out;
    // Bounded by the payload length and by the datagram, whichever ends first.
    const size_t bound = std::min<size_t>(PVRead32(p, 3), p.size());
    readEndpointItems(p.first(bound), SIZE_MAX, out);
    return out;
}
