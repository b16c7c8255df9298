/*
 * Drives PVJitterBuffer through a scripted owner. Owner reports how many frames are available and
 * records each render call, and Fixture turns one PVJitterBufferDequeue of 512 frames at 44.1 kHz
 * into Normal, Silence or Drop by summing the frames the owner was asked for. Each slice advances
 * the virtual clock by one slice, so the tests can reach the 0.2 s settle time, the one-second
 * underrun window and the 2.5 s overrun wait. The expected numbers follow from the default minimum
 * of 256 and maximum of 1536.
 */
#include "pavirel/ports/PVJitterBuffer.h"

#include <gtest/gtest.h>

#include <vector>

#include "pavirel/util/PVAudioBufferList.h"
#include "platform/dispatch/VirtualClock.h"

namespace {

constexpr uint32_t kFrames = 512;
constexpr double kSlice = 512.0 / 44100;

// The owner: reports a scripted number of frames and records every render call.
struct Owner {
    uint32_t available = 0;
    struct Call {
        void* source;
        uint32_t frames;
        bool list;
        bool silence;
    };
    std::vector<Call> calls;
    float next = 0;  // running sample value, so a drop shows in the audio

    static uint32_t peek(audio::TimeStamp* ts, void* user) {
        auto* o = static_cast<Owner*>(user);
        // A fixed sample time of 1000 lets a drop of d frames show up as 1000 + d in the returned
        // stamp.
        ts->sampleTime = 1000;
        ts->flags = audio::TimeStamp::sampleTimeValid;
        return o->available;
    }
    static void render(void* source, uint32_t frames, audio::BufferList* list, bool silence, void* user) {
        auto* o = static_cast<Owner*>(user);
        // list is recorded only as present or absent, which tells a discard (null list) from a
        // render.
        o->calls.push_back({source, frames, list != nullptr, silence});
        for (uint32_t i = 0; i < frames; ++i, o->next += 1)
            if (list)
                for (uint32_t b = 0; b < list->count; ++b) static_cast<float*>(list->buffers[b].data)[i] = 0.5f;
    }
};

struct Fixture {
    dispatch::VirtualClock clock;
    Owner owner;
    PVJitterBuffer jb{PVAudioStreamFormatStereoFloat(44100), Owner::render, Owner::peek, &owner};
    std::vector<float> l = std::vector<float>(kFrames), r = std::vector<float>(kFrames);
    audio::BufferList list;
    Fixture() {
        list.count = 2;
        list.buffers[0] = {1, kFrames * 4, l.data()};
        list.buffers[1] = {1, kFrames * 4, r.data()};
    }
    // One slice with this reserve: what it decided (0 normal, silence, or frames dropped).
    enum Kind { Normal, Silence, Drop };
    struct Result {
        Kind kind;
        uint32_t dropped;
        audio::TimeStamp ts;
    };
    Result slice(int reserve) {
        // reserve counts frames beyond the slice, so available = 512 + reserve, floored at 0.
        owner.available = uint32_t(std::max(0, int(kFrames) + reserve));
        owner.calls.clear();
        audio::TimeStamp ts;
        PVJitterBufferDequeue(&jb, &list, kFrames, &ts);
        clock.advance(kSlice);
        uint32_t total = 0;
        for (auto& c : owner.calls) total += c.frames;
        // A silent slice is a single render call with the silence flag; a drop consumes frames +
        // d, so any excess over 512 is the drop size.
        if (owner.calls.size() == 1 && owner.calls[0].silence) return {Silence, 0, ts};
        if (total == kFrames) return {Normal, 0, ts};
        return {Drop, total - kFrames, ts};
    }
    // Plays `seconds` of slices at this reserve; counts the kinds.
    std::array<int, 3> run(double seconds, int reserve) {
        std::array<int, 3> n{};
        // Three seconds is about 259 slices of 512 frames.
        for (double t = 0; t < seconds; t += kSlice) ++n[slice(reserve).kind];
        return n;
    }
};

TEST(PVJitterBuffer, SilentUntilTheDefaultTargetThenPlays) {
    Fixture f;
    // 255 stays below the default minimum of 256, which is the target while nothing has been
    // recorded.
    EXPECT_EQ(f.slice(255).kind, Fixture::Silence);
    EXPECT_EQ(f.slice(255).kind, Fixture::Silence);
    EXPECT_EQ(f.slice(256).kind, Fixture::Normal);
    EXPECT_EQ(f.slice(100).kind, Fixture::Normal);  // filled: a smaller reserve still plays
}

TEST(PVJitterBuffer, SteadyReserveOf300PlaysWithoutDrops) {
    Fixture f;
    // 300 stays above the target of 256 and below target + 272, so neither silence nor drops
    // occur.
    const auto n = f.run(3.0, 300);
    EXPECT_EQ(n[Fixture::Silence], 0);
    EXPECT_EQ(n[Fixture::Drop], 0);
}

TEST(PVJitterBuffer, ReserveAboveTheMaximumDrops256AtOnce) {
    Fixture f;
    // Not yet settled, and above max + 16, so it drops at once: half of 1600 - 256 capped to 256,
    // and 1600 - 256 stays within 1536.
    const auto r = f.slice(1600);
    EXPECT_EQ(r.kind, Fixture::Drop);
    EXPECT_EQ(r.dropped, 256u);
    EXPECT_EQ(r.ts.sampleTime, 1000 + 256);  // the time stamp of what is played
    // Fade 256 out, 256 in, then the remaining 256 frames behind the seam.
    ASSERT_EQ(f.owner.calls.size(), 3u);
    EXPECT_EQ(f.owner.calls[0].frames, 256u);
    EXPECT_EQ(f.owner.calls[1].frames, 256u);
    EXPECT_EQ(f.owner.calls[2].frames, 256u);
    EXPECT_NEAR(f.l[100], 0.5f, 1e-6);  // cross-fade of two equal signals keeps the level
}

TEST(PVJitterBuffer, ModestExcessWaits2Point5SecondsThenDrops172) {
    Fixture f;
    // 0.3 s passes the settle time with levels of 300, so the target stays 256.
    f.run(0.3, 300);
    int normal = 0;
    Fixture::Result r{};
    for (;;) {
        // 600 - 16 = 584 exceeds target + 256 = 512 but not the maximum, so it waits 2.5 s and
        // then drops (600 - 256) / 2 = 172.
        r = f.slice(600);
        if (r.kind != Fixture::Normal) break;
        ++normal;
    }
    EXPECT_EQ(r.kind, Fixture::Drop);
    EXPECT_EQ(r.dropped, 172u);
    EXPECT_NEAR(normal * kSlice, 2.5, kSlice + 1e-9);
}

TEST(PVJitterBuffer, TenUnderrunsWithinASecondRebuffer) {
    Fixture f;
    f.run(0.3, 300);
    // Consecutive one-frame deficits record -1 through -10; the tenth underrun within one second
    // rebuffers.
    for (int i = 0; i < 9; ++i) EXPECT_EQ(f.slice(-1).kind, Fixture::Normal) << i;
    EXPECT_EQ(f.slice(-1).kind, Fixture::Silence);
    // A low-water mark of -10 gives a target of 256 + 266 = 522.
    EXPECT_EQ(f.slice(300).kind, Fixture::Silence);  // the deficit raised the target past 300
}

TEST(PVJitterBuffer, ADipRaisesTheTarget) {
    Fixture f;
    f.run(0.3, 300);
    // Levels of 300 never went below the minimum.
    EXPECT_EQ(PVJitterBufferTargetLength(&f.jb), 256u);
    f.slice(-100);
    // 256 + (256 + 100) = 612.
    EXPECT_EQ(PVJitterBufferTargetLength(&f.jb), 612u);
    f.jb.setMaximumBufferLength(500);
    // The dip-raised target is capped by the new maximum.
    EXPECT_EQ(PVJitterBufferTargetLength(&f.jb), 500u);
}

TEST(PVJitterBuffer, AGapRestartsTheStatistics) {
    Fixture f;
    f.run(0.3, 300);
    EXPECT_EQ(f.slice(100).kind, Fixture::Normal);
    f.clock.advance(0.6);  // no audio for more than half a second
    // The gap restarted the statistics, so the buffer must fill to 256 again.
    EXPECT_EQ(f.slice(100).kind, Fixture::Silence);
    EXPECT_EQ(f.slice(256).kind, Fixture::Normal);
}

TEST(PVJitterBuffer, EachSourceDropsOncePerSlice) {
    Fixture f;
    // A reserve of 1600 for every call in this slice.
    f.owner.available = kFrames + 1600;
    int a = 0, b = 0;
    auto count = [&](void* s) {
        uint32_t total = 0;
        for (auto& c : f.owner.calls)
            if (c.source == s) total += c.frames;
        return total;
    };
    PVJitterBufferDequeueSingleSource(&f.jb, &a, &f.list, kFrames, nullptr);
    // The first call decided a 256-frame drop for the whole slice; b drops too, because only a is
    // recorded as already dropped.
    PVJitterBufferDequeueSingleSource(&f.jb, &b, &f.list, kFrames, nullptr);
    PVJitterBufferDequeueSingleSource(&f.jb, &a, &f.list, kFrames, nullptr);
    EXPECT_EQ(count(&a), kFrames + 256 + kFrames);  // dropped once, then played normally
    EXPECT_EQ(count(&b), kFrames + 256);
    PVJitterBufferEndTimeSlice(&f.jb);
    f.owner.calls.clear();
    PVJitterBufferDequeueSingleSource(&f.jb, &a, &f.list, kFrames, nullptr);
    // After the slice ends, a is no longer recorded and drops again.
    EXPECT_EQ(count(&a), kFrames + 256);  // a new slice decides again
}

TEST(PVJitterBufferDeathTest, OnlyLinearPCM) {
    auto f = PVAudioStreamFormatStereoFloat(44100);
    f.formatID = audio::StreamFormat::aac;
    // setClientFormat asserts during construction.
    EXPECT_DEATH(PVJitterBuffer(f, Owner::render, Owner::peek, nullptr), "Only linear PCM audio format supported");
}

}  // namespace
