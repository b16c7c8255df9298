/*
 * Tests for the tracker's rewrite. ListMaker builds packet lists with every timestamp set to 5.
 * packets() reads a list back and checks that each timestamp survived. The fixture gives each test
 * a new tracker and frees it afterwards. The tests cover stream balancing, counts that carry
 * across lists, buffer growth past the starting size, saturating stacks and lists cut short.
 */
#include "pavirel/midi/PVMIDITracker.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Builds a list of packets (all at time 5) in a buffer the fixture keeps.
struct ListMaker {
    std::vector<uint8_t> buffer;
    // The buffer is sized exactly from the footprints, so every add fits. Each make reuses the
    // same buffer, which invalidates the list returned by the previous call.
    midi::PacketListRef make(const std::vector<Bytes>& packets) {
        size_t size = midi::kPacketListHeaderSize;
        for (const Bytes& p : packets) size += midi::packetFootprint(p.size());
        buffer.assign(size, 0);
        midi::PacketListBuilder b(buffer.data(), buffer.size());
        for (const Bytes& p : packets) EXPECT_TRUE(b.add(5, p));
        return b.list();
    }
};

std::vector<Bytes> packets(midi::PacketListRef list) {
    std::vector<Bytes> out;
    midi::PacketWalker w(list);
    midi::Packet p;
    while (w.next(p)) {
        EXPECT_EQ(p.timeStamp, 5u);
        out.emplace_back(p.data.begin(), p.data.end());
    }
    return out;
}

class MIDITracker : public ::testing::Test {
  protected:
    void TearDown() override { PVMIDITrackerFree(t_); }
    Bytes rewriteOne(const Bytes& in) {
        // Exactly one packet is expected even when every message is dropped: the rewrite keeps the
        // packet with no bytes, which is why some expected outputs are {}.
        auto out = packets(PVMIDITrackerTrackPacketList(t_, lists_.make({in})));
        EXPECT_EQ(out.size(), 1u);
        return out.empty() ? Bytes{} : out[0];
    }
    PVMIDITracker* t_ = PVMIDITrackerNew();
    ListMaker lists_;
};

TEST_F(MIDITracker, StreamsComeOutBalanced) {
    struct Case {
        const char* what;
        Bytes in, out;
    };
    const Case cases[] = {
        {"on on off off",
         {0x90, 60, 100, 0x90, 60, 100, 0x80, 60, 0, 0x80, 60, 0},
         {0x90, 60, 100, 0x80, 60, 0, 0x90, 60, 100, 0x80, 60, 0}},
        {"unmatched off dropped", {0x81, 61, 0}, {}},
        {"velocity 0 is an off", {0x92, 62, 90, 0x92, 62, 0}, {0x92, 62, 90, 0x92, 62, 0}},
        {"unmatched velocity 0 dropped", {0x92, 63, 0}, {}},
        {"program change and running status pass",
         {0xC3, 7, 0xB3, 7, 100, 50, 0xF8},
         {0xC3, 7, 0xB3, 7, 100, 50, 0xF8}},
        {"channels are apart",
         {0x90, 60, 1, 0x91, 60, 1, 0x80, 60, 0, 0x81, 60, 0},
         {0x90, 60, 1, 0x91, 60, 1, 0x80, 60, 0, 0x81, 60, 0}},
        {"channel pressure and pitch bend", {0xD0, 5, 0xE0, 0, 64}, {0xD0, 5, 0xE0, 0, 64}},
        {"note-on cut at the packet end is an off", {0x90, 65}, {}},
    };
    for (const Case& c : cases) {
        // Counts carry over between lists, so each case starts from a reset tracker.
        PVMIDITrackerReset(t_);
        EXPECT_EQ(rewriteOne(c.in), c.out) << c.what;
    }
}

TEST_F(MIDITracker, CountsLastAcrossListsUntilReset) {
    EXPECT_EQ(rewriteOne({0x90, 60, 100}), (Bytes{0x90, 60, 100}));
    // The count from the previous list still holds note 60, so this note-on gains a note-off in
    // front of it.
    EXPECT_EQ(rewriteOne({0x90, 60, 100}), (Bytes{0x80, 60, 0, 0x90, 60, 100}));
    PVMIDITrackerReset(t_);
    EXPECT_EQ(rewriteOne({0x90, 60, 100}), (Bytes{0x90, 60, 100}));
    uint32_t flags = 99;
    // flags is preset to 99 to show that it is cleared even when nothing is recognised.
    EXPECT_EQ(PVMIDITrackerTrackEvent(t_, 0xC0, 1, 0, &flags), 0);
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(PVMIDITrackerTrackEvent(t_, 0xD0, 1, 0, &flags), 2);
    EXPECT_EQ(PVMIDITrackerTrackEvent(t_, 0xA0, 1, 0, &flags), 3);
}

TEST_F(MIDITracker, ADoublingRewriteAlwaysFits) {
    // 2,000 note-ons of one note in one packet: every one after the first gains a note-off,
    // so the output is almost twice the input, far past the 1000-byte starting buffer.
    Bytes in;
    for (int i = 0; i < 2000; ++i) in.insert(in.end(), {0x90, 60, 100});
    Bytes out = rewriteOne(in);
    // The first note-on is 3 bytes and each of the other 1999 is 3 plus an inserted 3: 3 + 11994 =
    // 11997 bytes, so the buffers must have grown.
    EXPECT_EQ(out.size(), 3u + 1999u * 6u);
    // Many small packets, each doubling.
    std::vector<Bytes> many(300, Bytes{0x90, 61, 1});
    auto list = lists_.make(many);
    auto result = PVMIDITrackerTrackPacketList(t_, list);
    EXPECT_LE(result.size, PVMIDITrackerOutputBound(list));
    EXPECT_EQ(packets(result).size(), 300u);
    // The starting 1000 is not a multiple of 1024, so this holds only because the out buffer grew
    // in 1024-byte steps.
    EXPECT_EQ(t_->outCapacity % 1024, 0u);
}

TEST_F(MIDITracker, TwoHundredStackedNoteOnsStayBalanced) {
    // 200 note-on packets for note 60, then 200 note-off packets for it.
    std::vector<Bytes> in(200, Bytes{0x90, 60, 100});
    for (int i = 0; i < 200; ++i) in.push_back({0x80, 60, 0});
    int sounding = 0, maxSounding = 0, offs = 0;
    for (const Bytes& p : packets(PVMIDITrackerTrackPacketList(t_, lists_.make(in)))) {
        // Steps through each packet three bytes at a time, one note message per step.
        for (size_t i = 0; i + 2 < p.size() + 2 && i < p.size(); i += 3) {
            if (p[i] == 0x90) ++sounding;
            if (p[i] == 0x80) {
                --sounding;
                ++offs;
            }
            ASSERT_GE(sounding, 0);
            maxSounding = std::max(maxSounding, sounding);
        }
    }
    EXPECT_EQ(sounding, 0);
    // Each repeated note-on is preceded by a note-off, so at most one instance of the note sounds
    // at any point.
    EXPECT_EQ(maxSounding, 1);
    EXPECT_EQ(offs, 200);  // 199 inserted before the repeated ons, and the last off
}

TEST_F(MIDITracker, ABrokenListYieldsOnlyItsWholePackets) {
    auto list = lists_.make({{0x90, 60, 1}, {0x90, 62, 1}});
    // Cutting one byte from the list size leaves the second packet incomplete. The walker yields
    // only the first, so the rewrite has one packet.
    list.size -= 1;
    EXPECT_EQ(packets(PVMIDITrackerTrackPacketList(t_, list)).size(), 1u);
}

}  // namespace
