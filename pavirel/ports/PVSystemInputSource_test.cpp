/*
 * Tests the system input source from the mixer's side. Most tests install a scripted input device
 * through setDeviceFactory, and its capture calls the source's input callback synchronously.
 * Producer and consumer therefore take turns on the test thread, which makes ring contents and
 * gains exact. TearDown clears the factory so later sources use the output-unit path. One test
 * runs capture on a second thread. The last test uses no factory and drives a real
 * PVOutputUnitInputDevice through the manual capture driver.
 */
#include "pavirel/ports/PVSystemInputSource.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "pavirel/ports/PVOutputUnitInputDevice.h"
#include "pavirel/ports/testing/AllocationGuard.h"
#include "pavirel/util/PVAudioBufferList.h"
#include "pavirel/util/PVHostTime.h"
#include "platform/audio/ManualCaptureDriver.h"
#include "platform/audio/ManualDriver.h"
#include "platform/audio/Session.h"
#include "platform/dispatch/VirtualClock.h"

namespace {

// A scripted capture: each capture(n) calls the source's input callback for n frames whose
// left samples count up from 1 (right: negated).
class SIScriptedInput : public PVAudioInputDevice {
public:
    uint32_t channels = 2;
    // Starting at 99 lets a test tell whether the constructor called setChannelMap.
    uint32_t left = 99, right = 99;
    audio::RenderProc proc = nullptr;
    void* ref = nullptr;
    // Counts across captures, so frame n of the whole run carries n on the left and -n on the
    // right.
    float next = 1;
    bool started = false;
    bool constant = false;  // every sample 1 (left) and -1 (right)
    uint32_t hardwareChannels() const override { return channels; }
    audio::Status setDeliveredFormat(const audio::StreamFormat&) override { return 0; }
    audio::Status setChannelMap(uint32_t l, uint32_t r) override {
        left = l;
        right = r;
        return 0;
    }
    audio::Status setInputCallback(audio::RenderProc p, void* r) override {
        proc = p;
        ref = r;
        return 0;
    }
    audio::Status renderInput(audio::RenderActionFlags*, const audio::TimeStamp&, uint32_t frames,
                              audio::BufferList* list) override {
        for (uint32_t k = 0; k < frames; ++k) {
            static_cast<float*>(list->buffers[0].data)[k] = next;
            static_cast<float*>(list->buffers[1].data)[k] = -next;
            // `next` still advances when constant is set, so turning it off resumes the count.
            if (constant) {
                static_cast<float*>(list->buffers[0].data)[k] = 1.0f;
                static_cast<float*>(list->buffers[1].data)[k] = -1.0f;
            }
            next += 1;
        }
        return 0;
    }
    audio::Status start() override {
        started = true;
        return 0;
    }
    void stop() override { started = false; }
    void capture(uint32_t frames) {
        audio::TimeStamp ts;
        ts.hostTime = PVCurrentTimeInHostTicks();
        ts.flags = audio::TimeStamp::hostTimeValid;
        audio::RenderActionFlags flags = 0;
        // The data list is passed as null on bus 1. The source's callback never uses either of
        // them.
        proc(ref, &flags, &ts, 1, frames, nullptr);
    }
};

struct SystemInputTest : ::testing::Test {
    dispatch::VirtualClock clock;
    std::shared_ptr<SIScriptedInput> device = std::make_shared<SIScriptedInput>();
    void SetUp() override {
        // Every source made during the test gets this same device, so the test reads its channel
        // map and start state.
        PVSystemInputSource::setDeviceFactory([this] { return device; });
    }
    // Clearing the factory here sends later sources to their own output unit.
    void TearDown() override { PVSystemInputSource::setDeviceFactory(nullptr); }
    // Each call makes a fresh port object, so the registry never hands one test a source made by
    // another.
    std::shared_ptr<PVPort> inputPort(uint32_t mask) {
        auto p = std::make_shared<PVPort>();
        p->setAudioComponentDescription({audio::component::typeOutput, mask, audio::component::manufacturerSystem});
        return p;
    }
};

TEST_F(SystemInputTest, ChannelMapTable) {
    struct Case {
        uint32_t mask, available, left, right;
    } cases[] = {
        {0b11, 2, 0, 1},   // stereo
        {0b10, 2, 1, 1},   // one bit feeds both sides
        {0b1000, 2, 1, 1}, // a channel the device lacks: its last one
        {0, 2, 0, 1},      // no bit: channels 0 and 1
        {0, 1, 0, 0},      // no bit on a mono input
        {0b10100, 8, 2, 4},
    };
    for (const auto& c : cases) {
        uint32_t l = 99, r = 99;
        PVSystemInputSource::channelMapForMask(c.mask, c.available, &l, &r);
        EXPECT_EQ(l, c.left) << c.mask;
        EXPECT_EQ(r, c.right) << c.mask;
    }
    // Mask 0 on the scripted 2-channel device maps channels 0 and 1, and the constructor starts
    // the device.
    auto source = PVSystemInputSource::sourceForPort(inputPort(0), 44100);
    EXPECT_EQ(device->left, 0u);
    EXPECT_EQ(device->right, 1u);
    EXPECT_TRUE(device->started);
}

TEST_F(SystemInputTest, OneSourcePerPortWhateverTheRate) {
    auto port = inputPort(0b11);
    auto a = PVSystemInputSource::sourceForPort(port, 44100);
    // The registry returns the existing source, and the 48000 passed here is ignored.
    auto b = PVSystemInputSource::sourceForPort(port, 48000);
    EXPECT_EQ(a, b);
    EXPECT_EQ(b->sampleRate(), 44100.0);
}

TEST_F(SystemInputTest, ReceiveTrimsTheBacklogToOneSlice) {
    auto s = PVSystemInputSource::sourceForPort(inputPort(0b11), 44100);
    const auto t = s->functionTable();
    t.setPriming(s.get(), false);
    // The ring now holds 600 frames whose left values are 1 to 600.
    device->capture(600);
    // 600 is more than 512 + 16, so 88 frames are dropped, leaving values 89 to 600.
    t.receive(s.get(), nullptr, 512);
    EXPECT_EQ(t.peek(s.get(), nullptr), 512u);  // 88 oldest dropped
    auto* list = PVAudioBufferListCreate(PVAudioStreamFormatStereoFloat(44100), 512);
    // silent_ starts true and priming is false, so this render fades in with a gain step of 1/512.
    // Right frame 511 holds -600 and is scaled by 511/512.
    t.render(s.get(), list, 512, nullptr);
    // The first slice ramps in from silence: the last frame is frame 600 at 511/512.
    EXPECT_NEAR(static_cast<float*>(list->buffers[1].data)[511], -600.0f * 511 / 512, 1e-3);
    device->capture(520);
    // The ring was empty after the render, and 520 does not exceed 528, so nothing is dropped.
    t.receive(s.get(), nullptr, 512);
    EXPECT_EQ(t.peek(s.get(), nullptr), 520u);  // within one slice + 16
    PVAudioBufferListRelease(list);
}

TEST_F(SystemInputTest, UnderrunGivesAWholeSliceOfSilence) {
    auto s = PVSystemInputSource::sourceForPort(inputPort(0b11), 44100);
    const auto t = s->functionTable();
    device->capture(300);
    auto* list = PVAudioBufferListCreate(PVAudioStreamFormatStereoFloat(44100), 512);
    // Setting a nonzero sample first shows that the underrun overwrites the whole list.
    static_cast<float*>(list->buffers[0].data)[0] = 5;
    t.render(s.get(), list, 512, nullptr);
    EXPECT_EQ(static_cast<float*>(list->buffers[0].data)[0], 0.0f);
    EXPECT_EQ(static_cast<float*>(list->buffers[0].data)[299], 0.0f);
    // The 300 frames the underrun read are gone from the ring, not put back.
    EXPECT_EQ(t.peek(s.get(), nullptr), 0u);
    PVAudioBufferListRelease(list);
}

TEST_F(SystemInputTest, PrimingRampsOutThenHoldsAndLeavingRampsIn) {
    auto s = PVSystemInputSource::sourceForPort(inputPort(0b11), 44100);
    const auto t = s->functionTable();
    auto* list = PVAudioBufferListCreate(PVAudioStreamFormatStereoFloat(44100), 512);
    auto left = [&](uint32_t k) { return static_cast<float*>(list->buffers[0].data)[k]; };
    device->constant = true;
    // Every left sample is 1, so the output shows the gain directly.
    device->capture(512);
    t.render(s.get(), list, 512, nullptr);  // silent at first: ramps in from 0
    EXPECT_FLOAT_EQ(left(0), 0.0f);
    t.setPriming(s.get(), true);
    device->capture(512);
    // Priming now differs from silent_, so the gain falls from 1 in steps of -1/512, and frame 511
    // ends at 1/512.
    t.render(s.get(), list, 512, nullptr);  // ramps out from 1
    EXPECT_NEAR(left(0), 1.0f, 1e-6);
    EXPECT_NEAR(left(511), 1.0f * (1.0f - 511.0f / 512), 1e-3);
    device->capture(512);
    // The guard counts only this thread's allocations. Capture runs the callback here too, so
    // render, receive and the producer path are all checked.
    allocation_guard::count = 0;
    allocation_guard::active = true;
    t.render(s.get(), list, 512, nullptr);  // silent without reading the ring
    t.receive(s.get(), nullptr, 512);
    device->capture(256);
    allocation_guard::active = false;
    EXPECT_EQ(allocation_guard::count, 0);
    EXPECT_EQ(left(10), 0.0f);
    // The held render and receive read nothing, so the 512 frames plus 256 new ones remain.
    EXPECT_EQ(t.peek(s.get(), nullptr), 768u);
    PVAudioBufferListRelease(list);
}

TEST_F(SystemInputTest, AFullRingDropsTheNewSliceAndTheConsumerFlushes) {
    auto s = PVSystemInputSource::sourceForPort(inputPort(0b11), 44100);
    const auto t = s->functionTable();
    uint32_t captured = 0;
    // This makes 79 captures of 512 frames each. Once the ring is full, each later slice is
    // dropped and the flush request is raised again.
    while (captured < 40000) {  // far more than the ring holds
        device->capture(512);
        captured += 512;
    }
    const uint32_t held = t.peek(s.get(), nullptr);  // the consumer carries out the flush
    EXPECT_EQ(held, 0u);
    // After the flush, a new slice fits again.
    device->capture(512);
    EXPECT_EQ(t.peek(s.get(), nullptr), 512u);
}

}  // namespace

namespace {

// The test checks nothing after the run. It passes once 2000 receive, peek and render cycles
// finish while capture runs continuously on the second thread.
TEST_F(SystemInputTest, CaptureThreadAndRenderThreadShareOnlyTheRing) {
    auto s = PVSystemInputSource::sourceForPort(inputPort(0b11), 44100);
    const auto t = s->functionTable();
    std::atomic<bool> stop{false};
    std::thread input([&] {
        while (!stop.load()) device->capture(256);
    });
    auto* list = PVAudioBufferListCreate(PVAudioStreamFormatStereoFloat(44100), 512);
    for (int i = 0; i < 2000; ++i) {
        t.receive(s.get(), nullptr, 512);
        t.peek(s.get(), nullptr);
        t.render(s.get(), list, 512, nullptr);
    }
    stop.store(true);
    input.join();
    PVAudioBufferListRelease(list);
}

// Without a device factory the source captures through an output unit of its own; here
// the unit's capture is scripted through the manual driver: a 4-channel device whose
// channels 2 and 3 the port asks for.
TEST(SystemInputDeviceTest, SourceHearsTheDeviceThroughItsOutputUnit) {
    dispatch::VirtualClock clock;
    audio::ManualDriver::install();
    // Four channels, with the port's mask 0b1100 selecting channels 2 and 3.
    audio::ManualCaptureDriver::setDeviceChannelCount(4);
    auto port = std::make_shared<PVPort>();
    port->setAudioComponentDescription(
        {audio::component::typeOutput, 0b1100, audio::component::manufacturerSystem});
    auto source = PVSystemInputSource::sourceForPort(port, 44100);
    auto device = std::dynamic_pointer_cast<PVOutputUnitInputDevice>(source->device());
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->hardwareChannels(), 4u);
    EXPECT_EQ(device->unit()->channelMap(), (std::vector<int32_t>{2, 3}));
    ASSERT_TRUE(device->unit()->running());
    auto* capture = audio::ManualCaptureDriver::of(*device->unit());
    ASSERT_NE(capture, nullptr);
    // Channel c of frame f is c + f / 10000.
    auto slice = [&](uint32_t first, uint32_t frames) {
        // Frames are interleaved, four samples per frame.
        std::vector<float> s(size_t(frames) * 4);
        for (uint32_t f = 0; f < frames; ++f)
            for (uint32_t c = 0; c < 4; ++c) s[size_t(f) * 4 + c] = float(c) + float(first + f) / 10000;
        return s;
    };
    const auto t = source->functionTable();
    audio::BufferList* list = PVAudioBufferListCreate(PVAudioStreamFormatStereoFloat(44100), 512);
    // The manual driver's capture drives the output unit, which calls the source's input callback,
    // so the 512 frames are already in the ring when this returns.
    ASSERT_EQ(capture->capture(slice(0, 512)), audio::status::ok);
    EXPECT_EQ(t.peek(source.get(), nullptr), 512u);
    t.render(source.get(), list, 512, nullptr);  // fades in from silence
    ASSERT_EQ(capture->capture(slice(512, 512)), audio::status::ok);
    // The first render has already faded in, so no ramp applies here. Frame 10 of this slice is
    // frame 522, so the left side reads channel 2 as 2 + 522/10000 = 2.0522 and the right side
    // reads 3.0522.
    t.render(source.get(), list, 512, nullptr);
    EXPECT_FLOAT_EQ(static_cast<float*>(list->buffers[0].data)[10], 2.0522f);
    EXPECT_FLOAT_EQ(static_cast<float*>(list->buffers[1].data)[10], 3.0522f);
    // An interruption stops capture; its end with "should resume" starts it again.
    audio::Session::shared().postInterruption(audio::Session::InterruptionType::Began);
    EXPECT_FALSE(device->unit()->running());
    audio::Session::shared().postInterruption(audio::Session::InterruptionType::Ended,
                                              audio::Session::interruptionOptionShouldResume);
    // The restart is checked only after the virtual clock has run its pending work.
    clock.runUntilIdle();
    EXPECT_TRUE(device->unit()->running());
    PVAudioBufferListRelease(list);
    // The source is released before the driver settings are restored, so its destructor stops a
    // unit that still runs on the manual driver.
    source.reset();
    audio::ManualCaptureDriver::setDeviceChannelCount(2);
    audio::setOutputDriverFactory({});
}

}  // namespace
