// A receiver port hosting another app's unit end to end: the graph set-up asks the
// source manager, the loader instantiates a stand-in of the other app's generator, the
// receiver's render thread pulls it through its mixer.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <thread>

#include "pavirel/graph/PVConnectionGraph.h"
#include "pavirel/graph/PVConnectionGraphNode.h"
#include "pavirel/ports/PVAudioReceiverPort.h"
#include "pavirel/ports/PVAudioUnitSourceManager.h"
#include "pavirel/ports/testing/RemoteGeneratorFixture.h"
#include "pavirel/types/PVPeer.h"
#include "pavirel/util/PVAudioBufferList.h"
#include "pavirel/util/PVHostTime.h"
#include "platform/audio/InterAppNodeServer.h"
#include "platform/audio/InterAppRemoteNode.h"
#include "platform/audio/OtherAppComponents.h"
#include "platform/audio/OutputUnit.h"
#include "platform/audio/StandInNode.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/NotificationCenter.h"

namespace allocation_guard {
extern thread_local bool active;
extern thread_local int count;
}  // namespace allocation_guard

namespace {

constexpr audio::ComponentDescription kRHEffect{audio::component::typeRemoteEffect, audio::fourCC("rhfx"),
                                                audio::fourCC("test")};
constexpr audio::ComponentDescription kRHGenerator{audio::component::typeRemoteGenerator,
                                                   audio::fourCC("rhgn"), audio::fourCC("test")};

struct RHList {
    std::vector<float> l = std::vector<float>(4096), r = std::vector<float>(4096);
    audio::BufferList list{};
    explicit RHList(uint32_t frames) {
        list.count = 2;
        list.buffers[0] = {1, frames * 4, l.data()};
        list.buffers[1] = {1, frames * 4, r.data()};
    }
};

// The offset d with out[k] == standInSample(k + d) for every k, or -1.
int rhAlignment(const std::vector<float>& out, uint32_t frames, float gain) {
    for (int d = 0; d < 997; ++d) {
        bool all = true;
        for (uint32_t k = 0; k < frames && all; ++k)
            all = std::abs(out[k] - gain * audio::standInSample(double(k + d), 0)) < 1e-6f;
        if (all) return d;
    }
    return -1;
}

// The virtual clock, made before the fixture's ports and graph and dropped after them.
class ReceiverHostingClockTest : public ::testing::Test {
  protected:
    dispatch::VirtualClock clock;
};

class ReceiverHostingTest : public pvtest::RemoteGeneratorFixture<ReceiverHostingClockTest> {
  protected:
    void SetUp() override {
        setUpRemoteGenerator(kRHGenerator);
        receiver = PVAudioReceiverPort::create("Audio Input", "Input");
    }
    void TearDown() override {
        receiver.reset();
        clock.advance(3);
        tearDownRemoteGenerator();
        audio::OtherAppComponents::unregister(kRHEffect);
        clock.runUntilIdle();
    }
    std::shared_ptr<PVAudioUnitSource> host() {
        makeReceiverNodes();
        int completions = 0;
        receiver->setGraphNode(receiverNode, [&](const fnd::Error*) { ++completions; });
        clock.runUntilIdle();
        EXPECT_EQ(completions, 1);
        if (receiver->mixer()->sources().size() != 1) return nullptr;
        return std::dynamic_pointer_cast<PVAudioUnitSource>(receiver->mixer()->sources()[0]);
    }
};

TEST_F(ReceiverHostingTest, HostsTheGeneratorFadesItInAndSilencesItOnDisconnect) {
    auto source = host();
    ASSERT_NE(source, nullptr);
    EXPECT_TRUE(source->isReady());
    EXPECT_EQ(remote->launchState(), 1);
    receiver->unmuteWithFadeDuration(0.0, nullptr);
    bool unmuted = false;
    receiver->unmuteSourcesWithCompletion([&](const fnd::Error* e) { unmuted = !e; });
    RHList out(512);
    float firstHeard = 0;
    int heardAt = -1;
    for (int slice = 0; slice < 60; ++slice) {
        allocation_guard::count = 0;
        allocation_guard::active = true;
        PVAudioReceiverPortReceive(receiver.get(), nullptr, &out.list, 512, nullptr);
        allocation_guard::active = false;
        ASSERT_EQ(allocation_guard::count, 0) << "slice " << slice;
        if (heardAt < 0)
            for (uint32_t k = 0; k < 512; ++k)
                if (out.l[k] != 0.0f) {
                    heardAt = slice;
                    firstHeard = out.l[k];
                    break;
                }
        clock.advance(512.0 / 44100);
    }
    EXPECT_TRUE(unmuted);
    ASSERT_GE(heardAt, 0);
    // It faded in: the first sound is far below the generator's own level...
    EXPECT_LT(std::abs(firstHeard), 0.01f);
    // ...and now the receiver plays the generator's samples exactly, in order.
    EXPECT_GE(rhAlignment(out.l, 512, 1.0f), 0);

    int disconnected = 0, disposing = 0;
    auto& center = fnd::NotificationCenter::defaultCenter();
    auto t1 = center.addObserver(PVAudioUnitSource::kDisconnectedNotification, source,
                                 [&](const fnd::Notification&) { ++disconnected; });
    auto t2 = center.addObserver(PVAudioUnitSource::kWillDisposeNotification, source,
                                 [&](const fnd::Notification&) { ++disposing; });
    auto* node = static_cast<audio::StandInNode*>(source->audioUnit().v2AudioUnit.get());
    node->failRenders(audio::status::noConnection);
    for (int slice = 0; slice < 20; ++slice) {
        PVAudioReceiverPortReceive(receiver.get(), nullptr, &out.list, 512, nullptr);
        clock.advance(512.0 / 44100);
    }
    EXPECT_EQ(disconnected, 1);
    EXPECT_EQ(disposing, 1);
    EXPECT_FALSE(source->isReady());
    for (uint32_t k = 0; k < 512; ++k) ASSERT_EQ(out.l[k], 0.0f) << k;
    center.removeObserver(t1);
    center.removeObserver(t2);
}

TEST_F(ReceiverHostingTest, AHostedGeneratorsOwnLatencyMovesItsAudioBackInTime) {
    remote->setLatencyInNanoseconds(5'000'000);
    auto source = host();
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->totalUpstreamLatency(), 5'000'000u);
    // The audio it makes for a slice is stamped that much before the slice's time.
    const uint64_t now = PVCurrentTimeInHostTicks();
    audio::TimeStamp ts;
    ts.flags = audio::TimeStamp::hostTimeValid;
    ts.hostTime = now;
    PVAudioUnitSourceReceive(source.get(), &ts, 512);
    audio::TimeStamp first;
    ASSERT_EQ(PVAudioUnitSourcePeek(source.get(), &first), 512u);
    EXPECT_NEAR(double(now - first.hostTime), double(PVHostTicksFromSeconds(0.005)), 1.0);
}

// Its graph and then the app let go of a receiver hosting the generator: the dying node
// takes the port out of the graph (its notices name the port that went, found through the
// sources it recorded), and the port's destruction hands the still fading hosted source
// back in its own name at once: the manager starts the teardown within one render cycle
// and finishes it within the will-disconnect request's bound.
TEST_F(ReceiverHostingTest, DestroyedItLeavesTheGraphAndTheManagerTearsTheHostedUnitDown) {
    auto source = host();
    ASSERT_NE(source, nullptr);
    auto manager = PVAudioUnitSourceManager::existingSharedManager();
    ASSERT_TRUE(manager->holds(source.get()));
    // Asked for in the port's name, not its mixer's; the mixer describes itself by its port.
    EXPECT_EQ(PVAudioSourceGetOwner(source.get()), static_cast<const PVAudioUnitSourceOwner*>(receiver.get()));
    EXPECT_NE(receiver->mixer()->description().find(" for " + receiver->description() + ">"), std::string::npos);

    auto& center = fnd::NotificationCenter::defaultCenter();
    const void* receiverAddress = static_cast<const fnd::Object*>(receiver.get());
    std::vector<std::string> notes;
    std::vector<std::shared_ptr<PVPort>> named;
    std::vector<bool> held;
    std::vector<fnd::NotificationCenter::Token> tokens;
    for (const char* name : {PVAudioReceiverPort::kPortInterAppAudioUnitDisconnectedNotification,
                             PVAudioReceiverPort::kPortRemovedNotification,
                             PVAudioReceiverPort::kConnectionsChangedNotification})
        tokens.push_back(center.addObserver(name, receiverAddress, [&](const fnd::Notification& n) {
            notes.push_back(n.name);
            named.push_back(n.userInfo.objectAs<PVPort>("port"));
            held.push_back(n.objectRef != nullptr);
        }));
    int disposing = 0;
    tokens.push_back(center.addObserver(PVAudioUnitSource::kWillDisposeNotification, source,
                                        [&](const fnd::Notification&) { ++disposing; }));
    std::weak_ptr<PVMixer> mixer = receiver->mixer();
    std::weak_ptr<PVAudioReceiverPort> weakReceiver = receiver;
    receiverNode.reset();  // the graph lets go of its node (which holds the port)
    receiver.reset();
    ASSERT_TRUE(weakReceiver.expired());
    EXPECT_TRUE(mixer.expired());
    // The mixer's sources changed, the hosted unit and its port went, the graph changed;
    // then the destructor's own notice.
    EXPECT_EQ(notes, (std::vector<std::string>{PVAudioReceiverPort::kConnectionsChangedNotification,
                                               PVAudioReceiverPort::kPortInterAppAudioUnitDisconnectedNotification,
                                               PVAudioReceiverPort::kPortRemovedNotification,
                                               PVAudioReceiverPort::kConnectionsChangedNotification,
                                               PVAudioReceiverPort::kConnectionsChangedNotification}));
    EXPECT_EQ(named, (std::vector<std::shared_ptr<PVPort>>{nullptr, remote, remote, nullptr, nullptr}));
    // Nothing may hold a port being destroyed: its last notice names it by address only.
    EXPECT_EQ(held, (std::vector<bool>{true, true, true, true, false}));
    EXPECT_TRUE(source->sources().empty());

    // One render cycle later the teardown runs; no other owner's wait is involved.
    clock.advance(512.0 / 44100);
    EXPECT_TRUE(source->willBeTornDown() || source->isTornDown());
    EXPECT_EQ(remote->launchState(), 0);
    clock.advance(PVAudioUnitSourceManager::kWillDisconnectWatchdog);
    EXPECT_TRUE(source->isTornDown());
    EXPECT_EQ(disposing, 1);
    EXPECT_TRUE(source->audioUnit().empty());
    EXPECT_FALSE(manager->holds(source.get()));
    EXPECT_EQ(manager->reservationCount(), 0u);
    EXPECT_EQ(manager->releaseRequestCount(), 0u);
    for (auto& t : tokens) center.removeObserver(t);
}

// The other app's port carries the level meter: while it has a block, the receiver's mixer
// hands it the hosted generator's levels in the mix 60 times a second; the hosted source
// follows the port's block, set before or after hosting.
TEST_F(ReceiverHostingTest, TheHostedPortsLevelMeteringBlockHearsItsAudioInTheMix) {
    std::vector<std::pair<double, double>> early;
    remote->setLevelMeteringBlock([&](double average, double peak) { early.emplace_back(average, peak); });
    auto source = host();
    ASSERT_NE(source, nullptr);
    EXPECT_TRUE(receiver->mixer()->levelMeteringRunning());
    remote->setLevelMeteringBlock(nullptr);
    EXPECT_FALSE(receiver->mixer()->levelMeteringRunning());
    EXPECT_FALSE(bool(source->levelMeteringBlock()));

    int sourceChanges = 0;
    auto token = source->observe("levelMeteringBlock", fnd::ObservingOptions::None,
                                 [&](const fnd::KeyValueChange&) { ++sourceChanges; });
    std::vector<std::pair<double, double>> levels;
    remote->setLevelMeteringBlock([&](double average, double peak) { levels.emplace_back(average, peak); });
    EXPECT_EQ(sourceChanges, 1);
    EXPECT_TRUE(bool(source->levelMeteringBlock()));
    EXPECT_TRUE(receiver->mixer()->levelMeteringRunning());
    receiver->unmuteWithFadeDuration(0.0, nullptr);
    receiver->unmuteSourcesWithCompletion(nullptr);
    RHList out(512);
    auto play = [&](int slices) {
        for (int slice = 0; slice < slices; ++slice) {
            PVAudioReceiverPortReceive(receiver.get(), nullptr, &out.list, 512, nullptr);
            clock.advance(512.0 / 44100);
        }
    };
    play(86);  // about one second
    EXPECT_GE(levels.size(), 57u);
    EXPECT_LE(levels.size(), 61u);
    ASSERT_FALSE(levels.empty());
    // The generator's loudest sample is 997/2048; its average power lies below its peak.
    EXPECT_NEAR(levels.back().second, 20 * std::log10(997.0 / 2048), 0.5);
    EXPECT_LT(levels.back().first, levels.back().second);
    EXPECT_GT(levels.back().first, -40.0);

    // The port lets go of its block: metering stops, and no level arrives any more.
    remote->setLevelMeteringBlock(nullptr);
    EXPECT_EQ(sourceChanges, 2);
    EXPECT_FALSE(receiver->mixer()->levelMeteringRunning());
    const size_t before = levels.size();
    play(20);
    EXPECT_EQ(levels.size(), before);
    EXPECT_TRUE(early.empty());  // no time passed while it was set
}

TEST_F(ReceiverHostingTest, HostedEffectHearsItsUpstreamGeneratorThroughItsMixer) {
    audio::OtherAppComponents::registerNode(kRHEffect, "Delay", [](const audio::ComponentDescription& d) {
        return std::make_shared<audio::StandInNode>(d, audio::StandInNode::Kind::Effect);
    });
    auto delayPeer = PVPeer::localStandInPeerWithName("Delay", std::nullopt, std::nullopt, "3.1.0");
    auto effect = std::make_shared<PVPort>();
    effect->setType(PVPortTypeAudioFilter);
    effect->setName("Delay");
    effect->setAudioComponentDescription(kRHEffect);
    effect->setPeer(delayPeer);
    receiverNode = std::make_shared<PVConnectionGraphNode>(receiver, graph);
    auto effectNode = std::make_shared<PVConnectionGraphNode>(effect, graph);
    remoteNode = std::make_shared<PVConnectionGraphNode>(remote, graph);
    effectNode->addSource(remoteNode.get());
    receiverNode->addSource(effectNode.get());
    int completions = 0;
    receiver->setGraphNode(receiverNode, [&](const fnd::Error*) { ++completions; });
    clock.runUntilIdle();
    EXPECT_EQ(completions, 1);
    ASSERT_EQ(receiver->mixer()->sources().size(), 1u);
    auto fx = std::dynamic_pointer_cast<PVAudioUnitSource>(receiver->mixer()->sources()[0]);
    ASSERT_NE(fx, nullptr);
    ASSERT_EQ(fx->sources().size(), 1u);
    EXPECT_EQ(fx->sources()[0]->port(), remote);
    receiver->unmuteWithFadeDuration(0.0, nullptr);
    receiver->unmuteSourcesWithCompletion(nullptr);
    RHList out(512);
    for (int slice = 0; slice < 80; ++slice) {
        PVAudioReceiverPortReceive(receiver.get(), nullptr, &out.list, 512, nullptr);
        clock.advance(512.0 / 44100);
    }
    // The generator's samples, through the effect's gain of 0.5.
    EXPECT_GE(rhAlignment(out.l, 512, 0.5f), 0);
}

// The app behind a node published over the node server's socket: its output unit renders
// the stand-in generator's samples by sample time.
audio::Status rhPublishedRender(void*, audio::RenderActionFlags*, const audio::TimeStamp* ts, uint32_t,
                                uint32_t frames, audio::BufferList* data) {
    auto* out = static_cast<float*>(data->buffers[0].data);
    for (uint32_t f = 0; f < frames; ++f) {
        out[2 * f] = audio::standInSample(ts->sampleTime + f, 0);
        out[2 * f + 1] = audio::standInSample(ts->sampleTime + f, 1);
    }
    return audio::status::ok;
}

TEST_F(ReceiverHostingTest, ANodeReachedOverItsSocketIsPulledWithoutAllocating) {
    // The node at the receiver's rate, and at another one (its audio converted on the way).
    for (const double nodeRate : {44100.0, 48000.0}) {
        SCOPED_TRACE(nodeRate);
        const std::filesystem::path dir =
            std::filesystem::temp_directory_path() / ("lk-rh-nodes-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        ::setenv("LARKSPAN_IAA_DIR", dir.c_str(), 1);
        std::shared_ptr<audio::Unit> made;
        audio::Component::find({audio::component::typeOutput, audio::component::subtypeRemoteIO,
                                audio::component::manufacturerSystem})
            ->newInstance(&made);
        auto app = std::dynamic_pointer_cast<audio::OutputUnit>(made);
        ASSERT_NE(app, nullptr);
        app->setStreamFormat(audio::Scope::Input, 0, audio::StreamFormat::floatInterleaved(nodeRate, 2));
        app->setRenderCallback(audio::Scope::Input, 0, {rhPublishedRender, nullptr});
        app->initialize();
        app->publish(kRHGenerator, "Synth", 1);
        std::string path;
        for (const auto& e : std::filesystem::directory_iterator(dir)) path = e.path().string();
        ASSERT_FALSE(path.empty());
        // What discovery hands the loader for another process's node (this process's own are
        // not offered as other apps', so the factory connects to it by its path).
        audio::OtherAppComponents::registerNode(kRHGenerator, "Synth", [path](const audio::ComponentDescription& d) {
            std::shared_ptr<audio::InterAppRemoteNode> node;
            audio::InterAppRemoteNode::connect(path, d, "", dispatch::Clock::now() + 10, &node);
            return node;
        });

        auto source = host();
        ASSERT_NE(source, nullptr);
        auto* node = dynamic_cast<audio::InterAppRemoteNode*>(source->audioUnit().v2AudioUnit.get());
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->remoteFormat().sampleRate, nodeRate);
        receiver->unmuteWithFadeDuration(0.0, nullptr);
        receiver->unmuteSourcesWithCompletion(nullptr);
        RHList out(512);
        double power = 0;
        // A cycle waits for the node's answer at most InterAppRemoteNode::kRenderAnswerLimit of
        // real time and is silent without it; on a starved machine the node's thread may miss
        // that now and then. The slice judged below is one whose cycle, and the one before,
        // were answered: past the 60th slice, render on (bounded) until the last two were.
        int answeredInARow = 0;
        for (int slice = 0; slice < 60 || (answeredInARow < 2 && slice < 200); ++slice) {
            const uint64_t answered = node->cyclesRendered();
            allocation_guard::count = 0;
            allocation_guard::active = true;
            PVAudioReceiverPortReceive(receiver.get(), nullptr, &out.list, 512, nullptr);
            allocation_guard::active = false;
            ASSERT_EQ(allocation_guard::count, 0) << "slice " << slice;
            answeredInARow = node->cyclesRendered() > answered ? answeredInARow + 1 : 0;
            clock.advance(512.0 / 44100);
        }
        ASSERT_GE(answeredInARow, 2) << "the node missed its answer limit slice after slice";
        for (float v : out.l) power += double(v) * v;
        EXPECT_GT(node->cyclesRendered(), 0u);
        if (nodeRate == 44100) {
            // The other side's samples, in order, after the fade-in.
            EXPECT_GE(rhAlignment(out.l, 512, 1.0f), 0);
        } else {
            EXPECT_GT(power / 512, 1e-3);  // its sound, at another rate: not silence
        }

        receiver->setGraphNode(nullptr);
        clock.advance(3);
        audio::InterAppNodeServer::shared().unpublish(app.get());  // its serving thread has ended
        app.reset();
        ::unsetenv("LARKSPAN_IAA_DIR");
        std::filesystem::remove_all(dir);
    }
}

TEST_F(ReceiverHostingTest, RenderThreadRacesAttachDetachAndRateChanges) {
    auto source = host();
    ASSERT_NE(source, nullptr);
    source->unmuteWithCompletion(nullptr);
    std::atomic<bool> stop{false};
    std::thread render([&] {
        RHList out(512);
        audio::TimeStamp ts;
        ts.flags = audio::TimeStamp::hostTimeValid;
        while (!stop.load()) {
            ts.hostTime += 11'609'977;
            PVAudioUnitSourceReceive(source.get(), &ts, 512);
            PVAudioUnitSourceRender(source.get(), &out.list, 512, &ts);
        }
    });
    for (int i = 0; i < 40; ++i) {
        source->setSampleRate(i % 2 ? 48000 : 44100);
        source->cleanupAudioUnit();
        std::shared_ptr<audio::Unit> unit;
        audio::Component::find(kRHGenerator)->newInstance(&unit);
        std::optional<fnd::Error> error;
        EXPECT_TRUE(source->setAudioUnit({PVHostedAudioUnitTypeIAA, unit, nullptr}, &error));
        clock.runUntilIdle();
    }
    stop.store(true);
    render.join();
    EXPECT_TRUE(source->isReady());
}

}  // namespace
