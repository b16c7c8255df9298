#pragma once
// PVMIDITracker — keeps the MIDI stream one app sends to one destination balanced: a
// second note-on for a sounding note is preceded by a note-off, of several note-offs for a
// note started several times only the last passes, and note-offs that match no note are
// dropped. Running-status data, system exclusive and other messages pass unchanged.
//
// What a caller may rely on:
// - One tracker serves one sending thread at a time; it has no lock of its own.
// - PVMIDITrackerTrackPacketList never fails for lack of room: the out buffer is sized
//   for every output packet at twice its input length (the most a rewrite can produce:
//   one inserted note-off per 3-byte note-on), and the per-packet scratch lives beside it.
//   Both grow in 1024-byte steps and are reused, so a steady stream allocates nothing.
// - Note counts saturate instead of wrapping, so any number of stacked note-ons stays
//   balanced.
// - The output list is valid until the next call on the tracker, or its reset or free.

#include <cstddef>
#include <cstdint>

#include "platform/midi/PacketList.h"

struct PVMIDITracker {
    uint16_t counts[16][128];  // note-ons seen minus note-offs passed, saturating
    uint8_t* out;
    size_t outCapacity;
    uint8_t* scratch;
    size_t scratchCapacity;
};

enum : uint32_t {
    PVMIDITrackerInsertNoteOff = 1,
    PVMIDITrackerDropMessage = 2,
};

inline constexpr size_t kPVMIDITrackerInitialCapacity = 1000;

PVMIDITracker* PVMIDITrackerNew();
void PVMIDITrackerReset(PVMIDITracker* tracker);
void PVMIDITrackerFree(PVMIDITracker* tracker);
// Updates the counts for one message; answers the length of the channel message it
// recognised (3 or 2) or 0, and sets `flags` (when given) to PVMIDITracker… bits.
int PVMIDITrackerTrackEvent(PVMIDITracker* tracker, uint8_t status, uint8_t data1, uint8_t data2,
                            uint32_t* flags = nullptr);
// The bytes the rewrite of `list` may need: the list header plus, per packet, its header,
// twice its data and the padding.
size_t PVMIDITrackerOutputBound(midi::PacketListRef list);
// Rewrites `in` into the tracker's out buffer and answers it.
midi::PacketListRef PVMIDITrackerTrackPacketList(PVMIDITracker* tracker, midi::PacketListRef in);
// Resets the tracker (when given) and drops what the platform has scheduled for
// `destination` and not yet delivered. The output port argument is not used.
void PVMIDIFlushOutputAndResetTracker(uint32_t outputPort, uint32_t destination, PVMIDITracker* tracker);
