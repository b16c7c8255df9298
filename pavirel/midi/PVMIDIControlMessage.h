#pragma once
// The 17-byte system-exclusive control packet MIDI endpoints exchange:
//   F0 · identifier 11 01 03 · 12 01 · kind · 00 · 00 × 8 · F7
// Kinds: 1 ping, 2 ping reply, 3 flush. The functions touch only the caller's buffer, so
// the MIDI thread calls them too.

#include <cstddef>
#include <cstdint>

inline constexpr size_t kPVMIDIControlMessageLength = 17;
enum : uint8_t {
    PVMIDIControlPing = 1,
    PVMIDIControlPingReply = 2,
    PVMIDIControlFlush = 3,
};

// Fills F0 id1 id2 id3 12 01 value1 value2 00…00 F7. Answers 0, or 2 when a byte from
// offset 1 to 14 has its top bit set (a system-exclusive data byte may not); the packet
// is written all the same.
int PVMIDISysexMessageMake(uint8_t* buffer, uint8_t id1, uint8_t id2, uint8_t id3, uint8_t value1,
                           uint8_t value2);
// The control packet of one kind (identifier 11 01 03, second value 0).
int PVMIDIControlMessageMake(uint8_t* buffer, uint8_t value);
// Whether `bytes` is a control packet of kind `value`: at least 17 bytes, F0 at 0, F7 at
// 16, 11 01 03 at 1 to 3 and the kind at 6; the other bytes are not examined.
bool PVMIDIControlMessageTest(uint8_t value, const uint8_t* bytes, size_t length);
