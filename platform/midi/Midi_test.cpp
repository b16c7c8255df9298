/*
 * Exercises the MIDI layer end to end. A fixture creates a client, an output port and a
 * destination whose read callback records what arrives. Each test then sends packet lists and
 * moves a virtual dispatch clock to check when and how the lists are delivered. The last test uses
 * its own client on the real clock and checks delivery order while time moves during scheduling.
 */
#include "platform/midi/Midi.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/testing/LoadAllowance.h"

namespace {

// Shared by the MIDI thread, which appends, and the test thread, which reads. packets[i] arrived
// at at[i], and listSizes holds one entry per callback.
struct Received {
    std::mutex mutex;
    std::vector<std::vector<uint8_t>> packets;
    std::vector<uint32_t> listSizes;
    std::vector<double> at;
    // Starts true and is cleared by any callback that runs off the MIDI thread, so one stray call
    // fails the check.
    std::atomic<bool> onMIDIThread{true};

    midi::ReadProc proc() {
        return [this](midi::PacketListRef list) {
            if (!midi::isMIDIThread()) onMIDIThread = false;
            std::lock_guard lock(mutex);
            listSizes.push_back(midi::packetCount(list));
            midi::PacketWalker w(list);
            midi::Packet p;
            while (w.next(p)) {
                packets.emplace_back(p.data.begin(), p.data.end());
                // Read on the dispatch clock, so under the fixture's virtual clock it records the
                // simulated delivery time.
                at.push_back(dispatch::Clock::now());
            }
        };
    }
    size_t count() {
        std::lock_guard lock(mutex);
        return packets.size();
    }
};

class MidiServices : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(midi::clientCreate("Test – client", &client_), midi::kNoError);
        ASSERT_EQ(midi::outputPortCreate(client_, "out", &out_), midi::kNoError);
        ASSERT_EQ(midi::destinationCreate(client_, "dest", received_.proc(), &dest_), midi::kNoError);
    }
    // Disposing the client also disposes its port and destination, so no new callback starts on
    // received_ after the test.
    void TearDown() override { midi::dispose(client_); }

    // Each call zeroes buffer_ and rebuilds into it, overwriting the previous list; this relies on
    // send() copying the list.
    midi::PacketListRef list(std::initializer_list<std::pair<uint64_t, std::vector<uint8_t>>> packets) {
        buffer_.assign(1024, 0);
        midi::PacketListBuilder b(buffer_.data(), buffer_.size());
        for (const auto& [t, d] : packets) b.add(t, d);
        return b.list();
    }

    // Keeps the dispatch clock virtual for the fixture's tests, so advance() and runUntilIdle()
    // decide when scheduled packets fall due.
    dispatch::VirtualClock clock_;
    midi::ObjectRef client_ = 0, out_ = 0, dest_ = 0;
    Received received_;
    std::vector<uint8_t> buffer_;
};

TEST_F(MidiServices, ObjectsHaveReferencesNamesAndProperties) {
    EXPECT_NE(client_, 0u);
    EXPECT_NE(out_, client_);
    EXPECT_EQ(midi::name(client_), "Test – client");
    int32_t v = -1;
    EXPECT_EQ(midi::integerProperty(dest_, midi::kPropertyPrivate, &v), midi::kUnknownProperty);
    auto listed = midi::destinations();
    EXPECT_NE(std::find(listed.begin(), listed.end(), dest_), listed.end());
    EXPECT_EQ(midi::setIntegerProperty(dest_, midi::kPropertyPrivate, 1), midi::kNoError);
    EXPECT_EQ(midi::integerProperty(dest_, midi::kPropertyPrivate, &v), midi::kNoError);
    EXPECT_EQ(v, 1);
    listed = midi::destinations();
    EXPECT_EQ(std::find(listed.begin(), listed.end(), dest_), listed.end());

    midi::ObjectRef bad = 7;
    EXPECT_EQ(midi::outputPortCreate(12345, "x", &bad), midi::kInvalidClient);
    EXPECT_EQ(bad, 0u);
    EXPECT_EQ(midi::setIntegerProperty(0, "x", 1), midi::kObjectNotFound);
}

TEST_F(MidiServices, SendDeliversOnTheMIDIThreadAtTheTimestamps) {
    const uint64_t now = dispatch::Clock::hostTime();
    const uint64_t later = now + dispatch::Clock::secondsToHostTime(0.5);
    ASSERT_EQ(midi::send(out_, dest_, list({{0, {0x90, 60, 1}}, {0, {0x90, 62, 1}}, {later, {0x80, 60, 0}}})),
              midi::kNoError);
    // Both packets stamped 0 are due at once and go out on the first run; the one at now + 0.5 s
    // stays scheduled.
    clock_.runUntilIdle();
    EXPECT_EQ(received_.count(), 2u);
    EXPECT_EQ(received_.listSizes, std::vector<uint32_t>{2});  // same timestamp: one list
    // At 0.4 s the late packet is not yet due; after another 0.2 s (0.6 s in all) it has arrived,
    // 0.5 s after the first.
    clock_.advance(0.4);
    EXPECT_EQ(received_.count(), 2u);
    clock_.advance(0.2);
    ASSERT_EQ(received_.count(), 3u);
    EXPECT_NEAR(received_.at[2] - received_.at[0], 0.5, 1e-6);
    EXPECT_TRUE(received_.onMIDIThread);
}

TEST_F(MidiServices, AdvanceScheduleTimeDeliversEarly) {
    // 100000 µs is 0.1 s, so a packet due 0.5 s ahead should arrive at 0.5 − 0.1 = 0.4 s.
    midi::setIntegerProperty(dest_, midi::kPropertyAdvanceScheduleTimeMuSec, 100000);  // 0.1 s
    const double start = dispatch::Clock::now();
    midi::send(out_, dest_,
               list({{dispatch::Clock::hostTime() + dispatch::Clock::secondsToHostTime(0.5), {0xF8}}}));
    clock_.advance(1.0);
    ASSERT_EQ(received_.count(), 1u);
    EXPECT_NEAR(received_.at[0] - start, 0.4, 1e-6);
}

TEST_F(MidiServices, FlushDropsWhatIsNotDeliveredYet) {
    const uint64_t later = dispatch::Clock::hostTime() + dispatch::Clock::secondsToHostTime(0.5);
    midi::send(out_, dest_, list({{0, {0x90, 60, 1}}}));
    clock_.runUntilIdle();
    // Still pending when flushOutput() runs, so it is dropped; the packet sent after the flush is
    // delivered and becomes packets[1].
    midi::send(out_, dest_, list({{later, {0x80, 60, 0}}}));
    EXPECT_EQ(midi::flushOutput(dest_), midi::kNoError);
    midi::send(out_, dest_, list({{0, {0x90, 64, 1}}}));
    clock_.advance(1.0);
    ASSERT_EQ(received_.count(), 2u);
    EXPECT_EQ(received_.packets[1], (std::vector<uint8_t>{0x90, 64, 1}));
}

TEST_F(MidiServices, SendRefusesBadReferencesAndDisposedDestinationsGetNothing) {
    // A destination passed as the port, a port passed as the destination, an unknown reference and
    // a null list each get their own status.
    EXPECT_EQ(midi::send(dest_, dest_, list({{0, {0xF8}}})), midi::kInvalidPort);
    EXPECT_EQ(midi::send(out_, out_, list({{0, {0xF8}}})), midi::kWrongEndpointType);
    EXPECT_EQ(midi::send(out_, 999999, list({{0, {0xF8}}})), midi::kUnknownEndpoint);
    EXPECT_EQ(midi::send(out_, dest_, {nullptr, 0}), midi::kInvalidPacketList);
    // Scheduled for later, then the destination goes: nothing is delivered.
    midi::send(out_, dest_,
               list({{dispatch::Clock::hostTime() + dispatch::Clock::secondsToHostTime(0.1), {0xF8}}}));
    // Disposed 0.1 s before its packet falls due, so advancing past that time delivers nothing.
    EXPECT_EQ(midi::dispose(dest_), midi::kNoError);
    clock_.advance(0.2);
    clock_.runUntilIdle();
    EXPECT_EQ(received_.count(), 0u);
    EXPECT_EQ(midi::dispose(dest_), midi::kObjectNotFound);
    // Disposing the client takes its port with it.
    midi::dispose(client_);
    EXPECT_EQ(midi::name(out_), "");
}

// On the real clock, so that time moves while a list is being scheduled: packets a
// nanosecond apart, due 20 ms ahead, arrive in the order of their timestamps, and a packet
// due now overtakes them.
TEST(MidiDelivery, PacketsArriveInTheOrderTheyFallDueWhileTheClockMoves) {
    ASSERT_FALSE(dispatch::Clock::isVirtual());
    midi::ObjectRef client = 0, out = 0, dest = 0;
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<uint8_t> order;
    // Disposed however the test ends: the destination's callback reads this frame.
    struct Disposer {
        midi::ObjectRef& ref;
        ~Disposer() { midi::dispose(ref); }
    } disposeClient{client};
    ASSERT_EQ(midi::clientCreate("ordering", &client), midi::kNoError);
    ASSERT_EQ(midi::outputPortCreate(client, "out", &out), midi::kNoError);
    ASSERT_EQ(midi::destinationCreate(client, "dest",
                                      [&](midi::PacketListRef list) {
                                          midi::PacketWalker w(list);
                                          midi::Packet p;
                                          std::lock_guard lock(mutex);
                                          while (w.next(p)) order.push_back(p.data[0]);
                                          arrived.notify_all();
                                      },
                                      &dest),
              midi::kNoError);
    constexpr int kPackets = 120;
    // Each one-byte packet takes packetFootprint(1) = 12 bytes, so 120 packets need 4 + 1440
    // bytes, within the 1984 allocated.
    std::vector<uint8_t> buffer(kPackets * 16 + 64);
    for (int round = 0; round < 5; ++round) {
        midi::PacketListBuilder b(buffer.data(), buffer.size());
        // Timestamps start 20 ms ahead and step by one host tick, so the whole list falls due
        // almost together.
        const uint64_t first = dispatch::Clock::hostTime() + dispatch::Clock::secondsToHostTime(0.02);
        for (int i = 0; i < kPackets; ++i) {
            const uint8_t data[] = {uint8_t(i)};
            ASSERT_TRUE(b.add(first + uint64_t(i), data));
        }
        ASSERT_EQ(midi::send(out, dest, b.list()), midi::kNoError);
        const uint8_t now[] = {0xFF};
        midi::OnePacketList<1> l;
        ASSERT_EQ(midi::send(out, dest, l.make(0, now)), midi::kNoError);
        // Sent before the list fell due, the packet for now comes first; on a machine too
        // slow for that it falls somewhere among them.
        const bool nowFirst = dispatch::Clock::hostTime() < first;
        std::unique_lock lock(mutex);
        // Waits for all 121 packets, with a timeout widened for machine load.
        ASSERT_TRUE(arrived.wait_for(lock, lktest::allowingForLoad(60), [&] { return order.size() == kPackets + 1; }))
            << order.size();
        // The data bytes run from 0 to 119, so erasing 0xFF removes only the marker and leaves the
        // list's order to check.
        if (!nowFirst) std::erase(order, 0xFF);
        std::vector<uint8_t> expected;
        if (nowFirst) expected.push_back(0xFF);
        for (int i = 0; i < kPackets; ++i) expected.push_back(uint8_t(i));
        ASSERT_EQ(order, expected) << "round " << round;
        order.clear();
    }
}

}  // namespace
