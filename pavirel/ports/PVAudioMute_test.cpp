/*
 * Drives PVAudioMute under a virtual clock, with render calls made by hand on all-ones stereo
 * float buffers. clock.advance moves time so that the main-queue checks fire at exact moments.
 * Each test asserts sample values along the ramp, when isSilent changes, and when and with which
 * code each completion runs. All tests use a 0.05 s fade at 44,100 Hz, which gives a 2205-step
 * ramp and a first check at 0.0505 s.
 */
#include "pavirel/ports/PVAudioMute.h"

#include <gtest/gtest.h>

#include <optional>

#include "pavirel/util/PVAudioBufferList.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/VirtualClock.h"

namespace {

// Two non-interleaved channels of 1.0 samples, so each output sample reads directly as the gain
// applied to it.
struct Audio {
    std::vector<float> l, r;
    audio::BufferList list;
    explicit Audio(uint32_t frames) : l(frames, 1.0f), r(frames, 1.0f) {
        list.count = 2;
        list.buffers[0] = {1, frames * 4, l.data()};
        list.buffers[1] = {1, frames * 4, r.data()};
    }
};

// The returned lambda captures this, so an Outcome must outlive any completion the mute still
// holds.
struct Outcome {
    bool called = false;
    std::optional<int64_t> code;  // empty: success
    double at = 0;
    PVAudioMute::Completion completion() {
        return [this](const fnd::Error* e) {
            called = true;
            if (e) code = e->code();
            at = dispatch::Clock::now();
        };
    }
};

std::shared_ptr<PVAudioMute> makeMute(bool muted) {
    return std::make_shared<PVAudioMute>(muted, PVAudioStreamFormatStereoFloat(44100), 0.05, "test");
}

// A mute that has faded in (a new mute starts silent) and now sounds.
std::shared_ptr<PVAudioMute> soundingMute() {
    // A new mute starts with isSilent true, so this 4096-frame render runs the whole fade-in and
    // ends the ramp.
    auto mute = makeMute(false);
    Audio a(4096);
    PVAudioMuteProcessAudio(&a.list, 4096, mute.get());
    EXPECT_FALSE(mute->isSilent());
    return mute;
}

TEST(PVAudioMute, FadesOutOverFourCyclesAnd156Frames) {
    dispatch::VirtualClock clock;
    auto mute = soundingMute();
    Audio settled(512);
    PVAudioMuteProcessAudio(&settled.list, 512, mute.get());  // sounding: untouched
    EXPECT_EQ(settled.l[511], 1.0f);

    const double start = dispatch::Clock::now();
    Outcome done;
    mute->muteWithCompletion(done.completion());
    // Four 512-frame cycles cover 2048 frames, all still on the ramp, so the last sample stays
    // above zero and isSilent stays false.
    for (int cycle = 0; cycle < 4; ++cycle) {
        Audio a(512);
        PVAudioMuteProcessAudio(&a.list, 512, mute.get());
        EXPECT_GT(a.l[511], 0.0f) << cycle;
        EXPECT_FALSE(mute->isSilent());
    }
    Audio fifth(512);
    PVAudioMuteProcessAudio(&fifth.list, 512, mute.get());
    // The ramp ends after frame 155 here; the rest of the buffer is cleared and isSilent turns
    // true.
    EXPECT_GT(fifth.l[155], 0.0f);
    EXPECT_EQ(fifth.l[156], 0.0f);  // the single-precision step leaves 156 ramp frames
    EXPECT_EQ(fifth.r[511], 0.0f);
    EXPECT_TRUE(mute->isSilent());

    // The first check is due at 0.0505 s: 0.0504 s falls short of it and 0.0506 s passes it.
    clock.advance(0.0504);
    EXPECT_FALSE(done.called);
    clock.advance(0.0002);  // the first check, 1.01 fade durations after the request
    ASSERT_TRUE(done.called);
    EXPECT_FALSE(done.code);
    EXPECT_NEAR(done.at - start, 0.0505, 1e-9);

    Audio silent(512);
    PVAudioMuteProcessAudio(&silent.list, 512, mute.get());
    EXPECT_EQ(silent.l[0], 0.0f);
}

TEST(PVAudioMute, ChecksEveryTenthOfAFadeUntilSilent) {
    dispatch::VirtualClock clock;
    auto mute = soundingMute();
    const double start = dispatch::Clock::now();
    Outcome done;
    mute->muteWithCompletion(done.completion());
    // At 0.0505 s nothing has rendered, so the check reschedules itself 0.005 s later.
    clock.advance(0.0506);  // first check found it sounding
    EXPECT_FALSE(done.called);
    Audio big(4096);
    // 4096 frames exceed the 2205-frame ramp, so one call finishes it.
    PVAudioMuteProcessAudio(&big.list, 4096, mute.get());  // whole ramp in one cycle
    EXPECT_TRUE(mute->isSilent());
    clock.advance(0.005);
    ASSERT_TRUE(done.called);
    // Success comes from the second check, at 0.0505 + 0.005 s.
    EXPECT_NEAR(done.at - start, 0.0555, 1e-9);
}

TEST(PVAudioMute, TimeoutsWhenNothingRenders) {
    dispatch::VirtualClock clock;
    auto mute = soundingMute();
    const double start = dispatch::Clock::now();
    Outcome muted;
    mute->muteWithCompletion(muted.completion());
    // With no render, checks repeat every 0.005 s until two fades (0.1 s) have passed, so the
    // timeout lands within one recheck after that.
    clock.advance(0.2);
    ASSERT_TRUE(muted.called);
    EXPECT_EQ(muted.code, 2);
    EXPECT_GE(muted.at - start, 0.1);
    EXPECT_LT(muted.at - start, 0.1 + 0.0051);

    // Silent from the start, so the unmute waits for a ramp that never renders and ends with code
    // 4.
    auto silentMute = makeMute(true);  // silent from the start
    Outcome unmuted;
    silentMute->unmuteWithCompletion(unmuted.completion());
    clock.advance(0.2);
    ASSERT_TRUE(unmuted.called);
    EXPECT_EQ(unmuted.code, 4);
}

TEST(PVAudioMute, OppositeRequestsInterrupt) {
    dispatch::VirtualClock clock;
    auto mute = soundingMute();
    Outcome muted, unmuted;
    // The mute waits on a sounding stream; the unmute then fails it with 16 and, since the stream
    // still sounds, succeeds at once.
    mute->muteWithCompletion(muted.completion());
    mute->unmuteWithCompletion(unmuted.completion());
    ASSERT_TRUE(muted.called);
    EXPECT_EQ(muted.code, 16);
    EXPECT_TRUE(unmuted.called);  // still sounding: done at once
    EXPECT_FALSE(unmuted.code);

    auto other = makeMute(true);
    Outcome waitingUnmute, muteNow;
    // The mirror case: the mute fails the waiting unmute with 32 and succeeds at once because the
    // stream is still silent.
    other->unmuteWithCompletion(waitingUnmute.completion());
    other->muteWithCompletion(muteNow.completion());
    ASSERT_TRUE(waitingUnmute.called);
    EXPECT_EQ(waitingUnmute.code, 32);
    EXPECT_TRUE(muteNow.called);
    EXPECT_FALSE(muteNow.code);
    // complete() cancelled the queued checks, so advancing the clock calls no further completion.
    clock.advance(0.2);  // nothing further is called
}

TEST(PVAudioMute, SilentStreamAndNullListAndDescription) {
    dispatch::VirtualClock clock;
    auto fresh = makeMute(false);
    // A new mute reports silent even when it is not asked to mute.
    EXPECT_EQ(fresh->description(), "PVAudioMute isSilent: YES; shouldBeMuted: NO");
    auto mute = makeMute(true);
    Outcome done;
    mute->muteWithCompletion(done.completion());
    EXPECT_TRUE(done.called);

    // An unmute runs its ramp; a null list afterwards still records the end.
    PVAudioMuteSetMutedFlag(mute.get(), false);
    Audio a(4096);
    PVAudioMuteProcessAudio(&a.list, 4096, mute.get());
    EXPECT_FALSE(mute->isSilent());
    EXPECT_EQ(a.l[0], 0.0f);
    // Frame 1000 of the fade-in has gain 1000/2205, while frame 3000 lies past the ramp and keeps
    // full level.
    EXPECT_NEAR(a.l[1000], 1000.0f / 2205, 1e-4);
    EXPECT_EQ(a.l[3000], 1.0f);
    // Without audio no ramp runs: the request is taken as reached.
    PVAudioMuteSetMutedFlag(mute.get(), true);
    // No ramp is in progress, so a null list publishes the new request at once.
    PVAudioMuteProcessAudio(nullptr, 512, mute.get());
    EXPECT_TRUE(mute->isSilent());
}

}  // namespace
