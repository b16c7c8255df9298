/*
 * Exercises UnitInput through a RemoteIO output unit run by manual drivers. The test pushes
 * interleaved slices into the capture driver and pulls output from the output driver by hand, so
 * callbacks run on the test thread. A recorder renders element 1 from the input callback and keeps
 * what it delivers. Slice values encode channel and frame, so each sample shows where it came
 * from. Other tests cover full duplex through the unit's own render cycle, the shared session's
 * rate and latencies, and SDL's disk driver reading a prepared file on a real capture thread.
 */
#include "platform/audio/UnitInput.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/audio/Component.h"
#include "platform/audio/ManualCaptureDriver.h"
#include "platform/audio/ManualDriver.h"
#include "platform/audio/OutputUnit.h"
#include "platform/audio/Session.h"
#include "platform/dispatch/Clock.h"

namespace audio {
namespace {

// Looks up the system RemoteIO output component and makes an instance. The result is null if the
// new unit is not an OutputUnit.
std::shared_ptr<OutputUnit> unitInputRemoteIO() {
    ComponentDescription d{component::typeOutput, component::subtypeRemoteIO, component::manufacturerSystem};
    std::shared_ptr<Unit> unit;
    Component::find(d)->newInstance(&unit);
    return std::dynamic_pointer_cast<OutputUnit>(unit);
}

// Records what element 1 delivers after each captured slice (non-interleaved stereo).
struct UnitInputRecorder {
    // Must be set before capture starts, since the callback renders through it.
    OutputUnit* unit = nullptr;
    std::vector<float> left, right;
    std::vector<uint32_t> slices;
    // Builds a two-buffer list sized to this slice and renders bus 1 into it, then appends the
    // result. Only the second buffer's values can tell the map cases apart from silence, because
    // channel 0 at frame 0 is 0.
    static Status callback(void* ref, RenderActionFlags*, const TimeStamp* ts, uint32_t bus, uint32_t frames,
                           BufferList*) {
        auto* r = static_cast<UnitInputRecorder*>(ref);
        std::vector<float> l(frames), rt(frames);  // test thread: the manual driver's caller
        BufferList list;
        list.count = 2;
        // frames * 4 is the byte size of frames floats.
        list.buffers[0] = {1, frames * 4, l.data()};
        list.buffers[1] = {1, frames * 4, rt.data()};
        RenderActionFlags flags = 0;
        // A call for another bus, or a failed render, records nothing but still reports ok to the
        // unit.
        if (bus != 1 || r->unit->render(&flags, *ts, 1, frames, &list) != status::ok) return status::ok;
        r->left.insert(r->left.end(), l.begin(), l.end());
        r->right.insert(r->right.end(), rt.begin(), rt.end());
        r->slices.push_back(frames);
        return status::ok;
    }
};

class UnitInputTest : public ::testing::Test {
  protected:
    // Each test starts with the manual output driver installed.
    void SetUp() override { ManualDriver::install(); }
    // Puts back the defaults changed by makeInputUnit and the SDL test, so a later test sees a
    // two-channel device and no output driver factory.
    void TearDown() override {
        if (unit) unit->stop();
        ManualCaptureDriver::setDeviceChannelCount(2);
        setOutputDriverFactory({});
    }

    // An input-only unit delivering non-interleaved stereo from a device of `channels`.
    void makeInputUnit(uint32_t channels) {
        // Must come before the unit is made and enabled, since enabling input takes the device's
        // channel count.
        ManualCaptureDriver::setDeviceChannelCount(channels);
        unit = unitInputRemoteIO();
        ASSERT_EQ(unit->setStreamFormat(Scope::Output, 1, StreamFormat::floatNonInterleaved(44100, 2)),
                  status::ok);
        ASSERT_EQ(unit->setEnableIO(Scope::Input, 1, true), status::ok);
        // With output off, starting the unit opens no output device (checked in the first test).
        ASSERT_EQ(unit->setEnableIO(Scope::Output, 0, false), status::ok);
        recorder.unit = unit.get();
        // Set before initialize(), so the first captured slice already reaches the recorder.
        unit->setInputCallback({&UnitInputRecorder::callback, &recorder});
        unit->initialize();
    }

    // Interleaved hardware frames: channel c of frame f is c + f / 1000.
    static std::vector<float> slice(uint32_t frames, uint32_t channels) {
        std::vector<float> s(size_t(frames) * channels);
        for (uint32_t f = 0; f < frames; ++f)
            for (uint32_t c = 0; c < channels; ++c) s[size_t(f) * channels + c] = float(c) + float(f) / 1000;
        return s;
    }

    std::shared_ptr<OutputUnit> unit;
    UnitInputRecorder recorder;
};

// The hardware format on element 1's input scope follows the device (4 channels), not the
// delivered stereo.
TEST_F(UnitInputTest, EnablingInputTakesTheDevicesChannels) {
    makeInputUnit(4);
    StreamFormat hardware;
    unit->streamFormat(Scope::Input, 1, &hardware);
    EXPECT_EQ(hardware.channelsPerFrame, 4u);
    EXPECT_TRUE(unit->inputEnabled());
    EXPECT_FALSE(unit->outputEnabled());
    // Input can only be enabled on element 1.
    EXPECT_EQ(unit->setEnableIO(Scope::Input, 0, true), status::invalidElement);
    ASSERT_EQ(unit->start(), status::ok);
    EXPECT_EQ(ManualDriver::of(*unit), nullptr);  // no output device
    ASSERT_NE(ManualCaptureDriver::of(*unit), nullptr);
    EXPECT_EQ(ManualCaptureDriver::of(*unit)->channels(), 4u);
    // Enabling or disabling I/O is refused while the unit runs.
    EXPECT_EQ(unit->setEnableIO(Scope::Input, 1, false), status::cannotDoInCurrentContext);
}

// Each case reads a 4-channel device, where channel c's value at frame 0 is c. An empty map passes
// channels 0 and 1 through. An entry of -1, or 7 (past the 4 hardware channels), gives silence.
TEST_F(UnitInputTest, ChannelMapPicksHardwareChannels) {
    struct Case {
        std::vector<int32_t> map;
        float left, right;  // channel delivered at frame 0 (-1: silence)
    };
    const Case cases[] = {
        {{}, 0, 1}, {{2, 0}, 2, 0}, {{3, 3}, 3, 3}, {{-1, 1}, -1, 1}, {{7, 0}, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.map));
        // Cleared per case because the recorder accumulates across slices.
        recorder = {};
        makeInputUnit(4);
        ASSERT_EQ(unit->setChannelMap(c.map), status::ok);
        EXPECT_EQ(unit->channelMap(), c.map);
        ASSERT_EQ(unit->start(), status::ok);
        auto* capture = ManualCaptureDriver::of(*unit);
        ASSERT_EQ(capture->capture(slice(256, 4)), status::ok);
        ASSERT_EQ(capture->capture(slice(128, 4)), status::ok);
        // Each captured slice fires the input callback once, with that slice's frame count.
        EXPECT_EQ(recorder.slices, (std::vector<uint32_t>{256, 128}));
        ASSERT_EQ(recorder.left.size(), 384u);
        EXPECT_FLOAT_EQ(recorder.left[0], c.left < 0 ? 0.0f : c.left);
        EXPECT_FLOAT_EQ(recorder.right[0], c.right < 0 ? 0.0f : c.right);
        // Frame 100 adds 100 / 1000, so {2, 0} gives 0.1 on the right.
        EXPECT_FLOAT_EQ(recorder.right[100], c.right < 0 ? 0.0f : c.right + 0.1f);
        // The second slice restarts its frame count, so its frame 5 adds 0.005, not 0.261.
        EXPECT_FLOAT_EQ(recorder.right[256 + 5], c.right < 0 ? 0.0f : c.right + 0.005f);
        unit->stop();
    }
    // The test expects a nine-entry map to be rejected.
    EXPECT_EQ(unit->setChannelMap(std::vector<int32_t>(9, 0)), status::invalidPropertyValue);
}

// Full duplex: the unit's own render cycle takes element 1 as its input.
Status unitInputPassThrough(void* ref, RenderActionFlags* flags, const TimeStamp* ts, uint32_t,
                            uint32_t frames, BufferList* data) {
    // Used as the input-scope callback of element 0, so the output render pulls element 1 (the
    // device input) straight through.
    return static_cast<OutputUnit*>(ref)->render(flags, *ts, 1, frames, data);
}

TEST_F(UnitInputTest, RenderCycleTakesWhatWasCapturedSilenceFirst) {
    unit = unitInputRemoteIO();
    unit->setEnableIO(Scope::Input, 1, true);
    unit->setRenderCallback(Scope::Input, 0, {&unitInputPassThrough, unit.get()});
    unit->initialize();
    ASSERT_EQ(unit->start(), status::ok);
    ManualCaptureDriver::of(*unit)->capture(slice(300, 2));
    // Only 300 frames are waiting for a 512-frame cycle, so the first 212 frames are silence and
    // frame 212 holds captured frame 0.
    auto out = ManualDriver::of(*unit)->pull(512);  // 212 silent frames, then the 300
    EXPECT_EQ(out[2 * 211], 0.0f);
    // Captured frame 0 is channel 0 = 0.0 and channel 1 = 1.0. Captured frame 299 lands at frame
    // 511 with right = 1 + 299 / 1000 = 1.299.
    EXPECT_FLOAT_EQ(out[2 * 212], 0.0f);
    EXPECT_FLOAT_EQ(out[2 * 212 + 1], 1.0f);
    EXPECT_FLOAT_EQ(out[2 * 511 + 1], 1.299f);
    out = ManualDriver::of(*unit)->pull(256);
    // The ring holds nothing newer than what the first pull consumed.
    EXPECT_EQ(out[2 * 255 + 1], 0.0f);  // nothing new: silence
    // A host feeding element 1 takes precedence over the device.
    unit->stop();
    // Static so the pointer handed as refCon outlives this scope. The lambda captures nothing, so
    // it converts to the callback's function pointer.
    static float hostValue = 0.75f;
    unit->setRenderCallback(
        Scope::Input, 1,
        {[](void* ref, RenderActionFlags*, const TimeStamp*, uint32_t, uint32_t frames, BufferList* data) {
             for (uint32_t i = 0; i < 2 * frames; ++i)
                 static_cast<float*>(data->buffers[0].data)[i] = *static_cast<float*>(ref);
             return status::ok;
         },
         &hostValue});
    ASSERT_EQ(unit->start(), status::ok);
    ManualCaptureDriver::of(*unit)->capture(slice(256, 2));
    // Although 256 device frames were captured, the output carries the host's 0.75.
    EXPECT_FLOAT_EQ(ManualDriver::of(*unit)->pull(256)[7], 0.75f);
}

TEST_F(UnitInputTest, SessionRateAndLatencies) {
    Session& s = Session::shared();
    int changes = 0;
    const auto token = s.addRouteChangeObserver([&](const fnd::Dictionary& info) {
        EXPECT_EQ(info[Session::routeChangeReasonKey].integerValue(),
                  int64_t(Session::RouteChangeReason::RouteConfigurationChange));
        ++changes;
    });
    // Expects the session's default rate of 44100.
    EXPECT_EQ(s.sampleRate(), 44100.0);
    // A preferred rate of 1000 is refused.
    EXPECT_FALSE(s.setPreferredSampleRate(1000));
    EXPECT_TRUE(s.setPreferredSampleRate(48000));
    // Setting the same rate again succeeds without a second route change, so changes stays 1.
    EXPECT_TRUE(s.setPreferredSampleRate(48000));
    EXPECT_EQ(s.sampleRate(), 48000.0);
    EXPECT_EQ(changes, 1);
    s.setPreferredIOBufferDuration(0.01);
    // A 0.01 s preferred buffer duration is reported as both input and output latency.
    EXPECT_DOUBLE_EQ(s.inputLatency(), 0.01);
    EXPECT_DOUBLE_EQ(s.outputLatency(), 0.01);
    // The observer is removed before reset(), and reset() brings the rate back to 44100 for later
    // tests.
    s.removeObserver(token);
    s.reset();
    EXPECT_EQ(s.sampleRate(), 44100.0);
}

// SDL's disk driver reads the device's input from a prepared file.
TEST(UnitInputSdlTest, DiskDriverReadsAPreparedFile) {
    // The process id in the directory name keeps concurrent test runs from sharing the file.
    const auto dir = std::filesystem::temp_directory_path() / ("lk-capture-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto in = dir / "in.raw";
    // 4096 interleaved stereo frames: left rises as f / 4096, right is its negative, so every
    // frame's values are distinct.
    std::vector<float> prepared(2 * 4096);
    for (size_t f = 0; f < 4096; ++f) {
        prepared[2 * f] = float(f) / 4096;
        prepared[2 * f + 1] = -float(f) / 4096;
    }
    std::ofstream(in, std::ios::binary)
        .write(reinterpret_cast<const char*>(prepared.data()),
               std::streamsize(prepared.size() * sizeof(float)));
    // Selects SDL's disk driver, reads capture from the prepared file, and sets no delay between
    // slices.
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE_IN", in.c_str(), 1);
    setenv("SDL_DISKAUDIODELAY", "0", 1);
    setOutputDriverFactory({});

    auto unit = unitInputRemoteIO();
    unit->setStreamFormat(Scope::Output, 1, StreamFormat::floatNonInterleaved(44100, 2));
    unit->setEnableIO(Scope::Input, 1, true);
    unit->setEnableIO(Scope::Output, 0, false);
    UnitInputRecorder recorder;
    recorder.unit = unit.get();
    std::atomic<size_t> frames{0};
    struct Counting {
        UnitInputRecorder* recorder;
        std::atomic<size_t>* frames;
    } counting{&recorder, &frames};
    // Capture here runs on a driver thread. The wrapper records each slice, then publishes the
    // recorded count through an atomic, so the waiting loop never touches the vectors.
    unit->setInputCallback({[](void* ref, RenderActionFlags* flags, const TimeStamp* ts, uint32_t bus,
                               uint32_t n, BufferList* data) {
                                auto* c = static_cast<Counting*>(ref);
                                UnitInputRecorder::callback(c->recorder, flags, ts, bus, n, data);
                                c->frames->store(c->recorder->left.size());
                                return status::ok;
                            },
                            &counting});
    unit->initialize();
    ASSERT_EQ(unit->start(), status::ok);
    // Gives up after 10 seconds of real time; the size check below then fails.
    const double deadline = dispatch::Clock::realNow() + 10;
    while (frames.load() < 4096 && dispatch::Clock::realNow() < deadline) std::this_thread::yield();
    // The recorder's vectors are read only after stop() returns, when no capture is still inside.
    unit->stop();
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    unsetenv("SDL_DISKAUDIOFILE_IN");
    unsetenv("SDL_DISKAUDIOFILEIN");
    std::filesystem::remove_all(dir);
    ASSERT_GE(recorder.left.size(), 4096u);
    // Checks every 97th frame against the file: left and right must come back in order and
    // unchanged.
    for (size_t f = 0; f < 4096; f += 97) {
        ASSERT_FLOAT_EQ(recorder.left[f], prepared[2 * f]) << f;
        ASSERT_FLOAT_EQ(recorder.right[f], prepared[2 * f + 1]) << f;
    }
}

}  // namespace
}  // namespace audio
