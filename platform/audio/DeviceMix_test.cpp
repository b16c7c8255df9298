// Several output units on one device: the mix adds them exactly, converts a unit at
// another rate, and lets a unit leave only once no device cycle is inside it.
#include "platform/audio/DeviceMix.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "platform/audio/Component.h"
#include "platform/audio/ManualDriver.h"
#include "platform/audio/OutputUnit.h"
#include "platform/audio/testing/HeldRender.h"

namespace {

using namespace audio;

// A unit whose render callback writes a constant into every sample and counts frames.
struct MixSource {
    float value = 0;
    std::atomic<uint64_t> frames{0};
    std::shared_ptr<OutputUnit> unit;

    static Status render(void* ref, RenderActionFlags*, const TimeStamp*, uint32_t, uint32_t n,
                         BufferList* data) {
        auto* s = static_cast<MixSource*>(ref);
        s->frames.fetch_add(n);
        auto* out = static_cast<float*>(data->buffers[0].data);
        for (uint32_t i = 0; i < 2 * n; ++i) out[i] = s->value;
        return status::ok;
    }

    // Started on the manual driver, which sizes the unit's buffers; the mix then runs its
    // cycles instead of the driver.
    explicit MixSource(float v, double rate = 44100) : value(v) {
        ComponentDescription d{component::typeOutput, component::subtypeRemoteIO,
                               component::manufacturerSystem};
        std::shared_ptr<Unit> u;
        EXPECT_EQ(Component::find(d)->newInstance(&u), status::ok);
        unit = std::dynamic_pointer_cast<OutputUnit>(u);
        unit->setStreamFormat(Scope::Input, 0, StreamFormat::floatInterleaved(rate, 2));
        unit->setRenderCallback(Scope::Input, 0, {&MixSource::render, this});
        unit->initialize();
        EXPECT_EQ(unit->start(), status::ok);
    }
    ~MixSource() { unit->stop(); }
};

class DeviceMixTest : public ::testing::Test {
  protected:
    void SetUp() override { ManualDriver::install(); }
    void TearDown() override { setOutputDriverFactory({}); }
};

TEST_F(DeviceMixTest, AddsEveryAttachedUnitSampleBySample) {
    MixSource a(0.25f), b(0.5f);
    DeviceMix mix(44100, 2, 512);
    std::vector<float> out(2 * 1000, -1.0f);
    mix.render(out.data(), 1000);  // nothing attached: silence
    for (float v : out) ASSERT_EQ(v, 0.0f);

    ASSERT_EQ(mix.attach(*a.unit, 44100), status::ok);
    ASSERT_EQ(mix.attach(*b.unit, 44100), status::ok);
    EXPECT_EQ(mix.attach(*a.unit, 44100), status::invalidParameter);
    EXPECT_EQ(mix.unitCount(), 2u);
    mix.render(out.data(), 1000);  // larger than one device piece: two pieces
    for (float v : out) ASSERT_EQ(v, 0.75f);
    EXPECT_EQ(a.frames.load(), 1000u);
    EXPECT_EQ(b.frames.load(), 1000u);

    mix.detach(*a.unit);
    mix.detach(*a.unit);  // not attached any more: nothing happens
    mix.render(out.data(), 256);
    for (size_t i = 0; i < 2 * 256; ++i) ASSERT_EQ(out[i], 0.5f);
    EXPECT_EQ(a.frames.load(), 1000u);
}

TEST_F(DeviceMixTest, ConvertsAUnitAtAnotherRate) {
    MixSource fast(0.5f, 48000), plain(0.25f);
    DeviceMix mix(44100, 2, 1024);
    ASSERT_EQ(mix.attach(*fast.unit, 48000), status::ok);
    ASSERT_EQ(mix.attach(*plain.unit, 44100), status::ok);
    std::vector<float> out(2 * 1024);
    for (int cycle = 0; cycle < 43; ++cycle) mix.render(out.data(), 1024);  // about one second
    // The 48 kHz unit was asked for 48/44.1 as many frames (plus the filter's look-ahead
    // and one internal step of read-ahead at most).
    const double expected = 43 * 1024 * 48000.0 / 44100.0;
    EXPECT_GE(double(fast.frames.load()), expected);
    EXPECT_LE(double(fast.frames.load()), expected + Converter::kHalfTaps + Converter::kChunk);
    EXPECT_EQ(plain.frames.load(), 43u * 1024u);
    for (size_t i = 0; i < out.size(); ++i)
        ASSERT_NEAR(out[i], 0.75f, 1e-3) << i;  // a constant stays constant
}

// A unit leaving while the device is inside it: detach() returns only after that cycle.
TEST_F(DeviceMixTest, DetachWaitsForTheCycleInFlight) {
    MixSource a(0.0f);
    audio::testing::HeldRender held;
    a.unit->setRenderCallback(Scope::Input, 0, {&audio::testing::HeldRender::proc, &held});
    DeviceMix mix(44100, 2, 256);
    ASSERT_EQ(mix.attach(*a.unit, 44100), status::ok);
    std::thread device([&] {
        std::vector<float> out(2 * 256);
        mix.render(out.data(), 256);
    });
    EXPECT_TRUE(held.actionWaitsForTheCall([&] { mix.detach(*a.unit); }));
    device.join();
    EXPECT_EQ(mix.unitCount(), 0u);
}

}  // namespace
