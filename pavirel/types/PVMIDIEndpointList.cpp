#include "pavirel/types/PVMIDIEndpointList.h"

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

PVMessageRead<PVMIDIEndpointList> PVReadMIDIEndpointList(PVBytes message) {
    using R = PVMessageRead<PVMIDIEndpointList>;
    auto payload = PVMessagePayload(message, PVMessageTypeMIDIEndpointList);
    if (!payload) return R::badFrame();
    PVBytes p = *payload;
    if (p.size() < 7 || p[0] != PVMessageTypeMIDIDestinationEndpoint) return R::invalid(nullptr);
    uint32_t payloadLength = PVRead32(p, 3);
    if (payloadLength > p.size()) return R::invalid(nullptr);
    PVBytes items = p.first(payloadLength);
    PVMIDIEndpointList list;
    list.declaredCount = PVRead16(p, 1);
    size_t at = 7;
    for (size_t i = 0; i < list.declaredCount; ++i) {
        if (items.size() < at + 2) break;
        size_t length = PVRead16(items, at);
        if (items.size() - at - 2 < length) break;
        if (auto e = PVReadMIDIDestinationEndpoint(items.subspan(at + 2, length)))
            list.endpoints.push_back(*e);
        at += 2 + length;
    }
    return list;
}
