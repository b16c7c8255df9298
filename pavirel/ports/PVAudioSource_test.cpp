/*
 * Tests PVAudioSource from the graph down to rendered samples. Covers how setupElement builds an
 * element's sources through a provider double, including its watchdog, and how upstream latency
 * adds up. Drives the loopback source's function table directly to check its fades and priming,
 * then runs a sender port into a receiver port with manual drivers. Also checks the receiver
 * port's notifications and its mute timeout. The fixture installs the provider, the manual driver
 * and a temporary main bundle before each test, and TearDown undoes all three. Every timed step is
 * driven by advancing a virtual clock.
 */
#include "pavirel/ports/PVAudioSource.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "pavirel/graph/PVConnectionGraph.h"
#include "pavirel/graph/PVConnectionGraphNode.h"
#include "pavirel/ports/PVAudioReceiverPort.h"
#include "pavirel/ports/PVAudioSenderPort.h"
#include "pavirel/ports/PVMixer.h"
#include "pavirel/ports/PVSenderPortServices.h"
#include "pavirel/ports/testing/AllocationGuard.h"
#include "pavirel/ports/testing/StereoOutputUnit.h"
#include "pavirel/util/PVAudioBufferList.h"
#include "pavirel/util/PVCircularBufferAudioBufferList.h"
#include "pavirel/util/PVHostTime.h"
#include "platform/audio/Component.h"
#include "platform/audio/ManualDriver.h"
#include "platform/audio/OutputDriver.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/NotificationCenter.h"

// Reaches the loopback source's private ring and format through its friend declaration, so a test
// can fill the ring directly instead of going through a sender's loopback.
struct PVLoopbackAudioUnitSourceTestAccess {
    static PVCircularBuffer* ring(PVLoopbackAudioUnitSource& s) { return &s.ring_; }
    static audio::StreamFormat format(PVLoopbackAudioUnitSource& s) { return s.format_; }
};

namespace {

// A hosted-unit factory double: answers at once, or keeps the requests unanswered.
class ASProvider : public PVAudioUnitSourceProvider {
public:
    // When false, each request's completion is parked in `waiting`, so a test can answer it late
    // or never.
    bool answer = true;
    std::vector<std::function<void(std::shared_ptr<PVAudioSource>)>> waiting;
    // Sources that setupElement returned because their answer came after the watchdog.
    std::vector<std::shared_ptr<PVAudioSource>> givenBack;
    void audioUnitSourceForPort(const std::shared_ptr<PVPort>& port, double rate,
                                const std::shared_ptr<PVAudioUnitSourceOwner>&,
                                std::function<void(std::shared_ptr<PVAudioSource>)> completion) override;
    void giveBackSource(const std::shared_ptr<PVAudioSource>& s) override { givenBack.push_back(s); }
};

class ASHostedSource : public PVAudioSource {
public:
    using PVAudioSource::PVAudioSource;
    PVAudioSourceFunctionTable functionTable() const override {
        PVAudioSourceFunctionTable t;
        t.render = [](void*, audio::BufferList* l, uint32_t, const audio::TimeStamp*) {
            if (l) l->clear();
        };
        t.peek = [](void*, audio::TimeStamp*) { return 0u; };
        t.setPriming = [](void*, bool) {};
        return t;
    }
};

// With `answer` set, the completion runs synchronously inside the request, so setupElement can
// finish before it returns; the tests that check `calls == 1` straight after the call rely on
// this.
void ASProvider::audioUnitSourceForPort(const std::shared_ptr<PVPort>& port, double rate,
                                        const std::shared_ptr<PVAudioUnitSourceOwner>&,
                                        std::function<void(std::shared_ptr<PVAudioSource>)> completion) {
    if (answer)
        completion(std::make_shared<ASHostedSource>(port, rate));
    else
        waiting.push_back(std::move(completion));
}

// One component entry for the test bundle's Info.plist, with the same type, subtype and
// manufacturer codes that senderPort() passes.
const char* kASEntry =
    "<dict><key>manufacturer</key><string>vdlk</string><key>name</key><string>Larkspan: Audio Output</string>"
    "<key>subtype</key><string>lksp</string><key>type</key><string>aurg</string><key>version</key><integer>1"
    "</integer></dict>";

struct AudioSourceTest : ::testing::Test {
    // Watchdog and fade timings in these tests advance only when a test calls advance or
    // runUntilIdle on this clock.
    dispatch::VirtualClock clock;
    std::shared_ptr<ASProvider> provider = std::make_shared<ASProvider>();
    // The element under test: a mixer in the SDK stereo float layout at 44100 Hz.
    std::shared_ptr<PVMixer> mixer = PVMixer::create(PVAudioStreamFormatStereoFloat(44100), 44100);
    std::shared_ptr<PVConnectionGraph> graph = PVConnectionGraph::make();
    // Holds every node made by node() for the whole test.
    std::vector<std::shared_ptr<PVConnectionGraphNode>> keep;
    std::filesystem::path dir;

    void SetUp() override {
        PVAudioSourceSetProvider(provider);
        audio::ManualDriver::install();
        // The directory name includes the process id and the test name, so concurrent runs and
        // successive tests never share a bundle directory.
        dir = std::filesystem::temp_directory_path() /
              ("audio-source-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
        // Writes a plist whose AudioComponents array holds only kASEntry.
        std::ofstream(dir / "Info.plist") << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                             "<plist version=\"1.0\"><dict><key>AudioComponents</key><array>"
                                          << kASEntry << "</array></dict></plist>\n";
        fnd::Bundle::setMainResourcePath(dir);
    }
    // Clears the provider, restores the default output driver factory and the resource path, then
    // deletes the bundle directory, so no test sees another's state.
    void TearDown() override {
        PVAudioSourceSetProvider(nullptr);
        audio::setOutputDriverFactory({});
        fnd::Bundle::setMainResourcePath("");
        std::filesystem::remove_all(dir);
    }
    // A node of another app's unit on this device (no bus peer), with a latency.
    std::shared_ptr<PVConnectionGraphNode> hostedNode(uint64_t latencyNs = 0) {
        // The component's subtype and manufacturer differ from the bundle entry, so setupElement
        // treats this port as another app's and asks the provider for a hosted source.
        auto port = std::make_shared<PVPort>();
        port->setType(PVPortTypeAudioSender);
        port->setAudioComponentDescription({audio::fourCC("aurg"), audio::fourCC("syn1"), audio::fourCC("acme")});
        port->setLatencyInNanoseconds(latencyNs);
        return node(port);
    }
    std::shared_ptr<PVConnectionGraphNode> node(const std::shared_ptr<PVPort>& port) {
        auto n = std::make_shared<PVConnectionGraphNode>(port, graph);
        keep.push_back(n);
        return n;
    }
    // Its component matches the bundle entry, so setupElement treats it as the app's own sender
    // and gives it a loopback source.
    std::shared_ptr<PVAudioSenderPort> senderPort() {
        return PVAudioSenderPort::create("Audio Output", "Output",
                                         {audio::fourCC("aurg"), audio::fourCC("lksp"), audio::fourCC("vdlk")});
    }
};

// The MIDI node gets no source: two sources come back in graph order (a, then b), each recorded
// under its port's key, and because the provider answers at once, the completion has already run
// once when setupElement returns.
TEST_F(AudioSourceTest, HostedSourcesAreBuiltAndTheCompletionRunsOnce) {
    auto a = hostedNode(), b = hostedNode();
    auto midi = std::make_shared<PVPort>();
    midi->setType(PVPortTypeMIDISender);
    int calls = 0;
    PVAudioSource::SourceRecord record;
    PVAudioSource::setupElement(mixer, {a, node(midi), b}, &record, [&] { ++calls; });
    EXPECT_EQ(calls, 1);
    ASSERT_EQ(mixer->sources().size(), 2u);
    EXPECT_EQ(mixer->sources()[0]->port(), a->port());
    EXPECT_EQ(record.size(), 2u);
    EXPECT_EQ(record[PVAudioSource::portKey(b->port().get())], mixer->sources()[1]);
}

// The first call, with a null record and a null completion, leaves one source in the mixer; an
// empty node list then still calls the completion exactly once and clears the mixer.
TEST_F(AudioSourceTest, EmptyNodeListEmptiesTheElementOnce) {
    PVAudioSource::setupElement(mixer, {hostedNode()}, nullptr, nullptr);
    int calls = 0;
    PVAudioSource::setupElement(mixer, {}, nullptr, [&] { ++calls; });
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(mixer->sources().empty());
}

// Watchdog at kHostedRequestWatchdog (10 s): nothing at 9.9 s, one call at 10.1 s; the late answer
// then goes to giveBackSource and never reaches the mixer.
TEST_F(AudioSourceTest, UnansweredHostedRequestCompletesAtTheWatchdogAndALateAnswerGoesBack) {
    provider->answer = false;
    auto a = hostedNode();
    int calls = 0;
    PVAudioSource::setupElement(mixer, {a}, nullptr, [&] { ++calls; });
    clock.advance(9.9);
    EXPECT_EQ(calls, 0);
    clock.advance(0.2);
    EXPECT_EQ(calls, 1);
    ASSERT_EQ(provider->waiting.size(), 1u);
    provider->waiting[0](std::make_shared<ASHostedSource>(a->port(), 44100));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(provider->givenBack.size(), 1u);
    EXPECT_TRUE(mixer->sources().empty());
}

// An answer before the watchdog completes once; advancing 11 s, past the watchdog, must not
// complete again.
TEST_F(AudioSourceTest, AnAnswerBeforeTheWatchdogCompletesOnceAndTheWatchdogStaysQuiet) {
    provider->answer = false;
    auto a = hostedNode();
    int calls = 0;
    PVAudioSource::setupElement(mixer, {a}, nullptr, [&] { ++calls; });
    provider->waiting[0](std::make_shared<ASHostedSource>(a->port(), 44100));
    EXPECT_EQ(calls, 1);
    clock.advance(11);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(mixer->sources().size(), 1u);
}

// b feeds a over inter-app audio, so a's total is its own 10 ms plus b's 5 ms, 15'000'000 ns; b
// alone gives 5 ms, and no nodes give 0.
TEST_F(AudioSourceTest, UpstreamLatencyAddsThroughInterAppAudio) {
    auto a = hostedNode(10'000'000), b = hostedNode(5'000'000);
    a->addSource(b.get());
    EXPECT_EQ(PVAudioSource::calculateUpstreamLatencyForNodes({a}), 15'000'000u);
    EXPECT_EQ(PVAudioSource::calculateUpstreamLatencyForNodes({b}), 5'000'000u);
    EXPECT_EQ(PVAudioSource::calculateUpstreamLatencyForNodes({}), 0u);
}

// The second setup, with the same node plus a hosted one, keeps the same loopback object at index
// 0 instead of creating a new one; creation has already switched the sender's loopback on.
TEST_F(AudioSourceTest, TheAppsOwnSenderGetsOneLoopbackSourceReusedAcrossChanges) {
    auto sender = senderPort();
    auto n = node(sender);
    PVAudioSource::setupElement(mixer, {n}, nullptr, nullptr);
    ASSERT_EQ(mixer->sources().size(), 1u);
    auto first = mixer->sources()[0];
    EXPECT_NE(std::dynamic_pointer_cast<PVLoopbackAudioUnitSource>(first), nullptr);
    EXPECT_TRUE(sender->loopbackConnected());
    PVAudioSource::setupElement(mixer, {n, hostedNode()}, nullptr, nullptr);
    EXPECT_EQ(mixer->sources()[0], first);
}

TEST_F(AudioSourceTest, LoopbackFadesOutOverHalfASliceAndInOverTheNext) {
    auto loop = std::make_shared<PVLoopbackAudioUnitSource>(senderPort(), 44100);
    PVCircularBuffer* ring = PVLoopbackAudioUnitSourceTestAccess::ring(*loop);
    const auto format = PVLoopbackAudioUnitSourceTestAccess::format(*loop);
    // Writes `frames` frames of 1.0 on every channel, stamped with the current host time, into the
    // ring the way a loopback read would.
    auto produce = [&](uint32_t frames) {
        audio::TimeStamp ts;
        ts.hostTime = PVCurrentTimeInHostTicks();
        ts.flags = audio::TimeStamp::hostTimeValid;
        auto* list = PVBPrepareEmptyBLWithFormat(ring, format, frames, &ts);
        for (uint32_t b = 0; b < list->count; ++b)
            for (uint32_t k = 0; k < frames; ++k) static_cast<float*>(list->buffers[b].data)[k] = 1.0f;
        PVBProduceBL(ring, &ts);
    };
    // One 512-frame output list is reused by every render and released at the end.
    audio::BufferList* out = PVAudioBufferListCreate(format, 512);
    auto at = [&](uint32_t k) { return static_cast<float*>(out->buffers[0].data)[k]; };
    const auto table = loop->functionTable();
    produce(512);
    // The render entry is called with a null time stamp throughout this test.
    table.render(loop.get(), out, 512, nullptr);  // silent at first: fades in
    EXPECT_FLOAT_EQ(at(0), 0.0f);
    EXPECT_NEAR(at(256), 0.5f, 1e-6);
    produce(256);
    // Only the 256 frames just produced are available, less than the 512-frame slice about to be
    // rendered.
    EXPECT_EQ(table.peek(loop.get(), nullptr), 256u);
    table.render(loop.get(), out, 512, nullptr);  // half a slice: fade out across it, then zero
    EXPECT_FLOAT_EQ(at(0), 1.0f);
    EXPECT_NEAR(at(128), 0.5f, 1e-6);
    EXPECT_FLOAT_EQ(at(300), 0.0f);
    // Running out of audio leaves the source idle until audio arrives again.
    EXPECT_TRUE(table.isIdle(loop.get()));
    produce(512);
    table.render(loop.get(), out, 512, nullptr);
    EXPECT_FLOAT_EQ(at(0), 0.0f);  // fades in again from 0
    EXPECT_NEAR(at(511), 511.0f / 512, 1e-6);

    // Priming: one slice of fade-out, then silence without consuming while the ring grows.
    produce(512);
    // Priming first fades out over a whole slice while still consuming the 512 frames.
    table.setPriming(loop.get(), true);
    table.render(loop.get(), out, 512, nullptr);
    EXPECT_NEAR(at(256), 0.5f, 1e-6);
    produce(512);
    // The allocation guard counts allocations only between these two flag changes, so it covers
    // just this render-thread call.
    allocation_guard::count = 0;
    allocation_guard::active = true;
    table.render(loop.get(), out, 512, nullptr);
    allocation_guard::active = false;
    EXPECT_EQ(allocation_guard::count, 0);
    EXPECT_FLOAT_EQ(at(10), 0.0f);
    // The render while priming outputs zeros and consumes nothing, so the 512 frames produced last
    // are still there.
    EXPECT_EQ(table.peek(loop.get(), nullptr), 512u);
    PVAudioBufferListRelease(out);
}

// The hub's view of the sender's node: one destination, so the sender taps its audio.
class ASSenderNode : public PVGraphNodeView {
public:
    // The same single port answers all three destination queries.
    std::vector<std::shared_ptr<PVPort>> destinations{std::make_shared<PVPort>()};
    std::vector<std::shared_ptr<PVPort>> destinationPorts() const override { return destinations; }
    std::vector<std::shared_ptr<PVPort>> downstreamPorts() const override { return destinations; }
    std::vector<std::shared_ptr<PVPort>> downstreamPortsWithoutIntermediatePorts() const override {
        return destinations;
    }
};

// Sender render callback: writes 0.5 to every channel and advances the counter at `ref` by one per
// frame.
audio::Status asRamp(void* ref, audio::RenderActionFlags*, const audio::TimeStamp*, uint32_t, uint32_t frames,
                     audio::BufferList* data) {
    auto* next = static_cast<uint32_t*>(ref);
    for (uint32_t k = 0; k < frames; ++k, ++*next)
        for (uint32_t b = 0; b < data->count; ++b)
            static_cast<float*>(data->buffers[b].data)[k] = 0.5f;
    return 0;
}

// Receiver render callback: hands the pull straight to the receiver port's render entry, with a
// null first argument.
audio::Status asReceive(void* ref, audio::RenderActionFlags*, const audio::TimeStamp* ts, uint32_t, uint32_t frames,
                        audio::BufferList* data) {
    PVAudioReceiverPortReceive(static_cast<PVAudioReceiverPort*>(ref), nullptr, data, frames, ts);
    return 0;
}

std::shared_ptr<audio::OutputUnit> asUnit(audio::RenderProc proc, void* ref) {
    return pvtest::makeStereoOutputUnit(proc, ref);
}

// End to end: the sender unit's audio reaches the receiver port's mixer through a loopback source.
TEST_F(AudioSourceTest, TheAppsSenderPortFeedsItsReceiverPortFadedIn) {
    uint32_t produced = 0;
    auto senderUnit = asUnit(asRamp, &produced);
    auto sender = PVAudioSenderPort::create("Audio Output", "Output",
                                            {audio::fourCC("aurg"), audio::fourCC("lksp"), audio::fourCC("vdlk")},
                                            senderUnit);
    auto hubNode = std::make_shared<ASSenderNode>();
    sender->setGraphNode(hubNode);
    // Lets the sender finish the work it scheduled on the clock when given its graph node.
    clock.runUntilIdle();

    auto receiver = PVAudioReceiverPort::create("Audio Input", "Input");
    auto receiverNode = node(receiver);
    receiverNode->addSource(node(sender).get());
    int completions = 0;
    receiver->setGraphNode(receiverNode, [&](const fnd::Error*) { ++completions; });
    clock.runUntilIdle();
    EXPECT_EQ(completions, 1);
    ASSERT_EQ(receiver->mixer()->sources().size(), 1u);
    EXPECT_NE(std::dynamic_pointer_cast<PVLoopbackAudioUnitSource>(receiver->mixer()->sources()[0]), nullptr);
    EXPECT_TRUE(receiver->connected());
    // Unmutes with a zero fade, so the level heard at the end is the source's own fade and not the
    // port's.
    receiver->unmuteWithFadeDuration(0.0, nullptr);

    auto receiverUnit = asUnit(asReceive, receiver.get());
    receiverUnit->start();
    ASSERT_NE(audio::ManualDriver::of(*senderUnit), nullptr);
    ASSERT_NE(audio::ManualDriver::of(*receiverUnit), nullptr);
    std::vector<float> heard;
    // Each of the 40 cycles pulls 512 frames from the sender, advances the clock by one slice
    // (512/44100 s), then pulls 512 from the receiver and keeps every second output sample: 20480
    // samples in all.
    for (int cycle = 0; cycle < 40; ++cycle) {
        audio::ManualDriver::of(*senderUnit)->pull(512);
        clock.advance(512.0 / 44100);
        auto out = audio::ManualDriver::of(*receiverUnit)->pull(512);
        for (size_t i = 0; i < out.size(); i += 2) heard.push_back(out[i]);
    }
    // Silence, then a fade-in, then the sender's audio at its level.
    size_t first = 0;
    while (first < heard.size() && heard[first] == 0.0f) ++first;
    // Sound must start at least 3000 samples before the end (index below 20480 - 3000 = 17480),
    // leaving room for the fade-in to finish.
    ASSERT_LT(first, heard.size() - 3000);
    EXPECT_LT(heard[first], 0.05f);
    // Rising 100 samples after the first nonzero one shows a fade-in rather than a jump to full
    // level.
    EXPECT_GT(heard[first + 100], heard[first]);
    EXPECT_NEAR(heard.back(), 0.5f, 1e-3);
    receiverUnit->stop();
    senderUnit->stop();
}

// Records the receiver port's notifications, in order.
struct ASNotes {
    // Notification names from the port, in arrival order; the empty name passed to addObserver
    // subscribes to every name the port posts.
    std::vector<std::string> names;
    fnd::NotificationCenter::Token token;
    explicit ASNotes(const std::shared_ptr<PVAudioReceiverPort>& port) {
        token = fnd::NotificationCenter::defaultCenter().addObserver(
            "", port, [this](const fnd::Notification& n) { names.push_back(n.name); });
    }
    // Removes the observer, so the lambda, which captures `this`, is not called after destruction.
    ~ASNotes() { fnd::NotificationCenter::defaultCenter().removeObserver(token); }
    int count(const std::string& name) const { return int(std::count(names.begin(), names.end(), name)); }
};

TEST_F(AudioSourceTest, ReceiverPortFollowsItsGraphNode) {
    auto receiver = PVAudioReceiverPort::create("Audio Input", "Input");
    auto a = hostedNode(), b = hostedNode();
    auto mine = node(receiver);
    mine->addSource(a.get());
    mine->addSource(b.get());
    ASNotes notes(receiver);
    receiver->setGraphNode(mine);
    EXPECT_EQ(notes.count(PVAudioReceiverPort::kPortAddedNotification), 2);
    EXPECT_EQ(receiver->mixer()->sources().size(), 2u);
    EXPECT_EQ(receiver->audioSources().size(), 2u);

    // The same node again: sources rebuilt, nothing added or removed, still announced.
    notes.names.clear();
    // Setting the same node again rebuilds the sources and announces the connections, but reports
    // no port added or removed.
    receiver->setGraphNode(mine);
    EXPECT_EQ(notes.count(PVAudioReceiverPort::kPortAddedNotification), 0);
    EXPECT_EQ(notes.count(PVAudioReceiverPort::kPortRemovedNotification), 0);
    EXPECT_GE(notes.count(PVAudioReceiverPort::kConnectionsChangedNotification), 1);

    // An upstream port's attributes 0 -> 2: reported, the sources are not rebuilt.
    const auto before = receiver->mixer()->sources();
    EXPECT_EQ(receiver->connectedPortAttributes(), 0);
    // Changing an upstream port's attributes updates what the receiver reports, while the mixer
    // keeps the same source objects, compared pointer by pointer.
    a->port()->setAttributes(2);
    EXPECT_EQ(receiver->connectedPortAttributes(), 2);
    EXPECT_EQ(receiver->mixer()->sources(), before);

    // Nil after two ports: two removals, then the connections change; still connected
    // while the removed sources fade out.
    notes.names.clear();
    // Clearing the node posts one removal per former port, and the connections-changed
    // notification comes last.
    receiver->setGraphNode(nullptr);
    EXPECT_EQ(notes.count(PVAudioReceiverPort::kPortRemovedNotification), 2);
    ASSERT_FALSE(notes.names.empty());
    EXPECT_EQ(notes.names.back(), PVAudioReceiverPort::kConnectionsChangedNotification);
    // While the removed sources fade out, connected matches the mixer's active sources; 0.5 s
    // later it is false.
    EXPECT_EQ(receiver->connected(), receiver->mixer()->hasActiveSources());
    clock.advance(0.5);
    EXPECT_FALSE(receiver->connected());
}

// A hosted source that confirms a mute at once, or never.
class ASMutableSource : public ASHostedSource {
public:
    using ASHostedSource::ASHostedSource;
    // When false, mute and unmute requests are counted but their completions never run.
    bool confirms = true;
    int requests = 0;
    bool isHostedUnitSource() const override { return true; }
    void muteWithCompletion(std::function<void(const fnd::Error*)> c) override {
        ++requests;
        if (confirms) c(nullptr);
    }
    // Unmute takes the same path as mute, so both count as requests and both confirm or stay
    // silent together.
    void unmuteWithCompletion(std::function<void(const fnd::Error*)> c) override { muteWithCompletion(std::move(c)); }
};

// One receiver is reused across all cases, with setSources replacing the previous case's source
// before each mute.
TEST_F(AudioSourceTest, MutingHostedSourcesTimesOutOnce) {
    auto receiver = PVAudioReceiverPort::create("Audio Input", "Input");
    struct Case {
        const char* name;
        bool hosted, confirms;
        int64_t code;  // 0: no error
    } cases[] = {
        {"no hosted source: at once, no error", false, true, 0},
        {"confirmed: no error", true, true, 0},
        {"never confirmed: Timed out after 0.5 s", true, false, -50},
    };
    for (const auto& c : cases) {
        auto port = std::make_shared<PVPort>();
        std::shared_ptr<PVAudioSource> source;
        if (c.hosted) {
            auto m = std::make_shared<ASMutableSource>(port, 44100);
            m->confirms = c.confirms;
            source = m;
        } else {
            source = std::make_shared<ASHostedSource>(port, 44100);
        }
        receiver->mixer()->setSources({source});
        int calls = 0;
        int64_t code = 0;
        std::string text;
        // With a null node, every source in the mixer counts as outside the node and gets a mute
        // request.
        receiver->muteSourcesNotInGraphNode(nullptr, [&](const fnd::Error* e) {
            ++calls;
            if (e) {
                code = e->code();
                text = e->localizedDescription();
            }
        });
        // Only the error case is checked for no call at once, because a completion without error
        // may arrive immediately.
        if (c.code) {
            EXPECT_EQ(calls, 0) << c.name;
        }
        clock.advance(0.4);
        if (c.code) {
            EXPECT_EQ(calls, 0) << c.name;
        }
        // At 2.4 s every case has completed exactly once; the unconfirmed case, silent at 0.4 s,
        // reports code -50 with the text "Timed out".
        clock.advance(2.0);
        EXPECT_EQ(calls, 1) << c.name;
        EXPECT_EQ(code, c.code) << c.name;
        if (c.code) {
            EXPECT_EQ(text, "Timed out") << c.name;
        }
    }
}

}  // namespace
