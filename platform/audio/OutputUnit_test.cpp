/*
 * GoogleTest cases for the output unit. The fixture installs the manual driver so the test thread
 * pulls render cycles itself, and resets the factory afterwards; the SDL tests instead use
 * DiskDevice to point SDL's disk driver at a temporary file and read back what was played. Small
 * render procs write ramps, constants, non-interleaved and int16 data, while logs record render
 * notifications and property changes. A session test checks observers and the validation of
 * category and buffer duration on the shared Session.
 */
#include "platform/audio/OutputUnit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/audio/Component.h"
#include "platform/audio/ManualDriver.h"
#include "platform/audio/MixerUnit.h"
#include "platform/audio/SdlOutputDriver.h"
#include "platform/audio/testing/HeldRender.h"
#include "platform/audio/Session.h"

namespace {

using namespace audio;

// The unit comes from the component registry; dynamic_pointer_cast yields null if the instance is
// not an OutputUnit.
std::shared_ptr<OutputUnit> makeRemoteIO() {
    ComponentDescription d{component::typeOutput, component::subtypeRemoteIO, component::manufacturerSystem};
    Component* c = Component::find(d);
    EXPECT_NE(c, nullptr);
    std::shared_ptr<Unit> unit;
    EXPECT_EQ(c->newInstance(&unit), status::ok);
    return std::dynamic_pointer_cast<OutputUnit>(unit);
}

// Writes frame index + channel / 10 into an interleaved float buffer.
Status rampRender(void* ref, RenderActionFlags*, const TimeStamp* ts, uint32_t, uint32_t frames,
                  BufferList* data) {
    // The reference is an int that counts calls.
    auto* calls = static_cast<int*>(ref);
    ++*calls;
    // Assumes interleaved stereo float: the left channel is the sample time and the right adds
    // 0.5, so frame 299 gives 299 and 299.5.
    auto* out = static_cast<float*>(data->buffers[0].data);
    for (uint32_t i = 0; i < frames; ++i) {
        out[2 * i] = float(ts->sampleTime + i);
        out[2 * i + 1] = float(ts->sampleTime + i) + 0.5f;
    }
    return status::ok;
}

struct NotifyLog {
    std::vector<RenderActionFlags> flags;
    std::vector<std::thread::id> threads;
    float firstSampleAfter = -1;
};

Status recordNotify(void* ref, RenderActionFlags* flags, const TimeStamp*, uint32_t, uint32_t,
                    BufferList* data) {
    auto* log = static_cast<NotifyLog*>(ref);
    log->flags.push_back(*flags);
    log->threads.push_back(std::this_thread::get_id());
    // Keeps the first rendered sample, seen only in the post-render call.
    if (*flags & render::postRender) log->firstSampleAfter = static_cast<float*>(data->buffers[0].data)[0];
    return status::ok;
}

class OutputUnitTest : public ::testing::Test {
protected:
    void SetUp() override { ManualDriver::install(); }
    void TearDown() override { setOutputDriverFactory({}); }
};

TEST_F(OutputUnitTest, FindsTheDeviceOutputComponent) {
    ComponentDescription any{component::typeOutput, 0, 0};
    Component* c = Component::find(any);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(fourCCString(c->description().subtype), "rioc");
    EXPECT_EQ(fourCCString(c->description().manufacturer), "appl");
    EXPECT_EQ(Component::find(any, c), nullptr);
    EXPECT_EQ(Component::find({fourCC("aufx"), 0, 0}), nullptr);
}

TEST_F(OutputUnitTest, RendersThroughCallbackWithNotifiesOnTheSameThread) {
    auto unit = makeRemoteIO();
    int calls = 0;
    NotifyLog log;
    ASSERT_EQ(unit->setRenderCallback(Scope::Input, 0, {&rampRender, &calls}), status::ok);
    ASSERT_EQ(unit->setStreamFormat(Scope::Input, 0, StreamFormat::floatInterleaved(44100, 2)), status::ok);
    ASSERT_EQ(unit->addRenderNotify(&recordNotify, &log), status::ok);
    ASSERT_EQ(unit->addRenderNotify(&recordNotify, &log), status::ok);  // stored once
    // Starting before initialize() is refused.
    EXPECT_EQ(unit->start(), status::uninitialized);
    ASSERT_EQ(unit->initialize(), status::ok);
    ASSERT_EQ(unit->start(), status::ok);
    ManualDriver* driver = ManualDriver::of(*unit);
    ASSERT_NE(driver, nullptr);

    // 300 frames take one render call and 5000 take two chunks, so calls reaches 3, and each call
    // adds a pre- and a post-render entry, giving 6.
    auto a = driver->pull(300);
    auto b = driver->pull(5000);  // more than one slice: rendered in pieces, in order
    EXPECT_EQ(a[0], 0.0f);
    EXPECT_EQ(a[599], 299.5f);
    EXPECT_EQ(b[0], 300.0f);
    // The last frame of the second pull is 300 + 4999 = 5299 on the left channel.
    EXPECT_EQ(b[2 * 4999], 5299.0f);
    EXPECT_EQ(calls, 3);
    ASSERT_EQ(log.flags.size(), 6u);
    EXPECT_EQ(log.flags[0] & (render::preRender | render::postRender), render::preRender);
    EXPECT_EQ(log.flags[1] & (render::preRender | render::postRender), render::postRender);
    // With the manual driver, notifications run on the thread that pulls, which is the test thread
    // here.
    for (auto id : log.threads) EXPECT_EQ(id, std::this_thread::get_id());

    ASSERT_EQ(unit->removeRenderNotify(&recordNotify, &log), status::ok);
    driver->pull(64);
    // After removal, a further pull adds no entries.
    EXPECT_EQ(log.flags.size(), 6u);
    EXPECT_EQ(unit->stop(), status::ok);
    // stop() drops the driver, so none is found for the unit.
    EXPECT_EQ(ManualDriver::of(*unit), nullptr);
}

TEST_F(OutputUnitTest, FormatsAreFrozenWhileRunningAndValidated) {
    auto unit = makeRemoteIO();
    StreamFormat aac;
    aac.formatID = StreamFormat::aac;
    aac.sampleRate = 44100;
    aac.channelsPerFrame = 2;
    // A non-PCM format and an unknown element are both refused before initialization.
    EXPECT_EQ(unit->setStreamFormat(Scope::Input, 0, aac), status::formatNotSupported);
    EXPECT_EQ(unit->setStreamFormat(Scope::Input, 9, StreamFormat::floatInterleaved(44100, 2)),
              status::invalidElement);
    ASSERT_EQ(unit->initialize(), status::ok);
    ASSERT_EQ(unit->start(), status::ok);
    // Once running, format and slice-size changes are refused.
    EXPECT_EQ(unit->setStreamFormat(Scope::Input, 0, StreamFormat::floatInterleaved(48000, 2)),
              status::cannotDoInCurrentContext);
    EXPECT_EQ(unit->setMaximumFramesPerSlice(1024), status::cannotDoInCurrentContext);
    StreamFormat out;
    ASSERT_EQ(unit->streamFormat(Scope::Output, 0, &out), status::ok);
    // With no format set, output element 0 reports 44100 Hz interleaved stereo float.
    EXPECT_EQ(out, StreamFormat::floatInterleaved(44100, 2));
    bool running = false;
    EXPECT_EQ(unit->isRunning(&running), status::ok);
    EXPECT_TRUE(running);
}

Status nonInterleavedRender(void*, RenderActionFlags*, const TimeStamp*, uint32_t, uint32_t frames,
                            BufferList* data) {
    // A non-interleaved stereo format gives two buffers, one per channel.
    EXPECT_EQ(data->count, 2u);
    for (uint32_t i = 0; i < frames; ++i) {
        static_cast<float*>(data->buffers[0].data)[i] = 0.25f;
        static_cast<float*>(data->buffers[1].data)[i] = -0.25f;
    }
    return status::ok;
}

Status int16Render(void*, RenderActionFlags*, const TimeStamp*, uint32_t, uint32_t frames, BufferList* data) {
    auto* s = static_cast<int16_t*>(data->buffers[0].data);
    for (uint32_t i = 0; i < frames; ++i) s[i] = 16384;  // mono
    return status::ok;
}

TEST_F(OutputUnitTest, ConvertsClientLayoutsToTheDevice) {
    auto a = makeRemoteIO();
    a->setStreamFormat(Scope::Input, 0, StreamFormat::floatNonInterleaved(44100, 2));
    // The callback is set on the global scope here; the checked output shows it still feeds
    // element 0.
    a->setRenderCallback(Scope::Global, 0, {&nonInterleavedRender, nullptr});
    a->initialize();
    a->start();
    auto out = ManualDriver::of(*a)->pull(8);
    EXPECT_EQ(out[0], 0.25f);
    EXPECT_EQ(out[1], -0.25f);

    auto b = makeRemoteIO();
    b->setStreamFormat(Scope::Input, 0, StreamFormat::int16Interleaved(44100, 1));
    b->setRenderCallback(Scope::Input, 0, {&int16Render, nullptr});
    b->initialize();
    b->start();
    auto mono = ManualDriver::of(*b)->pull(4);
    ASSERT_EQ(mono.size(), 8u);  // the device is stereo: mono feeds both channels
    // 16384 divided by 32768 gives 0.5, written to both device channels.
    EXPECT_EQ(mono[0], 0.5f);
    EXPECT_EQ(mono[1], 0.5f);
}

TEST_F(OutputUnitTest, NoCallbackRendersSilenceFlagged) {
    auto unit = makeRemoteIO();
    NotifyLog log;
    unit->addRenderNotify(&recordNotify, &log);
    unit->initialize();
    unit->start();
    auto out = ManualDriver::of(*unit)->pull(16);
    for (float v : out) EXPECT_EQ(v, 0.0f);
    // Without a callback, the single render still notifies twice, and the post-render flags mark
    // the output as silent.
    ASSERT_EQ(log.flags.size(), 2u);
    EXPECT_TRUE(log.flags[1] & render::outputIsSilence);
}

struct ListenerLog {
    int calls = 0;
    Property last{};
};
void onProperty(void* ref, Unit*, Property p, Scope, Element) {
    auto* l = static_cast<ListenerLog*>(ref);
    ++l->calls;
    l->last = p;
}

TEST_F(OutputUnitTest, InterAppConnectionIsReportedToListeners) {
    auto unit = makeRemoteIO();
    ListenerLog log;
    bool connected = true;
    EXPECT_EQ(unit->isInterAppConnected(&connected), status::ok);
    EXPECT_FALSE(connected);
    ComponentDescription node{component::typeRemoteGenerator, fourCC("lksp"), fourCC("vdlk")};
    EXPECT_EQ(unit->publish(node, "Larkspan", 1), status::ok);
    // One publication is recorded even though the unit is not connected.
    ASSERT_EQ(unit->publications().size(), 1u);
    unit->addPropertyListener(Property::IsInterAppConnected, &onProperty, &log);
    HostCallbacks cb;
    cb.hostUserData = &log;
    unit->setInterAppConnection(true, node, "hub://", cb);
    // Connecting notifies the listener exactly once.
    EXPECT_EQ(log.calls, 1);
    EXPECT_EQ(log.last, Property::IsInterAppConnected);
    ComponentDescription seen;
    EXPECT_EQ(unit->nodeComponentDescription(&seen), status::ok);
    EXPECT_TRUE(seen.sameComponent(node));
    std::string url;
    EXPECT_EQ(unit->peerURL(&url), status::ok);
    EXPECT_EQ(url, "hub://");
    unit->removePropertyListener(Property::IsInterAppConnected, &onProperty, &log);
    unit->setInterAppConnection(false);
    // After the listener is removed, the disconnect does not reach it, and cleared details read as
    // not in use.
    EXPECT_EQ(log.calls, 1);
    EXPECT_EQ(unit->peerURL(&url), status::propertyNotInUse);
}

TEST_F(OutputUnitTest, PlainUnitHasNoRunningProperty) {
    Unit plain({fourCC("aumx"), fourCC("mcmx"), component::manufacturerSystem});
    bool running;
    // A plain unit has no running state and refuses the property.
    EXPECT_EQ(plain.isRunning(&running), status::invalidProperty);
}

// A notification removed while another thread renders is never called afterwards.
TEST_F(OutputUnitTest, RemovedNotifyIsNotCalledAfterRemoval) {
    auto unit = makeRemoteIO();
    unit->initialize();
    unit->start();
    ManualDriver* driver = ManualDriver::of(*unit);
    std::atomic<bool> stop{false};
    std::atomic<int> afterRemoval{0};
    std::atomic<bool> removed{false};
    struct Ref {
        std::atomic<bool>* removed;
        std::atomic<int>* after;
    } ref{&removed, &afterRemoval};
    // A lambda without captures converts to the plain function pointer RenderProc.
    RenderProc proc = [](void* r, RenderActionFlags*, const TimeStamp*, uint32_t, uint32_t, BufferList*) {
        auto* p = static_cast<Ref*>(r);
        if (p->removed->load()) p->after->fetch_add(1);
        return status::ok;
    };
    // Pulls continuously, so render calls overlap with each add and remove below.
    std::thread renderer([&] {
        std::vector<float> buf(2 * 64);
        while (!stop.load()) driver->pull(64, buf.data());
    });
    for (int i = 0; i < 200; ++i) {
        unit->addRenderNotify(proc, &ref);
        unit->removeRenderNotify(proc, &ref);
        // The flag is raised only after removeRenderNotify has returned, so any call that sees it
        // was made after removal.
        removed.store(true);
        std::this_thread::yield();
        removed.store(false);
    }
    stop.store(true);
    renderer.join();
    EXPECT_EQ(afterRemoval.load(), 0);
}

// Only output units have a running state: the mixer answers like any other non-IO unit.
TEST_F(OutputUnitTest, MixerUnitHasNoRunningProperty) {
    MixerUnit mixer({component::typeMixer, fourCC("mcmx"), component::manufacturerSystem});
    bool running = true;
    EXPECT_EQ(mixer.isRunning(&running), status::invalidProperty);
    // Also pins the numeric value of invalidProperty.
    EXPECT_EQ(status::invalidProperty, -10879);
    auto unit = makeRemoteIO();
    EXPECT_EQ(unit->isRunning(&running), status::ok);
    EXPECT_FALSE(running);
}

// Removing a notification while it runs on the render thread: removal returns only after
// that call has finished, so the caller may free what the notification's reference points to.
TEST_F(OutputUnitTest, NotifyRemovalWaitsForTheCallInFlight) {
    auto unit = makeRemoteIO();
    unit->initialize();
    unit->start();
    ManualDriver* driver = ManualDriver::of(*unit);
    audio::testing::HeldRender held;
    ASSERT_EQ(unit->addRenderNotify(&audio::testing::HeldRender::proc, &held), status::ok);
    // The pull runs on a second thread so the notification is in flight while the test thread
    // removes it.
    std::thread renderer([&] { driver->pull(64); });
    EXPECT_TRUE(held.actionWaitsForTheCall([&] { unit->removeRenderNotify(&audio::testing::HeldRender::proc, &held); }));
    renderer.join();
    unit->stop();
}

// A host taking the unit over waits for the device cycle in flight, and the device plays
// silence from then on, without calling the unit.
TEST_F(OutputUnitTest, HostTakingOverWaitsForTheDeviceCycleInFlight) {
    auto unit = makeRemoteIO();
    audio::testing::HeldRender held;
    unit->setRenderCallback(Scope::Input, 0, {&audio::testing::HeldRender::proc, &held});
    unit->initialize();
    unit->start();
    ManualDriver* driver = ManualDriver::of(*unit);
    // The device pull blocks inside the held render callback while the test thread sets host
    // driving.
    std::thread device([&] { driver->pull(64); });
    EXPECT_TRUE(held.actionWaitsForTheCall([&] { unit->setHostDriven(true); }));
    device.join();
    auto out = driver->pull(16);
    // The 16-frame pull made while host-driven played zeros without calling the callback.
    EXPECT_EQ(held.calls.load(), 1);
    for (float v : out) EXPECT_EQ(v, 0.0f);
    unit->setHostDriven(false);
    driver->pull(16);
    // Clearing the flag resumes rendering through the callback.
    EXPECT_EQ(held.calls.load(), 2);
    unit->stop();
}

TEST(SessionTest, NotifiesObserversAndValidates) {
    Session& s = Session::shared();
    // The session is shared by the whole process, so it is reset before and after the test.
    s.reset();
    int interruptions = 0;
    int64_t lastType = -1, lastOption = -1, lastReason = -1;
    auto t1 = s.addInterruptionObserver([&](const fnd::Dictionary& info) {
        ++interruptions;
        lastType = info[Session::interruptionTypeKey].integerValue();
        if (info.contains(Session::interruptionOptionKey))
            lastOption = info[Session::interruptionOptionKey].integerValue();
    });
    s.addRouteChangeObserver(
        [&](const fnd::Dictionary& info) { lastReason = info[Session::routeChangeReasonKey].integerValue(); });
    s.postInterruption(Session::InterruptionType::Began);
    // The info dictionary carries the interruption type and option as integers.
    EXPECT_EQ(lastType, 1);
    s.postInterruption(Session::InterruptionType::Ended, Session::interruptionOptionShouldResume);
    EXPECT_EQ(lastType, 0);
    EXPECT_EQ(lastOption, 1);
    s.postRouteChange(Session::RouteChangeReason::OldDeviceUnavailable);
    EXPECT_EQ(lastReason, 2);
    s.removeObserver(t1);
    s.postInterruption(Session::InterruptionType::Began);
    // After its observer is removed, the third interruption is not counted.
    EXPECT_EQ(interruptions, 2);

    fnd::Error err;
    EXPECT_TRUE(s.setCategory(Session::Category::PlayAndRecord, Session::optionMixWithOthers, &err));
    EXPECT_EQ(s.category(), Session::Category::PlayAndRecord);
    // An unsupported option makes setCategory fail.
    EXPECT_FALSE(s.setCategory(Session::Category::Playback, 0x400, &err));
    // A two-second buffer duration is refused, while 256 frames at 44100 Hz is accepted and read
    // back.
    EXPECT_FALSE(s.setPreferredIOBufferDuration(2.0, &err));
    EXPECT_TRUE(s.setPreferredIOBufferDuration(256.0 / 44100.0));
    EXPECT_NEAR(s.ioBufferDuration() * 44100.0, 256.0, 1e-9);
    s.reset();
}

// SDL's disk driver as the device of every unit started while it lives; samples() reads
// what the device played (interleaved floats).
struct DiskDevice {
    explicit DiskDevice(const std::string& name)
        : dir(std::filesystem::temp_directory_path() / (name + std::to_string(::getpid()))), file(dir / "out.raw") {
        std::filesystem::create_directories(dir);
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
        setenv("SDL_DISKAUDIODELAY", "0", 1);
        // Clears any installed factory so units started afterwards use the default choice, which
        // is SDL unless the environment selects manual.
        setOutputDriverFactory({});
    }
    ~DiskDevice() {
        // Puts SDL back on its dummy driver, which needs no sound card, and deletes the file.
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        std::filesystem::remove_all(dir);
    }
    std::vector<float> samples() const {
        // Opened at the end so tellg() gives the file size, which sets the number of floats to
        // read.
        std::ifstream in(file, std::ios::binary | std::ios::ate);
        std::vector<float> out(size_t(in.tellg()) / sizeof(float));
        in.seekg(0);
        in.read(reinterpret_cast<char*>(out.data()), std::streamsize(out.size() * sizeof(float)));
        return out;
    }
    std::filesystem::path dir, file;
};

// SDL's disk driver stands in for a device: the unit's audio lands in the file.
TEST(SdlOutputTest, DiskDriverCapturesRenderedAudio) {
    DiskDevice device("lk-sdl-");
    auto unit = makeRemoteIO();
    int calls = 0;
    unit->setRenderCallback(Scope::Input, 0, {&rampRender, &calls});
    unit->initialize();
    ASSERT_EQ(unit->start(), status::ok);
    while (unit->cyclesRendered() < 8) std::this_thread::yield();
    unit->stop();
    const std::vector<float> samples = device.samples();
    // SDL may write a little silence while the device is still paused; the rendered
    // audio follows it, in order.
    size_t start = 0;
    while (start + 1 < samples.size() && samples[start + 1] != 0.5f) start += 2;
    // 2048 samples are 1024 stereo frames of the ramp.
    ASSERT_GE(samples.size(), start + 2048);
    for (size_t i = 0; i < start; ++i) ASSERT_EQ(samples[i], 0.0f);
    for (size_t f = 0; f < 1024; ++f) {
        ASSERT_EQ(samples[start + 2 * f], float(f));
        ASSERT_EQ(samples[start + 2 * f + 1], float(f) + 0.5f);
    }
}

Status constantRender(void* ref, RenderActionFlags*, const TimeStamp*, uint32_t, uint32_t frames, BufferList* data) {
    const float v = *static_cast<const float*>(ref);
    auto* out = static_cast<float*>(data->buffers[0].data);
    // Writes 2 × frames values, so it assumes interleaved stereo float.
    for (uint32_t i = 0; i < 2 * frames; ++i) out[i] = v;
    return status::ok;
}

// Two units running at once share the one SDL device, which plays their sum: the disk
// driver's file holds the first unit alone, then both added, then the second alone.
TEST(SdlOutputTest, UnitsRunningAtOnceAreMixedOnOneDevice) {
    DiskDevice device("lk-sdl-mix-");
    float quarter = 0.25f, half = 0.5f;
    auto a = makeRemoteIO();
    auto b = makeRemoteIO();
    a->setRenderCallback(Scope::Input, 0, {&constantRender, &quarter});
    b->setRenderCallback(Scope::Input, 0, {&constantRender, &half});
    a->initialize();
    b->initialize();
    ASSERT_EQ(a->start(), status::ok);
    while (a->cyclesRendered() < 4) std::this_thread::yield();
    ASSERT_EQ(b->start(), status::ok);
    size_t units = 0;
    // The third argument reports how many units share the device.
    ASSERT_TRUE(SdlOutputDriver::deviceFormat(nullptr, nullptr, &units));
    EXPECT_EQ(units, 2u);
    // The device may already have run cycles of both; count from here.
    const uint64_t aJoined = a->cyclesRendered();
    const uint64_t bJoined = b->cyclesRendered();
    while (b->cyclesRendered() < bJoined + 8) std::this_thread::yield();
    EXPECT_GT(a->cyclesRendered(), aJoined);  // the first kept playing meanwhile
    a->stop();
    const uint64_t bAlone = b->cyclesRendered();
    while (b->cyclesRendered() < bAlone + 4) std::this_thread::yield();
    b->stop();
    // Stopping the last unit closes the shared device.
    EXPECT_FALSE(SdlOutputDriver::deviceFormat(nullptr, nullptr, nullptr));  // the last one closed it

    const std::vector<float> samples = device.samples();
    // Runs of equal samples, in order: (silence), 0.25, 0.75, 0.5, (silence).
    std::vector<std::pair<float, size_t>> runs;
    // Collapses the file into runs of equal values.
    for (float v : samples) {
        if (runs.empty() || runs.back().first != v)
            runs.push_back({v, 1});
        else
            ++runs.back().second;
    }
    std::vector<float> values;
    for (auto& r : runs)
        if (r.first != 0.0f) values.push_back(r.first);
    // Once silence is dropped, 0.25 alone, then 0.25 + 0.5 = 0.75, then 0.5 alone must appear in
    // that order.
    ASSERT_EQ(values, (std::vector<float>{0.25f, 0.75f, 0.5f}));
    for (auto& r : runs) {
        if (r.first == 0.75f) {
            EXPECT_GE(r.second, 2u * 1024u);  // whole device cycles of the sum
        }
    }
}

}  // namespace
