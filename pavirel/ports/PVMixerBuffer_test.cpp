#include "pavirel/ports/PVMixerBuffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "pavirel/ports/testing/AllocationGuard.h"
#include "pavirel/util/PVAudioBufferList.h"
#include "pavirel/util/PVHostTime.h"
#include "platform/dispatch/VirtualClock.h"

namespace {

constexpr double kMBRate = 44100;

struct MBAllocGuard {
    MBAllocGuard() {
        allocation_guard::count = 0;
        allocation_guard::active = true;
    }
    ~MBAllocGuard() { allocation_guard::active = false; }
    int count() const { return allocation_guard::count; }
};

// A source holding `held` frames whose first frame has host time `start`; frame k of
// its stream has the value base + k on both channels.
struct MBFakeSource {
    uint64_t start = 0;
    uint32_t held = 0;
    float base = 0;
    uint64_t position = 0;  // frames consumed
    bool timed = true;
    uint32_t peeks = 0;
    bool notReady = false;

    static uint32_t peek(void* s, audio::TimeStamp* ts, void*) {
        auto* f = static_cast<MBFakeSource*>(s);
        ++f->peeks;
        if (f->notReady) return PVMixerBuffer::kNotReady;
        if (ts && f->timed) {
            ts->hostTime = f->start + PVHostTicksFromSeconds(double(f->position) / kMBRate);
            ts->flags = audio::TimeStamp::hostTimeValid;
        }
        return uint32_t(f->held - f->position);
    }
    static void render(void* s, uint32_t frames, audio::BufferList* list, const audio::TimeStamp*, void*) {
        auto* f = static_cast<MBFakeSource*>(s);
        for (uint32_t k = 0; k < frames; ++k) {
            const float v = f->position < f->held ? f->base + float(f->position) : 0.0f;
            if (list)
                for (uint32_t b = 0; b < list->count; ++b) static_cast<float*>(list->buffers[b].data)[k] = v;
            ++f->position;
        }
    }
};

struct MBOut {
    std::vector<float> l = std::vector<float>(8192), r = std::vector<float>(8192);
    audio::BufferList list{};
    MBOut() {
        list.count = 2;
        list.buffers[0] = {1, 8192 * 4, l.data()};
        list.buffers[1] = {1, 8192 * 4, r.data()};
    }
};

struct MixerBufferTest : ::testing::Test {
    dispatch::VirtualClock clock;
    PVMixerBuffer mb{PVAudioStreamFormatStereoFloat(kMBRate)};
    uint64_t now() { return PVCurrentTimeInHostTicks(); }
    void add(MBFakeSource& s) { mb.setRenderCallback(MBFakeSource::render, MBFakeSource::peek, nullptr, &s); }
};

TEST_F(MixerBufferTest, TenMillisecondsApartOverlapAndDropWithCrossFade) {
    MBFakeSource early{now(), 2205, 0}, late{now() + PVHostTicksFromSeconds(0.010), 2205, 10000};
    add(early);
    add(late);
    audio::TimeStamp ts;
    EXPECT_EQ(PVMixerBufferPeek(&mb, &ts), 1764u);  // the 40 ms both cover
    EXPECT_EQ(ts.hostTime, late.start);
    MBOut o;
    uint32_t n = 512;
    PVMixerBufferDequeueSingleSource(&mb, &early, &o.list, &n, nullptr);
    EXPECT_EQ(n, 512u);
    EXPECT_EQ(early.position, 441u + 512u);  // 441 frames (10 ms) dropped
    // The first frame is the dropped audio's start, fading into the aligned audio.
    EXPECT_FLOAT_EQ(o.l[0], 0.0f);
    EXPECT_NEAR(o.l[440], (440.0f / 441) * (441 + 440) + (1 - 440.0f / 441) * 440, 1e-2);
    EXPECT_FLOAT_EQ(o.l[441], 441 + 441);  // after the fade: aligned audio
    EXPECT_FLOAT_EQ(o.r[500], 441 + 500);
}

TEST_F(MixerBufferTest, SliceAnswersTable) {
    struct Case {
        const char* name;
        double secondOffset;  // start of the second source after the first
        uint32_t firstHeld, secondHeld;
        uint32_t expected;
    } cases[] = {
        {"no overlap", 0.5, 512, 512, 0},
        {"63 common frames", 0, 63, 1000, 0},
        {"64 common frames", 0, 64, 1000, 64},
    };
    for (const auto& c : cases) {
        PVMixerBuffer m{PVAudioStreamFormatStereoFloat(kMBRate)};
        MBFakeSource a{now(), c.firstHeld, 0}, b{now() + PVHostTicksFromSeconds(c.secondOffset), c.secondHeld, 0};
        m.setRenderCallback(MBFakeSource::render, MBFakeSource::peek, nullptr, &a);
        m.setRenderCallback(MBFakeSource::render, MBFakeSource::peek, nullptr, &b);
        EXPECT_EQ(PVMixerBufferPeek(&m, nullptr), c.expected) << c.name;
    }
}

TEST_F(MixerBufferTest, NoOverlapDiscardsStaleAudioKeepingAFadeIn) {
    MBFakeSource a{now(), 1000, 0}, b{now() + PVHostTicksFromSeconds(0.5), 1000, 0};
    add(a);
    add(b);
    EXPECT_EQ(PVMixerBufferPeek(&mb, nullptr), 0u);
    EXPECT_EQ(a.position, 1000u);  // all of it: 512 kept for the fade, the rest dropped
    EXPECT_EQ(b.position, 0u);
}

TEST_F(MixerBufferTest, IdleSourceIsLeftOut) {
    MBFakeSource a{now(), 2000, 0, 0, false}, idle{now(), 0, 0, 0, false};
    add(a);
    add(idle);
    EXPECT_EQ(PVMixerBufferPeek(&mb, nullptr), 0u);  // it answered nothing only just now
    clock.advance(1.5);
    EXPECT_EQ(PVMixerBufferPeek(&mb, nullptr), 2000u);
}

TEST_F(MixerBufferTest, UnityPassesStraightThroughPanGoesThroughTheMixer) {
    MBFakeSource a{now(), 4000, 1, 0, false};
    add(a);
    MBOut o;
    uint32_t n = 256;
    PVMixerBufferDequeue(&mb, &o.list, &n, nullptr);
    EXPECT_EQ(n, 256u);
    EXPECT_EQ(mb.lastChunkCount(), 0u);  // no mixer render
    EXPECT_FLOAT_EQ(o.l[10], 11);
    mb.setPan(0.5f, &a);
    n = 256;
    PVMixerBufferDequeue(&mb, &o.list, &n, nullptr);
    EXPECT_EQ(n, 256u);
    EXPECT_EQ(mb.lastChunkCount(), 1u);
    EXPECT_FLOAT_EQ(o.r[10], 256 + 11);
    EXPECT_FLOAT_EQ(o.l[10], 0.5f * (256 + 11));  // balance to the right
}

TEST_F(MixerBufferTest, SlotsZeroAndTwoGiveThreeBuses) {
    MBFakeSource a{now(), 4000, 1, 0, false}, b{now(), 4000, 100, 0, false}, c{now(), 4000, 1000, 0, false};
    add(a);
    add(b);
    add(c);
    mb.unregisterSource(&b);
    EXPECT_EQ(mb.mixerBusCount(), 3u);
    MBOut o;
    uint32_t n = 128;
    PVMixerBufferDequeue(&mb, &o.list, &n, nullptr);
    EXPECT_EQ(n, 128u);
    EXPECT_FLOAT_EQ(o.l[0], 1 + 1000);
    EXPECT_EQ(b.position, 0u);
}

TEST_F(MixerBufferTest, LargeRequestsMixInChunksAndNullDataGetsScratch) {
    MBFakeSource a{now(), 8000, 0, 0, false}, b{now(), 8000, 0, 0, false};
    add(a);
    add(b);
    MBOut o;
    uint32_t n = 2000;
    PVMixerBufferDequeue(&mb, &o.list, &n, nullptr);
    EXPECT_EQ(n, 2000u);
    EXPECT_EQ(mb.lastChunkCount(), 4u);
    EXPECT_EQ(mb.lastChunkSize(), 500u);
    EXPECT_FLOAT_EQ(o.l[1999], 2 * 1999.0f);

    audio::BufferList empty{};
    empty.count = 2;
    empty.buffers[0] = {1, 0, nullptr};
    empty.buffers[1] = {1, 0, nullptr};
    n = 6000;
    PVMixerBufferDequeue(&mb, &empty, &n, nullptr);
    EXPECT_EQ(n, 4096u);  // 16,384 bytes of 4-byte samples
    ASSERT_NE(empty.buffers[0].data, nullptr);
    EXPECT_FLOAT_EQ(static_cast<float*>(empty.buffers[0].data)[0], 2 * 2000.0f);
}

TEST_F(MixerBufferTest, IntegerClientMixesInFloatThroughTheConverter) {
    PVMixerBuffer m{audio::StreamFormat::int16Interleaved(kMBRate, 2)};
    MBFakeSource a{now(), 4000, 0, 0, false}, b{now(), 4000, 0, 0, false};
    struct MBInt16 {
        static void render(void* s, uint32_t frames, audio::BufferList* list, const audio::TimeStamp*, void*) {
            auto* f = static_cast<MBFakeSource*>(s);
            for (uint32_t k = 0; k < frames; ++k, ++f->position)
                if (list)
                    for (int c = 0; c < 2; ++c) static_cast<int16_t*>(list->buffers[0].data)[2 * k + c] = 1000;
        }
    };
    m.setRenderCallback(MBInt16::render, MBFakeSource::peek, nullptr, &a);
    m.setRenderCallback(MBInt16::render, MBFakeSource::peek, nullptr, &b);
    EXPECT_TRUE(m.usesConverter());
    std::vector<int16_t> data(1024);
    audio::BufferList out{};
    out.count = 1;
    out.buffers[0] = {2, 1024 * 2, data.data()};
    uint32_t n = 512;
    PVMixerBufferDequeue(&m, &out, &n, nullptr);
    EXPECT_EQ(n, 512u);
    EXPECT_EQ(data[0], 2000);
    EXPECT_EQ(data[1023], 2000);
}

TEST_F(MixerBufferTest, NewFormatRebuildsTheGraphAndMixingGoesOn) {
    MBFakeSource a{now(), 20000, 0, 0, false}, b{now(), 20000, 0, 0, false};
    add(a);
    add(b);
    const int builds = mb.graphBuildCount();
    mb.setClientFormat(PVAudioStreamFormatStereoFloat(48000));
    EXPECT_EQ(mb.graphBuildCount(), builds + 1);
    mb.setClientFormat(PVAudioStreamFormatStereoFloat(48000));  // the same: nothing
    EXPECT_EQ(mb.graphBuildCount(), builds + 1);
    MBOut o;
    uint32_t n = 256;
    PVMixerBufferDequeue(&mb, &o.list, &n, nullptr);
    EXPECT_EQ(n, 256u);
}

TEST_F(MixerBufferTest, RenderFunctionsDoNotAllocate) {
    MBFakeSource a{now(), 100000, 0}, b{now() + PVHostTicksFromSeconds(0.010), 100000, 0};
    add(a);
    add(b);
    MBOut o;
    MBAllocGuard g;
    for (int i = 0; i < 20; ++i) {
        PVMixerBufferPeek(&mb, nullptr);
        uint32_t n = 1024;
        PVMixerBufferDequeue(&mb, &o.list, &n, nullptr);
        n = 512;
        PVMixerBufferDequeueSingleSource(&mb, &a, &o.list, &n, nullptr);
        n = 512;
        PVMixerBufferDequeueSingleSource(&mb, &b, &o.list, &n, nullptr);
    }
    EXPECT_EQ(g.count(), 0);
}

TEST_F(MixerBufferTest, UnregisterWhileARenderThreadRunsFreesOnlyAfterItLetsGo) {
    std::vector<MBFakeSource> sources(8);
    for (auto& s : sources) {
        s = MBFakeSource{now(), 0xFFFFFF, 0, 0, false};
        add(s);
    }
    std::atomic<bool> stop{false};
    std::thread render([&] {
        MBOut o;
        while (!stop.load()) {
            uint32_t n = 256;
            PVMixerBufferDequeue(&mb, &o.list, &n, nullptr);
        }
    });
    for (int round = 0; round < 200; ++round) {
        auto& s = sources[size_t(round) % sources.size()];
        mb.unregisterSource(&s);
        // Bounded wait for the render thread to leave the slot (it renders continuously).
        for (int spin = 0; spin < 10'000'000 && mb.pendingFreeCount() > 20; ++spin) {
            std::this_thread::yield();
            mb.pollActionBuffer();
        }
        add(s);
    }
    stop.store(true);
    render.join();
    mb.pollActionBuffer();
    EXPECT_EQ(mb.pendingFreeCount(), 0u);  // the render thread has stopped: everything freed
    EXPECT_EQ(mb.registeredCount(), 8u);
}

}  // namespace

// A source first named by its volume is a ring source: its audio is appended with its time
// stamp and read by the slices like a callback source's; a second source mixes with it.
TEST_F(MixerBufferTest, ASourceNamedByItsVolumeIsMixedFromItsRing) {
    int ringSource = 0;
    mb.setVolume(0.5f, &ringSource);
    ASSERT_TRUE(mb.isRegistered(&ringSource));
    EXPECT_FLOAT_EQ(mb.volumeForSource(&ringSource), 0.5f);
    std::vector<float> l(1024), r(1024);
    for (size_t k = 0; k < l.size(); ++k) l[k] = r[k] = float(k);
    audio::BufferList in{};
    in.count = 2;
    in.buffers[0] = {1, uint32_t(l.size() * 4), l.data()};
    in.buffers[1] = {1, uint32_t(r.size() * 4), r.data()};
    audio::TimeStamp stamp;
    stamp.hostTime = now();
    stamp.flags = audio::TimeStamp::hostTimeValid;
    ASSERT_TRUE(mb.appendToRingSource(&ringSource, &in, 1024, &stamp));
    EXPECT_FALSE(mb.appendToRingSource(&mb, &in, 1024, &stamp));  // not a source
    EXPECT_EQ(PVMixerBufferPeek(&mb, nullptr), 1024u);

    MBFakeSource other{stamp.hostTime, 4000, 1000, 0};
    add(other);
    MBOut o;
    uint32_t n = 256;
    PVMixerBufferDequeue(&mb, &o.list, &n, nullptr);
    ASSERT_EQ(n, 256u);
    EXPECT_FLOAT_EQ(o.l[10], 0.5f * 10 + 1000 + 10);
    EXPECT_FLOAT_EQ(o.r[200], 0.5f * 200 + 1000 + 200);

    // Unregistered, its slot and ring are given back.
    mb.unregisterSource(&ringSource);
    EXPECT_FALSE(mb.isRegistered(&ringSource));
    EXPECT_FALSE(mb.appendToRingSource(&ringSource, &in, 1024, &stamp));
}

// A ring source's producer appends on a thread of its own while a render thread mixes and
// the main thread changes the format (the ring emptied, or made anew at another size),
// gives the source back and names it again, and turns it into a callback source: every
// append lands in a live ring of the format it holds, or is refused.
TEST_F(MixerBufferTest, RingAppendsOnAnotherThreadNeverMeetAFreedOrResizedRing) {
    MBFakeSource fake{now(), 0xFFFFFF, 0, 0, false};
    void* key = &fake;
    mb.setVolume(1.0f, key);
    ASSERT_TRUE(mb.isRegistered(key));
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> landed{0}, attempts{0};
    std::thread producer([&] {
        std::vector<float> l(256, 0.25f), r(256, 0.5f);
        audio::BufferList in{};
        in.count = 2;
        in.buffers[0] = {1, uint32_t(l.size() * 4), l.data()};
        in.buffers[1] = {1, uint32_t(r.size() * 4), r.data()};
        audio::TimeStamp stamp;
        stamp.flags = audio::TimeStamp::hostTimeValid;
        stamp.hostTime = 1;
        while (!stop.load()) {
            if (mb.appendToRingSource(key, &in, 256, &stamp)) landed.fetch_add(1);
            attempts.fetch_add(1);
            stamp.hostTime += PVHostTicksFromSeconds(256 / kMBRate);
        }
    });
    std::thread render([&] {
        MBOut o;
        while (!stop.load()) {
            uint32_t n = 256;
            PVMixerBufferDequeue(&mb, &o.list, &n, nullptr);
        }
    });
    // Waits (bounded) until the producer has tried again: a ring just emptied or made anew
    // takes its appends until it is full.
    auto oneMoreSlice = [&] {
        const uint64_t before = attempts.load();
        for (int spin = 0; spin < 10'000'000 && attempts.load() < before + 2; ++spin) std::this_thread::yield();
    };
    const audio::StreamFormat formats[] = {audio::StreamFormat::floatNonInterleaved(kMBRate, 1),
                                           PVAudioStreamFormatStereoFloat(48000),
                                           PVAudioStreamFormatStereoFloat(kMBRate)};
    for (int round = 0; round < 120; ++round) {
        mb.setClientFormat(formats[round % 3]);
        oneMoreSlice();
        if (round % 4 == 1) {
            mb.unregisterSource(key);
            for (int spin = 0; spin < 10'000'000 && mb.pendingFreeCount() > 0; ++spin) {
                std::this_thread::yield();
                mb.pollActionBuffer();
            }
            mb.setVolume(1.0f, key);  // a ring source again, in a fresh ring
            ASSERT_TRUE(mb.isRegistered(key));
            oneMoreSlice();
        }
        if (round % 10 == 7) {
            // Callbacks now: the producer is refused until the source is given back.
            add(fake);
            std::vector<float> l(16), r(16);
            audio::BufferList in{};
            in.count = 2;
            in.buffers[0] = {1, 64, l.data()};
            in.buffers[1] = {1, 64, r.data()};
            EXPECT_FALSE(mb.appendToRingSource(key, &in, 16, nullptr));
            mb.unregisterSource(key);
            for (int spin = 0; spin < 10'000'000 && mb.pendingFreeCount() > 0; ++spin) {
                std::this_thread::yield();
                mb.pollActionBuffer();
            }
            mb.setVolume(1.0f, key);
        }
    }
    stop.store(true);
    producer.join();
    render.join();
    EXPECT_GT(landed.load(), 0u);
    mb.pollActionBuffer();  // nothing renders any more: every slot given back is freed
    mb.unregisterSource(key);
    EXPECT_EQ(mb.pendingFreeCount(), 0u);
    EXPECT_EQ(mb.registeredCount(), 0u);
}
