#include "pavirel/ports/PVAudioUnitSource.h"

#include <gtest/gtest.h>

#include <array>
#include <thread>
#include <vector>

#include "pavirel/ports/PVMixer.h"
#include "pavirel/types/PVPeer.h"
#include "pavirel/util/PVAudioBufferList.h"
#include "pavirel/util/PVCircularBufferAudioBufferList.h"
#include "platform/audio/OtherAppComponents.h"
#include "platform/audio/StandInExtension.h"
#include "platform/audio/StandInNode.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/NotificationCenter.h"

namespace allocation_guard {
// Switched on around render calls; count is expected to stay 0 while active, which the allocation
// checks assert.
extern thread_local bool active;
extern thread_local int count;
}  // namespace allocation_guard

// Reads and writes private members of the source, so the source must grant it access; used to jump
// the sample counter near 2^32.
struct PVAudioUnitSourceTestAccess {
    static PVCircularBuffer* ring(PVAudioUnitSource& s) { return &s.buffer_; }
    static void setSampleCount(PVAudioUnitSource& s, uint64_t n) { s.sampleCount_.store(n); }
};

namespace {

constexpr double kAUSRate = 44100;
constexpr audio::ComponentDescription kAUSGenerator{audio::component::typeRemoteGenerator,
                                                    audio::fourCC("ausg"), audio::fourCC("test")};
constexpr audio::ComponentDescription kAUSEffect{audio::component::typeRemoteEffect, audio::fourCC("ausx"),
                                                 audio::fourCC("test")};
constexpr audio::ComponentDescription kAUSExtension{audio::fourCC("augn"), audio::fourCC("ausv"),
                                                    audio::fourCC("test")};

// Stereo float buffers a test renders into.
struct AUSBuffers {
    std::vector<float> left, right;
    audio::BufferList list;
    // Two non-interleaved channels of 32-bit floats, so each buffer's byte size is frames * 4:
    // 4096 frames give 16384 bytes.
    explicit AUSBuffers(uint32_t frames = 4096) : left(frames), right(frames) {
        list.count = 2;
        list.buffers[0] = {1, frames * 4, left.data()};
        list.buffers[1] = {1, frames * 4, right.data()};
    }
};

// Records the input a stand-in effect pulled, from its post-render notification.
struct AUSInputTap {
    std::array<float, 4096> samples{};
    uint32_t frames = 0;
    // Copies only on the post-render pass, from the first channel only; frames must not exceed
    // 4096, the array's size, and the tests pull 512.
    static audio::Status notify(void* ref, audio::RenderActionFlags* flags, const audio::TimeStamp*, uint32_t,
                                uint32_t frames, audio::BufferList* data) {
        if (!(*flags & audio::render::postRender)) return audio::status::ok;
        auto* tap = static_cast<AUSInputTap*>(ref);
        tap->frames = frames;
        const auto* in = static_cast<const float*>(data->buffers[0].data);
        std::copy(in, in + frames, tap->samples.begin());
        return audio::status::ok;
    }
};

class AudioUnitSourceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        peer = PVPeer::localStandInPeerWithName("Synth", std::nullopt, std::nullopt, "3.1.0");
        registerAll();
    }
    void TearDown() override {
        for (auto d : {kAUSGenerator, kAUSEffect, kAUSExtension}) audio::OtherAppComponents::unregister(d);
    }
    void registerAll() {
        audio::OtherAppComponents::registerNode(kAUSGenerator, "Synth",
                                                [](const audio::ComponentDescription& d) {
                                                    return std::make_shared<audio::StandInNode>(
                                                        d, audio::StandInNode::Kind::Generator, "synth://");
                                                });
        audio::OtherAppComponents::registerNode(
            kAUSEffect, "Delay", [](const audio::ComponentDescription& d) {
                return std::make_shared<audio::StandInNode>(d, audio::StandInNode::Kind::Effect);
            });
        audio::OtherAppComponents::registerExtension(
            kAUSExtension, "Synth AU", [](const audio::ComponentDescription& d) {
                return std::make_shared<audio::StandInExtension>(d, audio::StandInExtension::Kind::Generator);
            });
    }
    std::shared_ptr<PVPort> makePort(const audio::ComponentDescription& d, PVPortType type,
                                     const std::shared_ptr<PVPeer>& owner) {
        auto port = std::make_shared<PVPort>();
        port->setType(type);
        port->setName(type == PVPortTypeAudioFilter ? "Delay" : "Out");
        port->setAudioComponentDescription(d);
        port->setPeer(owner);
        return port;
    }
    // Instantiates the registered node synchronously and wraps it as an IAA unit with an empty v3
    // slot.
    PVHostedAudioUnit node(const audio::ComponentDescription& d) {
        std::shared_ptr<audio::Unit> unit;
        audio::Component::find(d)->newInstance(&unit);
        return {PVHostedAudioUnitTypeIAA, unit, nullptr};
    }
    // Extension instantiation finishes on the clock, so the clock is run before the made unit is
    // read.
    PVHostedAudioUnit extension() {
        std::shared_ptr<audio::AudioUnitV3> made;
        audio::OtherAppComponents::instantiateExtension(
            kAUSExtension, 0,
            [&made](std::shared_ptr<audio::AudioUnitV3> u, audio::Status) { made = std::move(u); });
        clock.runUntilIdle();
        return {PVHostedAudioUnitTypeAUv3, nullptr, made};
    }
    std::shared_ptr<PVAudioUnitSource> attached(const audio::ComponentDescription& d = kAUSGenerator,
                                                PVPortType type = PVPortTypeAudioSender) {
        auto s = PVAudioUnitSource::create(makePort(d, type, peer), kAUSRate, nullptr);
        std::optional<fnd::Error> error;
        // Picks an extension or a node by component and expects the attach to succeed.
        EXPECT_TRUE(s->setAudioUnit(d.sameComponent(kAUSExtension) ? extension() : node(d), &error));
        return s;
    }
    void receive(PVAudioUnitSource& s, uint32_t frames) {
        audio::TimeStamp ts;
        ts.hostTime = host;
        ts.flags = audio::TimeStamp::hostTimeValid | audio::TimeStamp::sampleTimeValid;
        PVAudioUnitSourceReceive(&s, &ts, frames);
        // Advances host time by the slice's length in nanoseconds: 512 frames at 44100 Hz add
        // about 11.6 ms.
        host += uint64_t(frames * 1e9 / kAUSRate);
    }
    // Receives and renders one slice; the rendered audio is in buffers.
    void slice(PVAudioUnitSource& s, uint32_t frames) {
        receive(s, frames);
        PVAudioUnitSourceRender(&s, &buffers.list, frames, nullptr);
    }
    void unmuted(PVAudioUnitSource& s) {
        s.unmuteWithCompletion(nullptr);
        // Twelve 512-frame slices (6144 frames, about 0.14 s of audio) and 0.1 s on the clock let
        // the fade open before the test looks at the output.
        for (int i = 0; i < 12; ++i) slice(s, 512);
        clock.advance(0.1);
    }

    dispatch::VirtualClock clock;
    std::shared_ptr<PVPeer> peer;
    // Starts at one second, so a real host time is never 0; the workaround test tells a passed
    // host time from a cleared one by that.
    uint64_t host = 1'000'000'000;
    AUSBuffers buffers;
};

TEST_F(AudioUnitSourceTest, SilenceBeforeAttachCountsSampleTimes) {
    auto s =
        PVAudioUnitSource::create(makePort(kAUSGenerator, PVPortTypeAudioSender, peer), kAUSRate, nullptr);
    // Three 256-frame slices before any unit is attached queue 768 frames of silence while the
    // sample counter still advances.
    for (int i = 0; i < 3; ++i) receive(*s, 256);
    audio::TimeStamp ts;
    for (double expected : {0.0, 256.0, 512.0}) {
        // Each peek reports the frames still queued and the stamp of the next slice: 768 at 0, 512
        // at 256, 256 at 512; every render is silence although the buffers were preset to 1.
        EXPECT_EQ(PVAudioUnitSourcePeek(s.get(), &ts), uint32_t(768 - expected));
        EXPECT_EQ(ts.sampleTime, expected);
        buffers.left.assign(buffers.left.size(), 1.0f);
        PVAudioUnitSourceRender(s.get(), &buffers.list, 256, nullptr);
        for (uint32_t i = 0; i < 256; ++i) ASSERT_EQ(buffers.left[i], 0.0f);
    }
    EXPECT_EQ(s->sampleCount(), 768u);
    EXPECT_FALSE(s->isReady());
}

TEST_F(AudioUnitSourceTest, RendersTheUnitStampedBySampleTimeAndFadesOversizedSlices) {
    auto s = attached();
    unmuted(*s);
    const uint64_t at = s->sampleCount();
    slice(*s, 512);
    for (uint32_t i = 0; i < 512; ++i)
        ASSERT_EQ(buffers.left[i], audio::standInSample(double(at + i), 0)) << i;
    // A host slice above the unit's maximum: 4096 frames stored, and the private fade closes.
    receive(*s, 5000);
    // 5000 frames are cut to 4096: both the queued frames and the counter advance by 4096, not
    // 5000.
    EXPECT_EQ(PVAudioUnitSourcePeek(s.get(), nullptr), 4096u);
    EXPECT_TRUE(s->privateAudioMute()->shouldBeMuted());
    EXPECT_EQ(s->sampleCount(), at + 512 + 4096);
    PVAudioUnitSourceRender(s.get(), &buffers.list, 4096, nullptr);
    EXPECT_EQ(buffers.left[4095], 0.0f) << "faded out over the private fade";
    slice(*s, 512);
    // One normal slice reopens the fade: its first sample is still 0 and its last is back at full
    // level.
    EXPECT_FALSE(s->privateAudioMute()->shouldBeMuted());
    const uint64_t next = s->sampleCount() - 512;
    EXPECT_EQ(buffers.left[0], 0.0f);
    EXPECT_EQ(buffers.left[511], audio::standInSample(double(next + 511), 0))
        << "faded back in within 0.002 s";
}

TEST_F(AudioUnitSourceTest, SampleTimesKeepCountingPastThirtyTwoBits) {
    auto s = attached();
    auto* node = static_cast<audio::StandInNode*>(s->audioUnit().v2AudioUnit.get());
    // 256 frames below 2^32, so the first slice ends exactly at 2^32 and the second starts there;
    // the unit sees start + 512, so the count does not wrap at 32 bits.
    const uint64_t start = (uint64_t(1) << 32) - 256;
    PVAudioUnitSourceTestAccess::setSampleCount(*s, start);
    receive(*s, 512);
    receive(*s, 512);
    EXPECT_EQ(node->lastSampleTime(), double(start + 512));
    EXPECT_EQ(s->sampleCount(), start + 1024);
    audio::TimeStamp ts;
    PVAudioUnitSourcePeek(s.get(), &ts);
    EXPECT_EQ(ts.sampleTime, double(start));
}

TEST_F(AudioUnitSourceTest, HeldRenderLockSkipsTheSlice) {
    auto s = attached();
    receive(*s, 256);
    const uint64_t count = s->sampleCount();
    const uint32_t held = PVAudioUnitSourcePeek(s.get(), nullptr);
    {
        // With the render lock held, receive skips the slice: counter and queued frames stay as
        // they were.
        std::lock_guard<std::mutex> guard(*s->renderLock());
        receive(*s, 256);
    }
    EXPECT_EQ(s->sampleCount(), count);
    EXPECT_EQ(PVAudioUnitSourcePeek(s.get(), nullptr), held);
}

TEST_F(AudioUnitSourceTest, RenderPathsNeverAllocate) {
    auto s = attached(kAUSEffect, PVPortTypeAudioFilter);
    auto up = attached();
    // The generator feeds the effect; all 20 slices and a direct upstream pull happen while the
    // guard counts.
    up->setOwner(s);
    s->setSources({up});
    unmuted(*s);
    audio::RenderActionFlags flags = 0;
    auto pull = s->upstreamRenderBlock();
    allocation_guard::count = 0;
    allocation_guard::active = true;
    for (int i = 0; i < 20; ++i) slice(*s, 512);
    pull(&flags, nullptr, 256, 0, &buffers.list);
    allocation_guard::active = false;
    EXPECT_EQ(allocation_guard::count, 0);
    s->setSources({});
    up->tearDown(nullptr);
    s->tearDown(nullptr);
}

TEST_F(AudioUnitSourceTest, ExtensionTimeoutsSwitchOnTheTimestampWorkaround) {
    auto s = attached(kAUSExtension);
    auto* ext = static_cast<audio::StandInExtension*>(s->audioUnit().v3AudioUnit.get());
    // 26 timeouts: 25 leave the workaround off, the 26th switches it on.
    ext->failRenders(audio::status::renderTimeout, 26);
    for (int i = 0; i < 25; ++i) receive(*s, 256);
    EXPECT_FALSE(s->timestampWorkaroundEnabled());
    receive(*s, 256);
    EXPECT_TRUE(s->timestampWorkaroundEnabled());
    receive(*s, 256);
    // With the workaround on, the extension gets only a sample time and host time 0; this 27th
    // slice is stamped 26 * 256 = 6656.
    EXPECT_EQ(ext->lastTimeStampFlags(), audio::TimeStamp::sampleTimeValid);
    EXPECT_EQ(ext->lastHostTime(), 0u);
    EXPECT_EQ(ext->lastSampleTime(), double(27 * 256 - 256));
    // Clearing the owner turns the workaround off, and host times are passed to the unit again.
    s->setOwner(nullptr);
    EXPECT_FALSE(s->timestampWorkaroundEnabled());
    receive(*s, 256);
    EXPECT_NE(ext->lastHostTime(), 0u);
    s->tearDown(nullptr);
}

TEST_F(AudioUnitSourceTest, DisconnectStatusSilencesReportsOnceAndSkipsTheUnit) {
    // Each of these four statuses is handled as a disconnect.
    for (audio::Status status : {audio::status::uninitialized, audio::status::noConnection,
                                 audio::status::instanceInvalidated, audio::status::initializationTimedOut}) {
        SCOPED_TRACE(status);
        auto s = attached();
        auto unit = s->audioUnit().v2AudioUnit;
        auto* node = static_cast<audio::StandInNode*>(unit.get());
        int disconnected = 0;
        auto token = fnd::NotificationCenter::defaultCenter().addObserver(
            PVAudioUnitSource::kDisconnectedNotification, s,
            [&](const fnd::Notification&) { ++disconnected; });
        node->failRenders(status);
        allocation_guard::count = 0;
        allocation_guard::active = true;
        // Two failing slices allocate nothing, and only one disconnect notification results from
        // them.
        receive(*s, 256);
        receive(*s, 256);
        allocation_guard::active = false;
        EXPECT_EQ(allocation_guard::count, 0) << "the report to the main thread is preallocated";
        EXPECT_TRUE(s->hasRenderingError());
        const uint64_t renders = node->renders();
        // The main-thread side runs on the clock: it posts once, marks the source not ready and
        // drops the unit, so later receives no longer render it.
        clock.runUntilIdle();
        EXPECT_EQ(disconnected, 1);
        EXPECT_FALSE(s->isReady());
        EXPECT_TRUE(s->audioUnit().empty());
        receive(*s, 256);
        EXPECT_EQ(node->renders(), renders);
        buffers.left.assign(buffers.left.size(), 1.0f);
        // 768 frames, from the three receives, render as silence.
        PVAudioUnitSourceRender(s.get(), &buffers.list, 768, nullptr);
        for (uint32_t i = 0; i < 768; ++i) ASSERT_EQ(buffers.left[i], 0.0f);
        fnd::NotificationCenter::defaultCenter().removeObserver(token);
    }
}

TEST_F(AudioUnitSourceTest, ExtensionInvalidatedOnAnotherThreadIsDisposedOnTheMainThread) {
    auto s = attached(kAUSExtension);
    auto unit = s->audioUnit().v3AudioUnit;
    int disconnected = 0;
    auto token = fnd::NotificationCenter::defaultCenter().addObserver(
        PVAudioUnitSource::kDisconnectedNotification, s, [&](const fnd::Notification&) { ++disconnected; });
    // Invalidated on another thread; the source only reacts once the main thread runs.
    std::thread([unit] { unit->invalidate(); }).join();
    EXPECT_TRUE(s->isReady()) << "nothing changes off the main thread";
    clock.runUntilIdle();
    EXPECT_EQ(disconnected, 1);
    EXPECT_TRUE(s->hasRenderingError());
    EXPECT_FALSE(s->isReady());
    EXPECT_TRUE(s->audioUnit().empty());
    EXPECT_FALSE(unit->renderResourcesAllocated()) << "disposed on a background queue";
    // A new unit clears the rendering error.
    std::optional<fnd::Error> error;
    EXPECT_TRUE(s->setAudioUnit(extension(), &error));
    EXPECT_FALSE(s->hasRenderingError());
    fnd::NotificationCenter::defaultCenter().removeObserver(token);
    s->tearDown(nullptr);
}

TEST_F(AudioUnitSourceTest, InputPullForOtherBussesOrWhileSilentIsFlaggedSilence) {
    auto s = attached(kAUSEffect, PVPortTypeAudioFilter);
    auto pull = s->upstreamRenderBlock();
    audio::RenderActionFlags flags = 0;
    // A zero-frame pull returns ok and sets no flags.
    EXPECT_EQ(pull(&flags, nullptr, 0, 0, &buffers.list), audio::status::ok);
    EXPECT_EQ(flags, 0u);
    buffers.left.assign(buffers.left.size(), 1.0f);
    // A pull for bus 1 is zeroed and flagged as silence; bus 0 is too while the fades are still
    // closed.
    EXPECT_EQ(pull(&flags, nullptr, 128, 1, &buffers.list), audio::status::ok);
    EXPECT_EQ(flags, audio::render::outputIsSilence);
    EXPECT_EQ(buffers.left[0], 0.0f);
    EXPECT_EQ(buffers.left[127], 0.0f);
    flags = 0;
    buffers.left.assign(buffers.left.size(), 1.0f);
    EXPECT_EQ(pull(&flags, nullptr, 128, 0, &buffers.list), audio::status::ok);  // both fades still closed
    EXPECT_EQ(flags, audio::render::outputIsSilence);
    EXPECT_EQ(buffers.left[64], 0.0f);
    s->tearDown(nullptr);
}

TEST_F(AudioUnitSourceTest, EffectInputIsItsUpstreamMix) {
    auto s = attached(kAUSEffect, PVPortTypeAudioFilter);
    auto up = attached();
    up->setOwner(s);
    s->setSources({up});
    EXPECT_EQ(up->sampleRate(), kAUSRate);
    AUSInputTap tap;
    s->audioUnit().v2AudioUnit->addRenderNotify(AUSInputTap::notify, &tap);
    up->unmuteWithCompletion(nullptr);
    unmuted(*s);
    // Forty 512-frame slices let the tap record a steady upstream mix.
    for (int i = 0; i < 40; ++i) slice(*s, 512);
    ASSERT_EQ(tap.frames, 512u);
    // The mix of one hosted generator: its stamped samples, in order.
    const float first = tap.samples[0];
    EXPECT_NE(first, 0.0f);
    int steps = 0;
    for (uint32_t i = 1; i < 512; ++i)
        if (tap.samples[i] != tap.samples[i - 1]) ++steps;
    // Over 500 changes in 512 samples show a moving stamped signal rather than a constant.
    EXPECT_GT(steps, 500);
    // And the effect's output (gain 0.5) is exactly that input.
    for (uint32_t i = 0; i < 512; ++i) ASSERT_EQ(buffers.left[i], tap.samples[i] * 0.5f) << i;
    s->audioUnit().v2AudioUnit->removeRenderNotify(AUSInputTap::notify, &tap);
    s->setSources({});
    up->tearDown(nullptr);
    s->tearDown(nullptr);
}

TEST_F(AudioUnitSourceTest, MuteFadesUpstreamFirstAndUnmuteAlwaysCompletesWithNil) {
    auto s = attached(kAUSEffect, PVPortTypeAudioFilter);
    auto up = attached();
    up->setOwner(s);
    s->setSources({up});
    up->unmuteWithCompletion(nullptr);
    unmuted(*s);
    for (int i = 0; i < 20; ++i) slice(*s, 512);
    bool muted = false;
    // Muting the effect mutes its upstream source first; the effect's own fade waits until that
    // has closed.
    s->muteWithCompletion([&](const fnd::Error* e) { muted = !e; });
    EXPECT_TRUE(up->publicAudioMute()->shouldBeMuted());
    EXPECT_FALSE(s->publicAudioMute()->shouldBeMuted()) << "waits for its upstream source";
    // At most ten slices with 20 ms each on the clock, stopping once the effect's fade has closed.
    for (int i = 0; i < 10 && !s->publicAudioMute()->shouldBeMuted(); ++i) {
        slice(*s, 512);
        clock.advance(0.02);
    }
    EXPECT_TRUE(s->publicAudioMute()->shouldBeMuted());
    for (int i = 0; i < 10; ++i) {
        slice(*s, 512);
        clock.advance(0.02);
    }
    EXPECT_TRUE(muted);
    // Nothing renders: the fades time out with errors, the unmute still completes with nil.
    int calls = 0;
    bool nil = false;
    s->unmuteWithCompletion([&](const fnd::Error* e) {
        ++calls;
        nil = e == nullptr;
    });
    // 5 s with no renders lets both fades time out, yet the completion runs once and with no
    // error.
    clock.advance(5);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(nil);
    s->setSources({});
    up->tearDown(nullptr);
    s->tearDown(nullptr);
}

TEST_F(AudioUnitSourceTest, RateChangeReconfiguresAndRecreatesForTheOldSDK) {
    auto s = attached();
    auto before = s->audioUnit().v2AudioUnit;
    // Setting the same rate keeps the unit; a new rate reconfigures the existing unit's output
    // format in place.
    s->setSampleRate(kAUSRate);
    EXPECT_EQ(s->audioUnit().v2AudioUnit, before);
    s->setSampleRate(48000);
    audio::StreamFormat f;
    before->streamFormat(audio::Scope::Output, 0, &f);
    EXPECT_EQ(f.sampleRate, 48000);
    EXPECT_EQ(s->sourceSampleRate(), 48000);
    EXPECT_TRUE(s->isReady());
    s->tearDown(nullptr);

    // A peer on SDK 3.0.6 gets a new instance; when none can be made the port fails.
    peer = PVPeer::localStandInPeerWithName("Old Synth", std::nullopt, std::nullopt, "3.0.6");
    // Installed: a new instance running at 48000; not installed: the source is not ready and the
    // port reaches launch state 11.
    for (bool installed : {true, false}) {
        SCOPED_TRACE(installed);
        auto old = attached();
        auto first = old->audioUnit().v2AudioUnit;
        // Unregistered only after the attach, so just the recreation at the new rate fails.
        if (!installed) audio::OtherAppComponents::unregister(kAUSGenerator);
        old->setSampleRate(48000);
        EXPECT_EQ(old->isReady(), installed);
        if (installed) {
            EXPECT_NE(old->audioUnit().v2AudioUnit, first);
            old->audioUnit().v2AudioUnit->streamFormat(audio::Scope::Output, 0, &f);
            EXPECT_EQ(f.sampleRate, 48000);
        } else {
            EXPECT_EQ(old->port()->launchState(), 11);
        }
        old->tearDown(nullptr);
    }
}

}  // namespace
