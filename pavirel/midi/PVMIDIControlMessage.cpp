/*
 * Writes the 17-byte system-exclusive control packet into the caller's buffer and checks received
 * bytes for it.
 */
#include "pavirel/midi/PVMIDIControlMessage.h"

#include <cstring>

int PVMIDISysexMessageMake(uint8_t* b, uint8_t id1, uint8_t id2, uint8_t id3, uint8_t value1,
                           uint8_t value2) {
    // Clearing the whole packet first leaves every byte the code does not set at zero.
    std::memset(b, 0, kPVMIDIControlMessageLength);
    b[0] = 0xF0;
    b[1] = id1;
    b[2] = id2;
    b[3] = id3;
    b[4] = 0x12;
    b[5] = 0x01;
    b[6] = value1;
    b[7] = value2;
    b[16] = 0xF7;
    // Only offsets 1 to 14 are checked, after everything is written, so F0 and F7 never set the
    // flag.
    for (size_t i = 1; i <= 14; ++i)
        if (b[i] & 0x80) return 2;
    return 0;
}

int PVMIDIControlMessageMake(uint8_t* buffer, uint8_t value) {
    return PVMIDISysexMessageMake(buffer, 0x11, 0x01, 0x03, value, 0);
}

bool PVMIDIControlMessageTest(uint8_t value, const uint8_t* b, size_t length) {
    return b && length >= kPVMIDIControlMessageLength && b[0] == 0xF0 && b[16] == 0xF7 && b[1] == 0x11 &&
           b[2] == 0x01 && b[3] == 0x03 && b[6] == value;
}
