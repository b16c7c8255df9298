/*
 * Tests PVMixer by driving PVMixerRender by hand with small test sources, each plugged in through
 * a table of C-style callbacks that use the source object as the context pointer. The MixerTest
 * fixture owns a stereo float mixer at kMXRate and a virtual clock. The mixer's delayed cleanup
 * and metering timer fire only when a test advances that clock, so time moves only where the test
 * says. pull renders the mix in fixed slices and keeps only the left channel. At this rate a fade
 * lasts 2205 frames, which is 0.05 s.
 */
#include "pavirel/ports/PVMixer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "pavirel/ports/testing/AllocationGuard.h"
#include "pavirel/util/PVAudioBufferList.h"
#include "pavirel/util/PVHostTime.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/Application.h"

namespace {

// Rate shared by the mixer and every source. At this rate 2205 frames is 0.05 s and a 441-frame
// slice is 10 ms, the sizes most tests use.
constexpr double kMXRate = 44100;

// A source with an endless supply of a constant value, untimed; can be held inside its
// render entry to stand for a stalled render thread.
class MXConstantSource : public PVAudioSource {
public:
    // Each source gets its own fresh PVPort, so a test can set volume, mute, pan or a metering
    // block on one source without touching the others.
    explicit MXConstantSource(float v) : PVAudioSource(std::make_shared<PVPort>(), kMXRate), value(v) {}
    // The mixer calls these plain function pointers with the source object as the void* argument,
    // which is why each callback casts it back.
    PVAudioSourceFunctionTable functionTable() const override {
        PVAudioSourceFunctionTable t;
        t.render = render;
        t.peek = peek;
        // Priming is ignored, and the source never reports idle, so the mixer always mixes it in.
        t.setPriming = [](void*, bool) {};
        t.isIdle = [](void*) { return false; };
        // Supply grows by exactly the frames the mixer announces for each slice, so a pull never
        // runs short. The count of calls lets a test check one receive per slice.
        t.receive = [](void* s, const audio::TimeStamp*, uint32_t frames) {
            auto* c = static_cast<MXConstantSource*>(s);
            ++c->receives;
            c->available += frames;  // produced in step with the consumer
        };
        return t;
    }
    uint32_t minimumJitterBufferLength() const override { return 0; }
    // Spins while hold is set, with inRender raised, so another thread can tell the render thread
    // is parked inside this call. It then takes up to `available` frames and writes value into
    // those frames of every buffer and zeros the rest. With a null list it only uses up supply.
    static void render(void* s, audio::BufferList* list, uint32_t frames, const audio::TimeStamp*) {
        auto* c = static_cast<MXConstantSource*>(s);
        c->inRender.store(true);
        while (c->hold.load()) std::this_thread::yield();
        c->inRender.store(false);
        const uint32_t got = std::min(frames, c->available);
        c->available -= got;
        if (!list) return;
        for (uint32_t b = 0; b < list->count; ++b)
            for (uint32_t k = 0; k < frames; ++k) static_cast<float*>(list->buffers[b].data)[k] = k < got ? c->value : 0;
    }
    // Untimed: the timestamp comes back all zero, so the mixer has no host time to work with.
    static uint32_t peek(void* s, audio::TimeStamp* ts) {
        if (ts) *ts = {};
        return static_cast<MXConstantSource*>(s)->available;
    }
    uint32_t available = 0;  // render thread
    float value;
    // Atomic because the test thread reads it while a render thread may be writing it.
    std::atomic<int> receives{0};
    // hold and inRender form the handshake for the stalled-render test: the test sets hold, waits
    // for inRender, and later clears hold to let the render finish.
    std::atomic<bool> hold{false};
    std::atomic<bool> inRender{false};
};

// A source whose audio is stamped `age` seconds before the consumer's time of the slice
// that made it (what a hosted unit's audio looks like after its path's delay).
class MXStampedSource : public MXConstantSource {
public:
    // The age is turned into host ticks once, here, so every receive subtracts a fixed tick count.
    explicit MXStampedSource(double age) : MXConstantSource(0.5f), age_(PVHostTicksFromSeconds(age)) {}
    PVAudioSourceFunctionTable functionTable() const override {
        PVAudioSourceFunctionTable t = MXConstantSource::functionTable();
        // Unlike the base source, peek reports a host time, with the host-time and sample-time
        // flags set, so the mixer can measure how old the delivered audio is.
        t.peek = [](void* s, audio::TimeStamp* ts) -> uint32_t {
            auto* c = static_cast<MXStampedSource*>(s);
            if (ts) {
                *ts = {};
                ts->hostTime = c->stamp;
                ts->flags = audio::TimeStamp::hostTimeValid | audio::TimeStamp::sampleTimeValid;
            }
            return c->available;
        };
        t.receive = [](void* s, const audio::TimeStamp* ts, uint32_t frames) {
            auto* c = static_cast<MXStampedSource*>(s);
            c->available += frames;
            // The stamp is the consumer's time minus the age. For a consumer at T with an age of
            // 0.05 s, the stamp is T minus the ticks of 0.05 s. With a null timestamp the stamp
            // falls back to 0.
            c->stamp = ts ? ts->hostTime - c->age_ : 0;
        };
        return t;
    }
    uint64_t stamp = 0;  // render thread

private:
    uint64_t age_;
};

// Two non-interleaved float channels of 4096 frames each. The byte size is frames × 4 because each
// float takes 4 bytes, so `frames` must not exceed 4096, the length of the vectors.
struct MXOut {
    std::vector<float> l = std::vector<float>(4096), r = std::vector<float>(4096);
    audio::BufferList list{};
    explicit MXOut(uint32_t frames = 4096) {
        list.count = 2;
        list.buffers[0] = {1, frames * 4, l.data()};
        list.buffers[1] = {1, frames * 4, r.data()};
    }
};

struct MixerTest : ::testing::Test {
    dispatch::VirtualClock clock;
    // A fresh stereo float mixer for each test, at the same rate as the sources.
    std::shared_ptr<PVMixer> mixer = PVMixer::create(PVAudioStreamFormatStereoFloat(kMXRate), kMXRate);
    // Renders `total` frames as whole slices with no source argument, so the result is the full
    // mix, and without a timestamp. `total` should be a multiple of `slice`. For example, 4410
    // frames is ten slices of 441 and 2646 frames is six.
    std::vector<float> pull(uint32_t total, uint32_t slice = 441) {
        std::vector<float> out;
        MXOut o;
        for (uint32_t done = 0; done < total; done += slice) {
            PVMixerRender(mixer.get(), nullptr, &o.list, slice, nullptr);
            out.insert(out.end(), o.l.begin(), o.l.begin() + slice);
        }
        return out;
    }
};

// The gain ramps linearly, frame k getting k/2205. Frame 1102 is about 0.4998, frame 2204 is just
// under 1, and from frame 2205 (0.05 s) the gain is exactly 1. Adding a source also makes the
// mixer its owner.
TEST_F(MixerTest, NewSourceFadesInOverExactly2205Frames) {
    auto s = std::make_shared<MXConstantSource>(1.0f);
    mixer->setSources({s});
    EXPECT_TRUE(mixer->hasActiveSources());
    EXPECT_EQ(s->owner().get(), static_cast<PVAudioUnitSourceOwner*>(mixer.get()));
    auto out = pull(4410);
    EXPECT_FLOAT_EQ(out[0], 0.0f);
    EXPECT_NEAR(out[1102], 1102.0f / 2205, 1e-4);
    EXPECT_NEAR(out[2204], 2204.0f / 2205, 1e-4);
    EXPECT_FLOAT_EQ(out[2205], 1.0f);
    EXPECT_FLOAT_EQ(out[4409], 1.0f);
    EXPECT_EQ(s->receives.load(), 10);  // once per slice
}

// Removal takes the source out of sources() at once, but it keeps sounding as it ramps down over
// 2205 frames. 2646 frames (six slices) takes it past that ramp to silence. Advancing the clock by
// 0.3 s then runs the cleanup, which clears the owner, unregisters the source from the mixer
// buffer and frees every retired table.
TEST_F(MixerTest, RemovedSourceIsClearedWithinPointThreeSeconds) {
    auto s = std::make_shared<MXConstantSource>(1.0f);
    mixer->setSources({s});
    pull(4410);
    mixer->setSources({});
    EXPECT_TRUE(mixer->sources().empty());
    EXPECT_TRUE(mixer->hasActiveSources());  // still fading out
    auto out = pull(2646);
    EXPECT_NEAR(out[1102], 1.0f - 1102.0f / 2205, 1e-3);
    EXPECT_FLOAT_EQ(out[2645], 0.0f);
    clock.advance(0.3);
    EXPECT_FALSE(mixer->hasActiveSources());
    EXPECT_EQ(s->owner(), nullptr);
    EXPECT_FALSE(mixer->mixerBuffer()->isRegistered(s.get()));
    EXPECT_EQ(mixer->retiredTableCount(), 0u);
}

// Cleanup does not depend on renders finishing the fade. The timeout alone clears the source even
// when no slice was pulled after removal.
TEST_F(MixerTest, RemovedWithoutRenderingIsClearedByTheTimeout) {
    auto s = std::make_shared<MXConstantSource>(1.0f);
    mixer->setSources({s});
    pull(4410);
    mixer->setSources({});
    clock.advance(0.3);
    EXPECT_FALSE(mixer->hasActiveSources());
}

// After two slices of ramp-down, the gain at frame 881 is 1 − 881/2205, about 0.6005. Adding the
// source back makes it start rising from about that level instead of jumping to 0 or 1. The
// cleanup scheduled by the removal must not drop it later.
TEST_F(MixerTest, ReAddedWhileFadingOutFadesBackInFromWhereItIs) {
    auto s = std::make_shared<MXConstantSource>(1.0f);
    mixer->setSources({s});
    pull(4410);
    mixer->setSources({});
    auto down = pull(882);
    const float reached = down.back();
    EXPECT_NEAR(reached, 1.0f - 881.0f / 2205, 1e-3);
    mixer->setSources({s});
    EXPECT_EQ(mixer->sources().size(), 1u);
    auto up = pull(441);
    EXPECT_NEAR(up[0], reached - 1.0f / 2205, 1e-3);  // continues from the reached gain
    EXPECT_GT(up[440], up[0]);
    clock.advance(1.0);  // the cleanup never drops the revived source
    EXPECT_TRUE(mixer->hasActiveSources());
    EXPECT_TRUE(mixer->mixerBuffer()->isRegistered(s.get()));
}

// With mixed delivery off, the consumer asks for each source in turn, by the source or by its
// port, and PVMixerEndTimeSlice closes the slice. After ten slices (4410 frames) the fade-in is
// over, so the buffer holds b's full 0.5, since b rendered last.
TEST_F(MixerTest, SeparateDeliveryGivesEachSourceAndEndsTheSlice) {
    auto a = std::make_shared<MXConstantSource>(0.25f), b = std::make_shared<MXConstantSource>(0.5f);
    mixer->setReceiveMixedAudio(false);
    mixer->setSources({a, b});
    MXOut o;
    for (int i = 0; i < 10; ++i) {
        PVMixerRender(mixer.get(), a.get(), &o.list, 441, nullptr);
        PVMixerRender(mixer.get(), b->port().get(), &o.list, 441, nullptr);  // by port
        PVMixerEndTimeSlice(mixer.get());
    }
    EXPECT_FLOAT_EQ(o.l[440], 0.5f);
    EXPECT_EQ(a->receives.load(), 10);
}

// 50 slices of 512 frames run well past the fade, so the first frame holds the plain sum of both
// sources, 0.25 + 0.5 = 0.75. The allocation guard counts every allocation made while it is
// active.
TEST_F(MixerTest, RenderDoesNotAllocate) {
    auto a = std::make_shared<MXConstantSource>(0.25f), b = std::make_shared<MXConstantSource>(0.5f);
    mixer->setSources({a, b});
    MXOut o;
    allocation_guard::count = 0;
    allocation_guard::active = true;
    for (int i = 0; i < 50; ++i) PVMixerRender(mixer.get(), nullptr, &o.list, 512, nullptr);
    allocation_guard::active = false;
    EXPECT_EQ(allocation_guard::count, 0);
    EXPECT_NEAR(o.l[0], 0.75f, 1e-5);
}

// An int16 interleaved client format uses one buffer with two channels. A 0.5 float sample
// converts to 0.5 × 32768 = 16384 once the fade (5120 frames here) is over.
TEST_F(MixerTest, IntegerClientFormatIsConverted) {
    auto m = PVMixer::create(audio::StreamFormat::int16Interleaved(kMXRate, 2), kMXRate);
    auto s = std::make_shared<MXConstantSource>(0.5f);
    m->setSources({s});
    std::vector<int16_t> data(2 * 4096);
    audio::BufferList list{};
    list.count = 1;
    list.buffers[0] = {2, 4096 * 4, data.data()};
    for (int i = 0; i < 10; ++i) PVMixerRender(m.get(), nullptr, &list, 512, nullptr);
    EXPECT_EQ(data[0], 16384);
}

// Bit i of the round number decides whether pool[i] is in the set. Over 300 rounds this runs
// through every one of the 64 subsets more than once, while the render thread keeps pulling
// 256-frame slices. Advancing 0.05 s per round lets the cleanups fire between swaps.
TEST_F(MixerTest, SwapsAndUnregistersWhileARenderThreadRuns) {
    std::vector<std::shared_ptr<MXConstantSource>> pool;
    for (int i = 0; i < 6; ++i) pool.push_back(std::make_shared<MXConstantSource>(0.1f * float(i)));
    std::atomic<bool> stop{false};
    std::thread render([&] {
        MXOut o;
        while (!stop.load()) PVMixerRender(mixer.get(), nullptr, &o.list, 256, nullptr);
    });
    for (int round = 0; round < 300; ++round) {
        std::vector<std::shared_ptr<PVAudioSource>> set;
        for (size_t i = 0; i < pool.size(); ++i)
            if ((round >> i) & 1) set.push_back(pool[i]);
        mixer->setSources(set);
        clock.advance(0.05);
    }
    stop.store(true);
    render.join();
    mixer->setSources({});
    clock.advance(1.0);
    EXPECT_FALSE(mixer->hasActiveSources());
    EXPECT_EQ(mixer->retiredTableCount(), 0u);
}

// Source a is parked inside its render callback on another thread when it is replaced. Even after
// a full second of clock time its retired table must stay, because the render is still using it.
// Only after that render returns and the clock advances again is the table freed.
TEST_F(MixerTest, ARenderStalledPastHalfASecondKeepsItsTableAlive) {
    auto a = std::make_shared<MXConstantSource>(0.5f);
    mixer->setSources({a});
    pull(441);
    a->hold.store(true);
    std::thread render([&] {
        MXOut o;
        PVMixerRender(mixer.get(), nullptr, &o.list, 441, nullptr);
    });
    while (!a->inRender.load()) std::this_thread::yield();
    auto b = std::make_shared<MXConstantSource>(0.25f);
    mixer->setSources({b});  // a removed: its table and entry must outlive the stalled render
    clock.advance(1.0);
    EXPECT_GE(mixer->retiredTableCount(), 1u);
    a->hold.store(false);
    render.join();
    clock.advance(1.0);
    EXPECT_EQ(mixer->retiredTableCount(), 0u);
    EXPECT_EQ(mixer->sources().size(), 1u);
}

}  // namespace

namespace {

// volumeForSource and panForSource accept either the source or its port. A mute from the port's
// mute button makes the volume read 0, whatever volume was set.
TEST_F(MixerTest, ThePortsVolumeAndMuteFollowIntoTheMix) {
    auto s = std::make_shared<MXConstantSource>(1.0f);
    mixer->setSources({s});
    EXPECT_EQ(mixer->volumeForSource(s.get()), 1.0f);
    s->port()->setMixerVolume(0.5);
    EXPECT_EQ(mixer->volumeForSource(s->port().get()), 0.5f);
    s->port()->setMixerMutedByMuteButton(true);
    EXPECT_EQ(mixer->volumeForSource(s.get()), 0.0f);
    s->port()->setMixerPan(-0.25);
    EXPECT_EQ(mixer->panForSource(s.get()), -0.25f);
}

// Setting a metering block on any mixed source's port starts a timer of about 60 Hz, so one second
// yields 59 to 61 callbacks. The peak is in dB, and 20·log10(0.5) is about −6.02. Entering the
// background stops the timer and records that it was running, becoming active restarts it, and
// removing the last block stops it for good.
TEST_F(MixerTest, LevelMeteringRunsSixtyTimesASecondWhileABlockIsSetAndRestsInTheBackground) {
    auto a = std::make_shared<MXConstantSource>(0.5f), b = std::make_shared<MXConstantSource>(0.25f);
    mixer->setSources({a, b});
    EXPECT_FALSE(mixer->levelMeteringRunning());
    std::vector<std::pair<double, double>> levels;
    a->port()->setLevelMeteringBlock([&](double average, double peak) { levels.emplace_back(average, peak); });
    EXPECT_TRUE(mixer->levelMeteringRunning());
    EXPECT_TRUE(mixer->mixerBuffer()->levelMonitoringRequired());
    pull(4410);
    clock.advance(1.0);
    EXPECT_GE(levels.size(), 59u);
    EXPECT_LE(levels.size(), 61u);
    EXPECT_NEAR(levels.back().second, 20 * std::log10(0.5f), 0.5);  // the peak of a 0.5 source, in dB
    // In the background the timer rests; it comes back when the app is active again.
    auto& center = fnd::NotificationCenter::defaultCenter();
    center.post(ui::kApplicationDidEnterBackgroundNotification, nullptr);
    EXPECT_FALSE(mixer->levelMeteringRunning());
    EXPECT_TRUE(mixer->wasRenderingLevelsWhenEnteringBackground());
    const size_t before = levels.size();
    clock.advance(0.5);
    EXPECT_EQ(levels.size(), before);
    center.post(ui::kApplicationDidBecomeActiveNotification, nullptr);
    EXPECT_TRUE(mixer->levelMeteringRunning());
    a->port()->setLevelMeteringBlock(nullptr);  // no block left: metering stops
    EXPECT_FALSE(mixer->levelMeteringRunning());
    EXPECT_FALSE(mixer->mixerBuffer()->levelMonitoringRequired());
    clock.advance(0.5);
    EXPECT_EQ(levels.size(), before);
}

}  // namespace

namespace {

// Each slice's consumer time moves ahead by 441 frames (10 ms). The mixer writes the delivered
// audio's time back into the passed timestamp, and latency is the consumer time minus that time,
// here the source's 0.05 s age.
TEST_F(MixerTest, LatencyIsTheAgeOfTheDeliveredAudioAndTheConsumerGetsItsTime) {
    auto s = std::make_shared<MXStampedSource>(0.05);
    mixer->setSources({s});
    MXOut o;
    const uint64_t start = PVCurrentTimeInHostTicks();
    audio::TimeStamp delivered;
    for (int slice = 0; slice < 20; ++slice) {
        audio::TimeStamp consumer;
        consumer.hostTime = start + PVHostTicksFromSeconds(slice * 441 / kMXRate);
        consumer.flags = audio::TimeStamp::hostTimeValid | audio::TimeStamp::sampleTimeValid;
        delivered = consumer;
        PVMixerRender(mixer.get(), nullptr, &o.list, 441, &delivered);
        EXPECT_NEAR(mixer->latency(), 0.05, 1e-6) << slice;
        EXPECT_EQ(delivered.hostTime, consumer.hostTime - PVHostTicksFromSeconds(0.05)) << slice;
    }
    // Without the consumer's time there is nothing to measure against.
    PVMixerRender(mixer.get(), nullptr, &o.list, 441, nullptr);
    EXPECT_EQ(mixer->latency(), 0.0);
}

}  // namespace

namespace {

// A source that is idle: it answers nothing, but still hears the priming state.
class MXIdleSource : public MXConstantSource {
public:
    // Idle from the first slice, but it counts every priming call, so a test can see that the
    // mixer still told it the priming state.
    MXIdleSource() : MXConstantSource(0.5f) {}
    PVAudioSourceFunctionTable functionTable() const override {
        PVAudioSourceFunctionTable t = MXConstantSource::functionTable();
        t.isIdle = [](void*) { return true; };
        t.setPriming = [](void* s, bool) { ++static_cast<MXIdleSource*>(s)->primings; };
        return t;
    }
    std::atomic<int> primings{0};
};

}  // namespace

// A source that loses its owner while in the table is the mixer's again; releasing every
// source gives each back at once, unfaded (its owner cleared, the change announced once),
// and the mixer describes itself by its owner.
TEST_F(MixerTest, OwnersFollowTheTableAndReleasingGivesEverySourceBackAtOnce) {
    auto a = std::make_shared<MXConstantSource>(0.25f);
    auto b = std::make_shared<MXConstantSource>(0.5f);
    mixer->setSources({a, b});
    // The owner is compared as the mixer's PVAudioUnitSourceOwner base, which is the pointer
    // PVAudioSourceGetOwner returns.
    const void* mine = static_cast<const PVAudioUnitSourceOwner*>(mixer.get());
    EXPECT_EQ(PVAudioSourceGetOwner(a.get()), mine);
    a->setOwner(nullptr);
    EXPECT_EQ(PVAudioSourceGetOwner(a.get()), mine);
    pull(4410);
    int sourcesChanges = 0, activeChanges = 0;
    auto t1 = mixer->observe("sources", fnd::ObservingOptions::None, [&](const auto&) { ++sourcesChanges; });
    auto t2 = mixer->observe("hasActiveSources", fnd::ObservingOptions::None, [&](const auto&) { ++activeChanges; });
    // Each observer must fire exactly once for the whole release, not once per source.
    mixer->releaseAllSources();
    EXPECT_TRUE(mixer->sources().empty());
    EXPECT_FALSE(mixer->hasActiveSources());
    EXPECT_EQ(PVAudioSourceGetOwner(a.get()), nullptr);
    EXPECT_EQ(PVAudioSourceGetOwner(b.get()), nullptr);
    EXPECT_EQ(sourcesChanges, 1);
    EXPECT_EQ(activeChanges, 1);
    for (float v : pull(441)) ASSERT_EQ(v, 0.0f);  // no fade-out: silent at once
    // A release that skips the fade leaves nothing for the delayed cleanup to do, so none is
    // pending.
    EXPECT_FALSE(mixer->cleanupScheduled());
    t1->invalidate();
    t2->invalidate();

    const std::string lone = mixer->description();
    // With no owner the description reads as the mixer's address followed by " for (null)>".
    EXPECT_EQ(lone.rfind("<PVMixer 0x", 0), 0u) << lone;
    EXPECT_NE(lone.find(" for (null)>"), std::string::npos) << lone;
}

// The priming state reaches every source before it is asked whether it is idle.
TEST_F(MixerTest, AnIdleSourceStillHearsThePrimingState) {
    auto idle = std::make_shared<MXIdleSource>();
    auto live = std::make_shared<MXConstantSource>(0.25f);
    mixer->setSources({idle, live});
    pull(4410);
    EXPECT_GT(idle->primings.load(), 0);
}
