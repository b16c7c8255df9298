/*
 * Checks the control packet's byte layout, the result 2 for a high data byte, and which bytes
 * PVMIDIControlMessageTest examines.
 */
#include "pavirel/midi/PVMIDIControlMessage.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(PVMIDIControlMessage, MakeWritesTheLayoutAndFlagsHighBytes) {
    uint8_t b[17];
    EXPECT_EQ(PVMIDIControlMessageMake(b, 1), 0);
    const std::vector<uint8_t> ping = {0xF0, 0x11, 0x01, 0x03, 0x12, 0x01, 0x01, 0,   0,
                                       0,    0,    0,    0,    0,    0,    0,    0xF7};
    EXPECT_EQ(std::vector<uint8_t>(b, b + 17), ping);
    // The kind 0x80 is written at offset 6 and flagged with 2, but the packet is still written, as
    // the next check shows.
    EXPECT_EQ(PVMIDIControlMessageMake(b, 0x80), 2);
    std::vector<uint8_t> high = ping;
    high[6] = 0x80;
    EXPECT_EQ(std::vector<uint8_t>(b, b + 17), high);
    // A high byte in an identifier position is flagged too.
    EXPECT_EQ(PVMIDISysexMessageMake(b, 0x11, 0x81, 0x03, 1, 0), 2);
}

TEST(PVMIDIControlMessage, TestChecksLengthFrameIdentifierAndKind) {
    // Zero-filled to 20 bytes, so the longer-buffer case has zeros after F7.
    uint8_t b[20] = {};
    PVMIDIControlMessageMake(b, 3);
    struct Case {
        const char* what;
        size_t offset;
        uint8_t value;
        size_t length;
        uint8_t kind;
        bool expected;
    };
    const Case cases[] = {
        {"as made", 0, 0, 17, 3, true},
        {"longer buffer", 0, 0, 20, 3, true},
        {"16 bytes", 0, 0, 16, 3, false},
        {"other kind", 0, 0, 17, 1, false},
        {"02 at offset 2", 2, 0x02, 17, 3, false},
        {"byte 4 not examined", 4, 0x55, 17, 3, true},
        {"byte 10 not examined", 10, 0x7F, 17, 3, true},
        {"no F7", 16, 0xF8, 17, 3, false},
    };
    for (const Case& c : cases) {
        uint8_t m[20];
        std::copy(b, b + 20, m);
        // Offset 0 means the case uses the packet as made, since byte 0 is never changed.
        if (c.offset) m[c.offset] = c.value;
        EXPECT_EQ(PVMIDIControlMessageTest(c.kind, m, c.length), c.expected) << c.what;
    }
    EXPECT_FALSE(PVMIDIControlMessageTest(3, nullptr, 17));
}

}  // namespace
