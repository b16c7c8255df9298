/*
 * Tests for PVAudioFilterPort in both modes, run against a manual audio driver, a virtual clock
 * and an in-process inter-app host. The fixture writes a per-test Info.plist that declares the
 * component, so create() passes its declaration check. Helpers build either a process-block port
 * whose block halves the audio, or an audio-unit port around a stereo output unit whose own
 * callback pulls element 1 and halves it. Each test connects the host, joins a test graph node,
 * pulls cycles by hand and checks samples, render flags, block calls, monitoring and host
 * identification. Teardown disconnects the host before it releases the port.
 */
#include "pavirel/ports/PVAudioFilterPort.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "pavirel/ports/testing/AllocationGuard.h"
#include "pavirel/ports/testing/BackgroundRenderer.h"
#include "pavirel/ports/testing/StereoOutputUnit.h"
#include "pavirel/util/PVAudioBufferList.h"
#include "platform/audio/InterAppHost.h"
#include "platform/audio/ManualDriver.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/NotificationCenter.h"

// Befriended by the port, so tests can hold its lock from another thread and read the
// render-shared gain and mute flag directly.
struct PVAudioFilterPortTestAccess {
    static std::shared_mutex& lock(PVAudioFilterPort& port) { return port.lock_; }
    static float gain(PVAudioFilterPort& port) { return port.audioUnitGain_.load(); }
    static bool muted(PVAudioFilterPort& port) { return port.muted_.load(); }
};

namespace {

using audio::fourCC;
using Access = PVAudioFilterPortTestAccess;

// Must match the dictionary entry in the fixture's Info.plist (type aurx, subtype lkfx,
// manufacturer vdlk), or create() ends the process.
audio::ComponentDescription filterDescription() {
    return {fourCC("aurx"), fourCC("lkfx"), fourCC("vdlk")};
}

// Graph node double that returns whatever lists a test fills in. The list without intermediate
// ports is the plain downstream list, so intermediates are never filtered out here.
class FilterPortTestNode : public PVGraphNodeView {
  public:
    std::vector<std::shared_ptr<PVPort>> sources, destinations, upstream, downstream;
    std::vector<std::shared_ptr<PVPort>> destinationPorts() const override { return destinations; }
    std::vector<std::shared_ptr<PVPort>> downstreamPorts() const override { return downstream; }
    std::vector<std::shared_ptr<PVPort>> downstreamPortsWithoutIntermediatePorts() const override {
        return downstream;
    }
    std::vector<std::shared_ptr<PVPort>> sourcePorts() const override { return sources; }
    std::vector<std::shared_ptr<PVPort>> upstreamPorts() const override { return upstream; }
};

// A stereo float list of `frames` frames that owns its memory.
struct FilterPortTestList {
    // Allocates the list for `frames` frames in `f`, stereo float at 44.1 kHz by default; the
    // destructor releases it.
    explicit FilterPortTestList(uint32_t frames,
                                const audio::StreamFormat& f = PVAudioStreamFormatStereoFloat(44100))
        : list(PVAudioBufferListCreate(f, frames)) {}
    ~FilterPortTestList() { PVAudioBufferListRelease(list); }
    // Reads sample `i` of buffer `buffer` of the list, with no bounds check.
    float at(uint32_t buffer, uint32_t i) const {
        return static_cast<const float*>(list->buffers[buffer].data)[i];
    }
    // Writes `v` to every float of every buffer; byteSize / 4 is the float count.
    void fill(float v) {
        for (uint32_t b = 0; b < list->count; ++b) {
            auto* d = static_cast<float*>(list->buffers[b].data);
            for (uint32_t i = 0; i < list->buffers[b].byteSize / 4; ++i) d[i] = v;
        }
    }
    audio::BufferList* list;
};

class FilterPortTest : public ::testing::Test {
  protected:
    // The manual driver makes units render only when a test pulls them. The directory name carries
    // the pid and the test name, so concurrent runs never share a plist. The first AudioComponents
    // entry is deliberately a string; ReadsItsComponentAndLatency expects it to be skipped.
    void SetUp() override {
        audio::ManualDriver::install();
        dir_ = std::filesystem::temp_directory_path() /
               ("filter-port-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        std::ofstream(dir_ / "Info.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist "
               "version=\"1.0\"><dict><key>AudioComponents</key>"
               "<array><string>not a dictionary</string><dict><key>manufacturer</key><string>vdlk</string>"
               "<key>name</key><string>Larkspan: Effect</string><key>subtype</key><string>lkfx</string>"
               "<key>type</key><string>aurx</string><key>version</key><integer>3</integer></dict></array>"
               "</dict></plist>\n";
        // Points the main bundle at this directory so the port reads the plist written above.
        fnd::Bundle::setMainResourcePath(dir_);
    }
    // The host disconnects before the port goes, so the port sees the connection end first. Driver
    // factory and resource path are reset so the next test starts clean.
    void TearDown() override {
        hub.disconnect();
        port.reset();
        if (appUnit) appUnit->stop();
        audio::setOutputDriverFactory({});
        fnd::Bundle::setMainResourcePath("");
        std::filesystem::remove_all(dir_);
    }

    // Process-block mode: the block halves the audio and records each call's frame count.
    void makeBlockPort(uint32_t blockSize) {
        // clear() keeps this capacity, so one reserve covers every case and cycle in a test.
        blockCalls.reserve(4096);  // the block's record must not allocate on the render thread
        port = PVAudioFilterPort::create(
            "Effect", "Effect", filterDescription(),
            [this](audio::BufferList* list, uint32_t frames, const audio::TimeStamp*) {
                blockCalls.push_back(frames);
                for (uint32_t b = 0; b < list->count; ++b)
                    for (uint32_t i = 0; i < list->buffers[b].byteSize / 4; ++i)
                        static_cast<float*>(list->buffers[b].data)[i] *= 0.5f;
            },
            blockSize);
    }

    // The host feeds element 1 with a constant and connects over inter-app audio.
    void connectHost(const std::shared_ptr<audio::OutputUnit>& unit, float input) {
        // hostInput is atomic because the host's input callback reads it on the render thread.
        hostInput = input;
        hub.setInput([this](uint32_t, audio::BufferList* data) {
            for (uint32_t b = 0; b < data->count; ++b) {
                auto* d = static_cast<float*>(data->buffers[b].data);
                for (uint32_t i = 0; i < data->buffers[b].byteSize / 4; ++i) d[i] = hostInput;
            }
        });
        // Success is 0. runUntilIdle runs the main-thread work the connection queued on the
        // virtual clock before interAppAudioConnected is checked.
        ASSERT_EQ(hub.connect(unit, filterDescription(), "host://"), 0);
        clock.runUntilIdle();
        ASSERT_TRUE(port->interAppAudioConnected());
    }

    // Audio-unit mode: the app's unit pulls its input (element 1, `inFormat`) and plays it
    // at half level.
    void makeUnitPort(const audio::StreamFormat& inFormat) {
        // Element 1's formats can be changed only while the unit is uninitialized, so it is
        // uninitialized, both scopes of element 1 are set, and it is initialized again. appInput's
        // 4096 frames exceed the largest cycle pulled here, which is 1024.
        appUnit = pvtest::makeStereoOutputUnit(appEffect, this);
        appUnit->uninitialize();
        appUnit->setStreamFormat(audio::Scope::Output, 1, inFormat);
        appUnit->setStreamFormat(audio::Scope::Input, 1, inFormat);
        appUnit->initialize();
        appInput = std::make_unique<FilterPortTestList>(4096, inFormat);
        port = PVAudioFilterPort::create("Effect", "Effect", filterDescription(), appUnit);
    }
    // Renders element 1 into appInput's memory with byte sizes trimmed to this cycle, then writes
    // half the first input channel into every output buffer. bpf is bytes per frame: a single
    // interleaved buffer holds 4096 frames, so mono float gives 16384 / 4096 = 4; with several
    // buffers each one holds one float per frame.
    static audio::Status appEffect(void* ref, audio::RenderActionFlags* flags, const audio::TimeStamp* ts,
                                   uint32_t, uint32_t frames, audio::BufferList* data) {
        auto* t = static_cast<FilterPortTest*>(ref);
        audio::BufferList in = *t->appInput->list;
        const uint32_t bpf = in.count == 1 ? in.buffers[0].byteSize / 4096 : 4;
        for (uint32_t b = 0; b < in.count; ++b) in.buffers[b].byteSize = frames * bpf;
        // A copy, so the nested render cannot change the flags of the caller's cycle.
        audio::RenderActionFlags f = *flags;
        t->appUnit->render(&f, *ts, 1, frames, &in);
        const float* src = static_cast<const float*>(in.buffers[0].data);
        // src[i * inChannels] picks channel 0 of frame i; for mono, inChannels is 1.
        const uint32_t inChannels = bpf / 4;
        for (uint32_t b = 0; b < data->count; ++b)
            for (uint32_t i = 0; i < frames; ++i)
                static_cast<float*>(data->buffers[b].data)[i] = 0.5f * src[i * inChannels];
        return 0;
    }

    // With a destination, one plain port is both destination and downstream, so the port has
    // someone to take its audio and stays unmuted; without one it mutes.
    std::shared_ptr<FilterPortTestNode> joinGraph(bool withDestination = true) {
        auto node = std::make_shared<FilterPortTestNode>();
        if (withDestination) {
            node->destinations.push_back(std::make_shared<PVPort>());
            node->downstream = node->destinations;
        }
        port->setGraphNode(node);
        clock.runUntilIdle();
        return node;
    }

    // Runs one cycle and returns interleaved samples: index 2*i is the left channel of frame i,
    // and 2*i+1 is the right.
    std::vector<float> pull(const std::shared_ptr<audio::OutputUnit>& unit, uint32_t frames) {
        return audio::ManualDriver::of(*unit)->pull(frames);
    }

    dispatch::VirtualClock clock;
    std::filesystem::path dir_;
    audio::InterAppHost hub;
    std::atomic<float> hostInput{0};
    std::vector<uint32_t> blockCalls;
    std::shared_ptr<audio::OutputUnit> appUnit;
    std::unique_ptr<FilterPortTestList> appInput;
    // Declared last, so at destruction the port goes before the unit, the input list and
    // blockCalls, which its block captures through `this`.
    std::shared_ptr<PVAudioFilterPort> port;
};

TEST_F(FilterPortTest, ReadsItsComponentAndLatency) {
    makeBlockPort(0);
    EXPECT_EQ(port->audioComponentName(), "Larkspan: Effect");  // the non-dictionary entry is skipped
    EXPECT_EQ(port->audioComponentVersion(), 3u);
    EXPECT_EQ(port->type(), PVPortTypeAudioFilter);
    EXPECT_EQ(port->attributes(), 1);
    port->setLatency(441);
    // 441 frames at 44100 Hz is 10 ms, which is 10,000,000 ns.
    EXPECT_EQ(port->latencyInNanoseconds(), 10'000'000u);
    ASSERT_NE(port->audioUnit(), nullptr);
    // The own unit pulls the host's audio from element 1, so its input must be enabled.
    EXPECT_TRUE(port->audioUnit()->inputEnabled());
}

TEST_F(FilterPortTest, ProgrammingErrorsEndTheProcess) {
    // Each EXPECT_DEATH runs create() in a child process. The cases are an empty block, type aurg,
    // subtype "none" (absent from the plist), and a unit given to a process-block port.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        PVAudioFilterPort::create("A", "A", filterDescription(), PVAudioFilterPort::ProcessBlock{}, 0),
        "You must provide a process block");
    EXPECT_DEATH(PVAudioFilterPort::create(
                     "A", "A", {fourCC("aurg"), fourCC("lkfx"), fourCC("vdlk")},
                     [](audio::BufferList*, uint32_t, const audio::TimeStamp*) {}, 0),
                 "kAudioUnitType_RemoteEffect or kAudioUnitType_RemoteMusicEffect");
    EXPECT_DEATH(PVAudioFilterPort::create(
                     "A", "A", {fourCC("aurx"), fourCC("none"), fourCC("vdlk")},
                     [](audio::BufferList*, uint32_t, const audio::TimeStamp*) {}, 0),
                 "You must declare this audio component");
    makeBlockPort(0);
    EXPECT_DEATH(port->setAudioUnit(pvtest::makeStereoOutputUnit(appEffect, this)),
                 "You must have initialised this PVAudioFilterPort with an audio unit");
}

// Host input through the own unit's element 1, in 512-frame cycles, for three block sizes.
TEST_F(FilterPortTest, ProcessesInFixedBlocksOneBlockLate) {
    struct Case {
        uint32_t blockSize;
        std::vector<std::vector<uint32_t>> callsPerCycle;  // process-block calls of each cycle
        std::vector<uint32_t> silentFramesPerCycle;        // leading silent frames of each cycle
    };
    // With 1000-frame blocks and 512-frame cycles, cycle 1 holds only 512 frames, so no call and
    // 512 silent frames. Cycle 2 reaches 1024, so one call, and 512 of the 1000 processed frames
    // are played. Cycle 3 has 488 processed frames left for 512, so 24 leading silent frames and
    // no call (536 frames queued). Cycle 4 reaches 2048, so the second call.
    const Case cases[] = {
        {0, {{512}, {512}, {512}}, {0, 0, 0}},
        {256, {{256, 256}, {256, 256}, {256, 256}}, {0, 0, 0}},
        {1000, {{}, {1000}, {}, {1000}}, {512, 0, 24, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.blockSize);
        blockCalls.clear();
        makeBlockPort(c.blockSize);
        auto own = port->audioUnit();
        connectHost(own, 0.5f);
        ASSERT_TRUE(own->running());
        for (size_t cycle = 0; cycle < c.callsPerCycle.size(); ++cycle) {
            SCOPED_TRACE(cycle);
            blockCalls.clear();
            const auto out = pull(own, 512);
            EXPECT_EQ(blockCalls, c.callsPerCycle[cycle]);
            const uint32_t silent = c.silentFramesPerCycle[cycle];
            if (silent > 0) {
                // The last expected silent frame, left channel.
                EXPECT_EQ(out[2 * (silent - 1)], 0.0f);
            }
            if (silent < 512) {
                // The first processed frame, and then the right channel of the last frame.
                EXPECT_FLOAT_EQ(out[2 * silent], 0.25f);  // processed: half the input
                EXPECT_FLOAT_EQ(out[2 * 511 + 1], 0.25f);
            }
        }
        // The next case makes a new port and connects the hub again, so this one is torn down
        // first.
        hub.disconnect();
        clock.runUntilIdle();
        port.reset();
    }
}

TEST_F(FilterPortTest, BypassedBlocksPassTheInputThroughTheSameQueue) {
    makeBlockPort(256);
    auto own = port->audioUnit();
    connectHost(own, 0.5f);
    port->setBypassed(true);
    EXPECT_TRUE(port->isBypassed());
    // The first bypassed cycle must not call the block; its output level is not checked.
    pull(own, 512);
    EXPECT_TRUE(blockCalls.empty());
    const auto out = pull(own, 512);
    // 0.5 is the raw host input with no halving. Un-bypassing gives 0.25 on the very next cycle.
    EXPECT_FLOAT_EQ(out[0], 0.5f);
    port->setIsBypassed(false);  // the controller's trigger
    EXPECT_FALSE(port->bypassed());
    EXPECT_FLOAT_EQ(pull(own, 512)[0], 0.25f);
}

TEST_F(FilterPortTest, UnconnectedBlockRunsOnZerosAndMuteFadesToFlaggedSilence) {
    makeBlockPort(0);
    FilterPortTestList data(512);
    audio::TimeStamp ts;
    // Neither connected nor muted: zeros are processed and produced.
    audio::RenderActionFlags flags = 0;
    data.fill(9);
    // The render callback is called directly with no host connected, so element 1 supplies nothing
    // and the block runs on zeros.
    PVAudioFilterPortUnitRenderCallback(port.get(), &flags, &ts, 0, 512, data.list);
    EXPECT_EQ(blockCalls, std::vector<uint32_t>{512});
    EXPECT_EQ(data.at(0, 0), 0.0f);
    EXPECT_EQ(flags & audio::render::outputIsSilence, 0u);
    // In the graph with nobody downstream: muted; the gain ramps down over 256 frames,
    // then nothing is produced and the cycle is flagged silent.
    joinGraph(false);
    EXPECT_TRUE(Access::muted(*port));
    flags = 0;
    PVAudioFilterPortUnitRenderCallback(port.get(), &flags, &ts, 0, 512, data.list);
    // The 256-frame ramp ends inside this 512-frame cycle, so the gain falls below kGainOff. The
    // cycle still carried ramped audio, so it is not flagged silent.
    EXPECT_LT(Access::gain(*port), PVAudioFilterPort::kGainOff);
    EXPECT_EQ(flags & audio::render::outputIsSilence, 0u);
    blockCalls.clear();
    flags = 0;
    data.fill(9);
    PVAudioFilterPortUnitRenderCallback(port.get(), &flags, &ts, 0, 512, data.list);
    EXPECT_NE(flags & audio::render::outputIsSilence, 0u);
    EXPECT_EQ(data.at(0, 100), 0.0f);
    EXPECT_EQ(blockCalls, std::vector<uint32_t>{512});  // still processed, not produced
}

TEST_F(FilterPortTest, BypassCopiesOrConvertsTheUnitsInput) {
    struct Case {
        const char* name;
        audio::StreamFormat in;
        bool converts;
    };
    // Stereo float input matches the unit's output, so it is copied. Mono interleaved input must
    // be converted to the stereo output.
    const Case cases[] = {{"copy", PVAudioStreamFormatStereoFloat(44100), false},
                          {"converter", audio::StreamFormat::floatInterleaved(44100, 1), true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        makeUnitPort(c.in);
        joinGraph();
        connectHost(appUnit, 0.5f);
        // A bypass with anything connected needs the tap on the app's unit.
        ASSERT_TRUE(port->renderNotifySet());
        ASSERT_TRUE(appUnit->running());
        EXPECT_FLOAT_EQ(pull(appUnit, 512)[2 * 300], 0.25f);  // the app's effect
        port->setBypassed(true);
        auto out = pull(appUnit, 512);
        // Bypassed, the tap replaces the effect's output with the unit's input on both channels;
        // the mono case fills both channels from its single channel.
        EXPECT_FLOAT_EQ(out[2 * 300], 0.5f);  // the unit's input, unprocessed
        EXPECT_FLOAT_EQ(out[2 * 300 + 1], 0.5f);
        EXPECT_FLOAT_EQ(out[2 * 511 + 1], 0.5f);
        port->setBypassed(false);
        EXPECT_FLOAT_EQ(pull(appUnit, 512)[2 * 300], 0.25f);
        hub.disconnect();
        clock.runUntilIdle();
        port.reset();
        appUnit->stop();
    }
}

TEST_F(FilterPortTest, TapMutesByRampAndFlagsSilence) {
    makeUnitPort(PVAudioStreamFormatStereoFloat(44100));
    joinGraph();
    connectHost(appUnit, 0.5f);
    pull(appUnit, 512);
    port->setIsMutedByPavirel(true);
    auto out = pull(appUnit, 512);
    // The fade runs over 256 frames: at frame 128 the expected gain is 1 - 129/256, which gives
    // about 0.124. By frame 300 the output is silent.
    EXPECT_NEAR(out[2 * 128], 0.25f * (1 - 129.0f / 256), 1e-3);
    EXPECT_EQ(out[2 * 300], 0.0f);
    std::atomic<uint32_t> lastFlags{0};
    // A second tap records the post-render flags of bus 0, added after the port's, to see whether
    // the port flagged the cycle silent.
    appUnit->addRenderNotify(
        [](void* ref, audio::RenderActionFlags* f, const audio::TimeStamp*, uint32_t bus, uint32_t,
           audio::BufferList*) {
            if (bus == 0 && (*f & audio::render::postRender))
                static_cast<std::atomic<uint32_t>*>(ref)->store(*f);
            return audio::Status(0);
        },
        &lastFlags);
    pull(appUnit, 512);
    EXPECT_NE(lastFlags.load() & audio::render::outputIsSilence, 0u);
    port->setIsMutedByPavirel(false);
    out = pull(appUnit, 512);
    EXPECT_FLOAT_EQ(out[2 * 511], 0.25f);  // faded back in within 256 frames
    // Removing it before teardown keeps the tap from writing to lastFlags after this stack frame
    // is gone.
    appUnit->removeRenderNotify(nullptr, &lastFlags);
}

TEST_F(FilterPortTest, MonitorsWhileTheHubTakesTheOutputAndNobodyPlaysIt) {
    makeBlockPort(0);
    auto own = port->audioUnit();
    auto node = joinGraph();
    connectHost(own, 0.5f);
    // The hub takes the output and the plain destination port's attributes do not mark a player,
    // so the port monitors.
    ASSERT_TRUE(port->monitoring());
    auto monitor = port->monitorAudioUnit();
    ASSERT_TRUE(monitor->running());
    pull(own, 512);
    auto heard = pull(monitor, 512);
    // Frame 100 of the fade-in is at gain 100/256 of the processed 0.25.
    EXPECT_NEAR(heard[2 * 100], 0.25f * 100 / 256, 1e-4);  // fades in over 256 frames
    pull(own, 512);
    heard = pull(monitor, 512);
    EXPECT_FLOAT_EQ(heard[2 * 400], 0.25f);
    // A player downstream (attribute bit 0x1) plays it: monitoring stops.
    node->destinations[0]->setAttributes(0x1);
    EXPECT_EQ(port->connectedDownstreamPortAttributes(), 0x1);
    EXPECT_FALSE(port->monitoring());
    clock.advance(0.1);
    EXPECT_FALSE(monitor->running());
}

TEST_F(FilterPortTest, IdentifiesTheHubByItsCycleBeatsAndAnnouncesConnections) {
    makeBlockPort(0);
    int announcements = 0;
    auto token = fnd::NotificationCenter::defaultCenter().addObserver(
        PVAudioFilterPort::kConnectionsChangedNotification, port,
        [&](const fnd::Notification&) { ++announcements; });
    // The host sends the hub's cycle beats, which the render-thread check looks for.
    hub.scriptBeats(PVInterAppConnection::kHubCycleStartBeat, PVInterAppConnection::kHubCycleEndBeat);
    connectHost(port->audioUnit(), 0.5f);
    EXPECT_EQ(announcements, 1);
    EXPECT_TRUE(port->connected());
    EXPECT_TRUE(port->pendingPavirelHostCheck());
    EXPECT_EQ(port->interAppAudioHostURL(), std::optional<std::string>("host://"));
    // The check runs inside a render cycle; advancing the clock lets the main thread take its
    // result.
    pull(port->audioUnit(), 512);  // the check runs on the render thread
    clock.advance(0.1);
    EXPECT_FALSE(port->pendingPavirelHostCheck());
    EXPECT_TRUE(port->interAppAudioHostIsPavirel());
    // The hub lets go over inter-app audio: the port is disconnected at once.
    port->didReceiveRequest("portWillDisconnectIAA", std::string("Effect"), fnd::Value());
    clock.runUntilIdle();
    EXPECT_FALSE(port->connected());
    EXPECT_FALSE(port->interAppAudioHostIsPavirel());
    EXPECT_FALSE(port->audioUnit()->running());
    EXPECT_EQ(announcements, 2);
    fnd::NotificationCenter::defaultCenter().removeObserver(token);
}

// Records the launch URLs a port reports for its inter-app host.
class FilterPortTestController : public PVSenderPortController {
  public:
    bool isPavirel() const override { return false; }
    // Records each launch URL, including nullopt when the host is withdrawn.
    void setHostIAALaunchURL(const std::optional<std::string>& url) override { urls.push_back(url); }
    std::vector<std::optional<std::string>> urls;
};

// A filter port reports its host's launch URL when inter-app audio connects and withdraws
// it when the host goes, an intermediate one too; only a port that is not intermediate
// checks whether its host is the hub.
TEST_F(FilterPortTest, ReportsItsHostEvenAsAnIntermediatePortButOnlyARealOneLooksForTheHub) {
    // Each round uses a fresh port and controller, so URL counts start at zero.
    for (bool intermediate : {false, true}) {
        SCOPED_TRACE(intermediate ? "intermediate" : "not intermediate");
        makeBlockPort(0);
        port->setIsIntermediatePort(intermediate);
        auto controller = std::make_shared<FilterPortTestController>();
        port->wasAddedToPavirelController(controller);
        hub.scriptBeats(PVInterAppConnection::kHubCycleStartBeat, PVInterAppConnection::kHubCycleEndBeat);
        connectHost(port->audioUnit(), 0.5f);
        // Only a port that is not intermediate starts the hub check.
        EXPECT_EQ(port->pendingPavirelHostCheck(), !intermediate);
        EXPECT_EQ(controller->urls, (std::vector<std::optional<std::string>>{"host://"}));
        hub.disconnect();
        clock.runUntilIdle();
        EXPECT_FALSE(port->interAppAudioConnected());
        ASSERT_EQ(controller->urls.size(), 2u);
        EXPECT_EQ(controller->urls.back(), std::nullopt);
        port->wasRemovedFromPavirelController(controller);
        port.reset();
    }
}

TEST_F(FilterPortTest, BusyLockGivesSilenceOrLeavesTheCycle) {
    makeUnitPort(PVAudioStreamFormatStereoFloat(44100));
    joinGraph();
    auto blockPort = PVAudioFilterPort::create(
        "Effect", "Effect", filterDescription(), [](audio::BufferList*, uint32_t, const audio::TimeStamp*) {},
        0);
    for (auto* p : {port.get(), blockPort.get()}) {
        std::atomic<int> phase{0};
        // The holder takes the lock exclusively, and the phase handshake guarantees it is held
        // before any render function is called. Phase 2 releases it.
        std::thread holder([&] {
            std::unique_lock hold(Access::lock(*p));
            phase = 1;
            while (phase.load() != 2) std::this_thread::yield();
        });
        while (phase.load() != 1) std::this_thread::yield();
        FilterPortTestList data(64);
        data.fill(7);
        audio::RenderActionFlags flags = audio::render::postRender;
        // The tap is called post-render on bus 0 with a null timestamp, and with the lock busy it
        // must return without touching the data.
        PVAudioFilterPortRenderNotify(p, &flags, nullptr, 0, 64, data.list);
        EXPECT_EQ(data.at(0, 3), 7.0f);  // the tap leaves the unit's audio alone
        EXPECT_EQ(flags & audio::render::outputIsSilence, 0u);
        // With the lock busy, the own unit's and the monitor's callbacks must write zeros and flag
        // silence, on both ports.
        for (auto fn : {PVAudioFilterPortUnitRenderCallback, PVAudioFilterPortMonitorRenderCallback}) {
            data.fill(7);
            flags = 0;
            fn(p, &flags, nullptr, 0, 64, data.list);
            EXPECT_EQ(data.at(0, 3), 0.0f);
            EXPECT_NE(flags & audio::render::outputIsSilence, 0u);
        }
        phase = 2;
        holder.join();
    }
}

TEST_F(FilterPortTest, RenderFunctionsDoNotAllocate) {
    makeUnitPort(audio::StreamFormat::floatInterleaved(44100, 1));
    joinGraph();
    connectHost(appUnit, 0.5f);
    port->setBypassed(true);
    makeBlockPort(0);  // the unit port stays alive as `unitPort`
    auto unitPort = port;
    // 300 does not divide 1024, so partial blocks carry over between cycles: 3 or 4 calls per
    // cycle, at most 80 over 20 cycles, well inside blockCalls' reserve.
    makeBlockPort(300);
    auto own = port->audioUnit();
    joinGraph();
    audio::InterAppHost host2;
    // The second host feeds silence, but its connection alone makes the port monitor, so the
    // monitor's render path is exercised too.
    host2.setInput([](uint32_t, audio::BufferList* d) { d->clear(); });
    ASSERT_EQ(host2.connect(own, filterDescription(), "host://"), 0);
    clock.runUntilIdle();
    ASSERT_TRUE(port->monitoring());
    auto* appDriver = audio::ManualDriver::of(*appUnit);
    auto* ownDriver = audio::ManualDriver::of(*own);
    auto* monitorDriver = audio::ManualDriver::of(*port->monitorAudioUnit());
    ASSERT_TRUE(appDriver && ownDriver && monitorDriver);
    std::vector<float> buffer(2 * 1024);
    int allocations = 0;
    // Each round counts allocations made while one cycle is pulled from the app unit, the own unit
    // and the monitor.
    for (int i = 0; i < 20; ++i) {
        pvtest::AllocationGuard guard;
        appDriver->pull(1024, buffer.data());
        ownDriver->pull(1024, buffer.data());
        monitorDriver->pull(1024, buffer.data());
        allocations += guard.count();
    }
    EXPECT_EQ(allocations, 0);
    host2.disconnect();
    clock.runUntilIdle();
    port.reset();
    port = unitPort;
}

TEST_F(FilterPortTest, TeardownWhileAnotherThreadRenders) {
    makeUnitPort(PVAudioStreamFormatStereoFloat(44100));
    joinGraph();
    connectHost(appUnit, 0.5f);
    port->setBypassed(true);
    // Renders the app unit's cycles on another thread, so the tap, here running the bypass, is in
    // use while the port is released.
    pvtest::BackgroundRenderer renderer(audio::ManualDriver::of(*appUnit));
    // Twenty cycles make sure the tap has run before teardown; twenty more show the unit keeps
    // rendering after the port is gone.
    renderer.waitForCycles(20);
    hub.disconnect();
    port.reset();  // takes the tap off while cycles run
    renderer.waitForCycles(20);
    renderer.stop();
    SUCCEED();
}

}  // namespace
