#pragma once
// Message 36: a list of MIDI destination endpoints (messages of type 32), both ways
// between an app and the hub.
//   [0] u8 contained type, always 32 · [1] u16 item count · [3] u32 payload length (from
//   [0] to the payload's end) · from [7] the items: u16 item length, then one complete
//   type-32 message (18 bytes, with its own frame)
//
// What a caller may rely on: the reader bounds the items by the payload length and the
// payload length by the datagram actually received; it answers the items that fit whole,
// in order, skipping an item that is not a valid type-32 message, and stops at the first
// item that runs past the end. A payload that does not contain type 32, or whose length
// runs past the datagram, is refused (silently).

#include <span>
#include <vector>

#include "pavirel/types/PVMessages.h"

struct PVMIDIEndpointList {
    uint16_t declaredCount = 0;
    std::vector<PVMIDIDestinationEndpoint> endpoints;
};

inline constexpr size_t kPVMIDIEndpointListItemLength = 2 + kPVMIDIDestinationEndpointLength;
// The most items one message holds.
inline constexpr size_t kPVMIDIEndpointListMaxItems =
    (kSendBufferLength - 3 - 7) / kPVMIDIEndpointListItemLength;

std::vector<uint8_t> PVWriteMIDIEndpointList(std::span<const PVMIDIDestinationEndpoint> endpoints);
PVMessageRead<PVMIDIEndpointList> PVReadMIDIEndpointList(PVBytes message);

// The items an endpoint manager applies: every whole item that lies within both the
// payload length and the datagram, in order, whatever the declared count; invalid items
// are skipped and the first item that runs past either end ends the list. A message that
// is not an endpoint list of type-32 items yields none. Nothing outside `message` is read.
std::vector<PVMIDIDestinationEndpoint> PVMIDIEndpointListItems(PVBytes message);
