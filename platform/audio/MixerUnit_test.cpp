/*
 * Tests the mixer unit found by its component description. Buses are fed constant values through
 * input callbacks, and the output is rendered into two planar float buffers of 4096 samples each.
 * The checks cover how bus volume, pan and output volume combine, how the meters settle and decay,
 * and which formats, counts, calls and sizes are refused.
 */
#include "platform/audio/MixerUnit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "platform/audio/Component.h"

namespace {

using namespace audio;

// Input callback that writes the float `ref` points to into every sample of each buffer, so a bus
// adds a known constant to the mix.
Status constant(void* ref, RenderActionFlags*, const TimeStamp*, uint32_t, uint32_t frames, BufferList* data) {
    const float v = *static_cast<float*>(ref);
    for (uint32_t b = 0; b < data->count; ++b)
        for (uint32_t i = 0; i < frames; ++i) static_cast<float*>(data->buffers[b].data)[i] = v;
    return status::ok;
}

// Each test gets a fresh instance. Each of the two buffers holds 4096 four-byte floats, the
// largest slice one render call may ask for.
struct Fixture {
    std::shared_ptr<MixerUnit> mixer;
    std::vector<float> l = std::vector<float>(4096), r = std::vector<float>(4096);
    BufferList out;
    Fixture() {
        MixerUnit::registerComponent();
        std::shared_ptr<Unit> u;
        EXPECT_EQ(Component::find({component::typeMixer, fourCC("mcmx"), component::manufacturerSystem})->newInstance(&u),
                  status::ok);
        mixer = std::dynamic_pointer_cast<MixerUnit>(u);
        out.count = 2;
        out.buffers[0] = {1, 4096 * 4, l.data()};
        out.buffers[1] = {1, 4096 * 4, r.data()};
    }
    // Renders `frames` frames into the fixture's buffers with cleared flags and returns the flags
    // the mixer set, so callers can check outputIsSilence.
    RenderActionFlags pull(uint32_t frames) {
        RenderActionFlags flags = 0;
        TimeStamp ts;
        EXPECT_EQ(mixer->render(&flags, ts, 0, frames, &out), status::ok);
        return flags;
    }
};

TEST(MixerUnit, SumsBusesWithVolumeAndBalance) {
    Fixture f;
    ASSERT_EQ(f.mixer->setElementCount(3), status::ok);
    ASSERT_EQ(f.mixer->initialize(), status::ok);
    float a = 0.5f, b = 0.25f;
    f.mixer->setInputCallback(0, {constant, &a});
    f.mixer->setInputCallback(2, {constant, &b});
    f.mixer->setInputFormat(2, StreamFormat::floatNonInterleaved(44100, 1));  // mono feeds both sides
    f.pull(4096);  // the largest slice
    // Bus 1 has no callback and adds nothing: 0.5 from bus 0 plus 0.25 from mono bus 2 gives 0.75
    // on both sides, at the last sample and the first.
    EXPECT_FLOAT_EQ(f.l[4095], 0.75f);
    EXPECT_FLOAT_EQ(f.r[0], 0.75f);

    f.mixer->setInputVolume(0, 0.5f);
    f.mixer->setInputPan(2, 1.0f);  // full right: left silent, right at unity
    f.pull(64);
    // Left gets only bus 0 at half volume (0.25); right gets 0.25 plus bus 2 at unity (0.25),
    // which is 0.5.
    EXPECT_FLOAT_EQ(f.l[10], 0.25f);
    EXPECT_FLOAT_EQ(f.r[10], 0.5f);
    f.mixer->setInputPan(2, -0.5f);
    f.mixer->setOutputVolume(2.0f);
    f.pull(64);
    // Pan −0.5 keeps the near (left) side at unity and scales the far side by 1 − 0.5, so bus 2
    // gives 0.25 left and 0.125 right; the output volume then doubles both sums.
    EXPECT_FLOAT_EQ(f.l[10], 2 * (0.25f + 0.25f));
    EXPECT_FLOAT_EQ(f.r[10], 2 * (0.25f + 0.125f));
    f.mixer->setInputPan(2, 0.0f);  // centre: unity
    f.mixer->setOutputVolume(1.0f);
    f.pull(64);
    EXPECT_FLOAT_EQ(f.l[10], 0.5f);
}

TEST(MixerUnit, MetersAverageAndPeakHold) {
    Fixture f;
    f.mixer->setElementCount(1);
    f.mixer->initialize();
    float v = 0.5f;
    f.mixer->setInputCallback(0, {constant, &v});
    f.mixer->setMeteringMode(true);
    for (int i = 0; i < 200; ++i) f.pull(441);  // 2 s at 44.1 kHz: the average has settled
    float avg = 0, peak = 0;
    ASSERT_EQ(f.mixer->postAveragePower(0, &avg), status::ok);
    ASSERT_EQ(f.mixer->postPeakHold(0, &peak), status::ok);
    // 0.5 read as power is 0.25, and 10·log10(0.25) equals 20·log10(0.5), about −6.02 dB, for the
    // average as well as the hold.
    EXPECT_NEAR(avg, 20 * std::log10(0.5f), 0.01);
    EXPECT_NEAR(peak, 20 * std::log10(0.5f), 1e-4);
    v = 0.0f;
    for (int i = 0; i < 10; ++i) f.pull(441);  // 0.1 s of silence: the hold falls 2 dB, the average 1 - e^(-1/3) of the way
    f.mixer->postPeakHold(0, &peak);
    EXPECT_NEAR(peak, 20 * std::log10(0.5f) - 2, 1e-3);
    f.mixer->postAveragePower(MixerUnit::kOutputMeter, &avg);
    // With one bus at unity the output meter follows it: power 0.25 decayed by e^(−1/3) over 0.1 s
    // is a 0.3 s time constant, while the hold fell 2 dB in that time, 20 dB per second.
    EXPECT_NEAR(avg, 10 * std::log10(0.25 * std::exp(-1.0 / 3)), 0.01);
    // Posted meter values can only be read.
    EXPECT_EQ(f.mixer->setPostAveragePower(0, 0), status::propertyNotWritable);
}

TEST(MixerUnit, Refusals) {
    Fixture f;
    // An input is taken only as planar float at 44100 Hz, and an interleaved float output is
    // refused too.
    EXPECT_EQ(f.mixer->setInputFormat(0, StreamFormat::int16Interleaved(44100, 2)), status::formatNotSupported);
    EXPECT_EQ(f.mixer->setInputFormat(0, StreamFormat::floatNonInterleaved(48000, 2)), status::formatNotSupported);
    EXPECT_EQ(f.mixer->setOutputFormat(StreamFormat::floatInterleaved(44100, 2)), status::formatNotSupported);
    // The element count must be at least one, and it is fixed once the unit is initialized.
    EXPECT_EQ(f.mixer->setElementCount(0), status::invalidPropertyValue);
    f.mixer->initialize();
    EXPECT_EQ(f.mixer->setElementCount(4), status::cannotDoInCurrentContext);
    // Valid element indices run from 0 to elementCount() − 1.
    EXPECT_EQ(f.mixer->setInputVolume(f.mixer->elementCount(), 1.0f), status::invalidElement);
    bool running = false;
    EXPECT_EQ(f.mixer->isRunning(&running), status::invalidProperty);  // not an output unit
    EXPECT_NE(f.pull(16) & render::outputIsSilence, 0u);               // nothing connected
    RenderActionFlags flags = 0;
    // 5000 frames exceed the 4096-frame slice that the earlier full-size render stayed within.
    EXPECT_EQ(f.mixer->render(&flags, TimeStamp{}, 0, 5000, &f.out), status::tooManyFramesToProcess);
}

}  // namespace
