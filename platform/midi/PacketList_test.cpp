/*
 * Pins the packet-list byte layout and its bounds rules. Lists are built with PacketListBuilder,
 * their raw bytes are checked at fixed offsets, and they are walked back. Cut, overstated and
 * oversized lists are included.
 */
#include "platform/midi/PacketList.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using midi::Packet;
using midi::PacketListBuilder;
using midi::PacketListRef;
using midi::PacketWalker;

// Collects each packet the walker yields, and its timestamp when times is given.
std::vector<std::vector<uint8_t>> walk(PacketListRef list, std::vector<uint64_t>* times = nullptr) {
    std::vector<std::vector<uint8_t>> out;
    PacketWalker w(list);
    Packet p;
    while (w.next(p)) {
        out.emplace_back(p.data.begin(), p.data.end());
        if (times) times->push_back(p.timeStamp);
    }
    return out;
}

TEST(MidiPacketList, LayoutIsCountThenAlignedPackets) {
    alignas(8) uint8_t buf[64] = {};
    PacketListBuilder b(buf, sizeof buf);
    const uint8_t on[] = {0x90, 60, 100};
    const uint8_t pc[] = {0xC0, 5};
    ASSERT_TRUE(b.add(0x0102030405060708, on));
    ASSERT_TRUE(b.add(9, pc));
    EXPECT_EQ(b.count(), 2u);
    // Header 4; first packet at 4 (10 + 3 bytes, ends at 17); second at 20 (ends at 32).
    EXPECT_EQ(b.size(), 32u);
    uint32_t count;
    std::memcpy(&count, buf, 4);
    EXPECT_EQ(count, 2u);
    uint64_t t;
    std::memcpy(&t, buf + 4, 8);
    EXPECT_EQ(t, 0x0102030405060708u);
    // The length 3 is stored low byte first, as host order gives on a little-endian host. The data
    // starts at 14, byte 17 is padding, and the second packet starts at 20 with its length at 28
    // and its data at 30.
    EXPECT_EQ(buf[12], 3);
    EXPECT_EQ(buf[13], 0);
    EXPECT_EQ(buf[14], 0x90);
    EXPECT_EQ(buf[17], 0);  // padding
    std::memcpy(&t, buf + 20, 8);
    EXPECT_EQ(t, 9u);
    EXPECT_EQ(buf[28], 2);
    EXPECT_EQ(buf[30], 0xC0);

    std::vector<uint64_t> times;
    auto packets = walk(b.list(), &times);
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0], std::vector<uint8_t>(on, on + 3));
    EXPECT_EQ(packets[1], std::vector<uint8_t>(pc, pc + 2));
    EXPECT_EQ(times, (std::vector<uint64_t>{0x0102030405060708, 9}));
}

TEST(MidiPacketList, AddRefusesWhenFull) {
    struct Case {
        size_t capacity;
        size_t dataLength;
        bool fits;
    };
    // Capacities exactly at, and one below, 4 + 10 + data length; 3 bytes cannot hold the list
    // header, so every add is refused.
    const Case cases[] = {
        {4 + 10 + 3, 3, true},   // exactly
        {4 + 10 + 2, 3, false},  // one byte short
        {3, 0, false},           // no room for the header
        {4 + 10, 0, true},       // an empty packet
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> buf(std::max<size_t>(c.capacity, 1));
        std::vector<uint8_t> data(c.dataLength, 0x42);
        PacketListBuilder b(buf.data(), c.capacity);
        EXPECT_EQ(b.add(1, data), c.fits) << c.capacity << " " << c.dataLength;
        EXPECT_EQ(b.count(), c.fits ? 1u : 0u);
    }
    // The second packet must start aligned: 4 + 13 = 17 -> 20; 20 + 10 + 3 = 33.
    std::vector<uint8_t> buf(32);
    PacketListBuilder b(buf.data(), buf.size());
    const uint8_t on[] = {0x90, 60, 100};
    EXPECT_TRUE(b.add(1, on));
    EXPECT_FALSE(b.add(2, on));
    EXPECT_EQ(walk(b.list()).size(), 1u);
    // One byte over kMaxPacketLength is refused even though the 128 KiB buffer has room.
    std::vector<uint8_t> huge(midi::kMaxPacketLength + 1);
    std::vector<uint8_t> big(128 * 1024);
    PacketListBuilder h(big.data(), big.size());
    EXPECT_FALSE(h.add(0, huge));
}

TEST(MidiPacketList, WalkerStopsAtAPacketRunningPastTheList) {
    alignas(8) uint8_t buf[64] = {};
    PacketListBuilder b(buf, sizeof buf);
    const uint8_t on[] = {0x90, 60, 100};
    // Two 3-byte packets: the first spans 4 to 17 and the second 20 to 33, so b.size() is 33.
    b.add(0, on);
    b.add(0, on);
    // Cut inside the second packet's data: only the first is whole.
    EXPECT_EQ(walk({buf, b.size() - 1}).size(), 1u);
    // A length field that claims more than the list holds.
    uint16_t bogus = 60000;
    std::memcpy(buf + 4 + 8, &bogus, 2);
    EXPECT_TRUE(walk(b.list()).empty());
    // A count larger than the packets present; a list shorter than its header.
    std::memcpy(buf + 4 + 8, "\x03\x00", 2);
    uint32_t count = 1000;
    std::memcpy(buf, &count, 4);
    // With the length restored to 3, both packets walk again. The walker stops despite the count
    // of 1000 because a third header would start at 36, past the 33 bytes.
    EXPECT_EQ(walk(b.list()).size(), 2u);
    // Three bytes are shorter than the count field, so the declared count is 0.
    EXPECT_TRUE(walk({buf, 3}).empty());
    EXPECT_EQ(midi::packetCount(b.list()), 2u);
}

TEST(MidiPacketList, OnePacketListOnTheStack) {
    // 4 + packetFootprint(17) = 4 + 28 = 32 bytes, exactly enough for this one packet.
    midi::OnePacketList<17> one;
    uint8_t sysex[17] = {0xF0};
    sysex[16] = 0xF7;
    PacketListRef l = one.make(77, sysex);
    std::vector<uint64_t> times;
    auto packets = walk(l, &times);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].size(), 17u);
    EXPECT_EQ(times[0], 77u);
}

}  // namespace
