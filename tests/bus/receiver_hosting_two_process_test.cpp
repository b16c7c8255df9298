// A receiver port hosting another process's inter-app node, through the real source set-up,
// source manager, loader and mixer: it hears the other app's output, and once the receiver
// is destroyed the hosted unit is torn down within one render cycle (on the dispatch clock)
// and the other app sees its host leave. Every wait for the other process is bounded.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pavirel/graph/PVConnectionGraph.h"
#include "pavirel/graph/PVConnectionGraphNode.h"
#include "pavirel/ports/PVAudioReceiverPort.h"
#include "pavirel/ports/PVAudioUnitSource.h"
#include "pavirel/ports/PVAudioUnitSourceManager.h"
#include "pavirel/types/PVPeer.h"
#include "platform/audio/OtherAppComponents.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/NotificationCenter.h"
#include "testing/ChildProcess.h"

namespace {

namespace fs = std::filesystem;

const audio::ComponentDescription kRHTPNode{audio::component::typeRemoteGenerator, audio::fourCC("rxhp"),
                                            audio::fourCC("test")};
constexpr uint32_t kRHTPFrames = 512;
constexpr double kRHTPRate = 44100;

class ReceiverHostingTwoProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("lk-rhtp-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir / "nodes");
        ::setenv("LARKSPAN_IAA_DIR", (dir / "nodes").c_str(), 1);
        audio::OtherAppComponents::setHostURL("rhtp-host://");
        ASSERT_TRUE(publisher.start({std::string(LK_BINARY_DIR) + "/tests/iaa-publisher", "--left", "0.5", "--right",
                                     "0.25", "aurg", "rxhp", "test"},
                                    {"LARKSPAN_IAA_DIR=" + (dir / "nodes").string(), "SDL_AUDIODRIVER=dummy",
                                     lktest::leakCheckOptions()},
                                    1));
        ASSERT_NE(publisher.waitFor("published", 20), "");
        PVAudioSourceSetProvider(nullptr);  // the set-up asks the shared source manager
        PVAudioUnitSourceManager::setSharedManager(PVAudioUnitSourceManager::create());
        peer = PVPeer::localStandInPeerWithName("iaa-publisher", std::nullopt, std::nullopt, "3.1.0");
        peer->setPresent(true);
        remote = std::make_shared<PVPort>();
        remote->setType(PVPortTypeAudioSender);
        remote->setName("Audio Output");
        remote->setAudioComponentDescription(kRHTPNode);
        remote->setPeer(peer);
    }
    void TearDown() override {
        receiver.reset();
        clock.advance(3);
        PVAudioUnitSourceManager::setSharedManager(nullptr);
        clock.runUntilIdle();
        if (publisher.pid() > 0) publisher.stop(SIGKILL, 10);
        fs::remove_all(dir / "nodes");
        fs::create_directories(dir / "nodes");
        audio::OtherAppComponents::refreshPublishedNodes();  // withdraws what was found
        audio::OtherAppComponents::setHostURL("");
        ::unsetenv("LARKSPAN_IAA_DIR");
        fs::remove_all(dir);
    }
    // Polls `done`, settling the virtual clock, for at most `seconds` of real time.
    bool within(double seconds, const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            clock.runUntilIdle();
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        clock.runUntilIdle();
        return done();
    }
    // One render cycle of the receiver; the last frame of each channel.
    std::pair<float, float> pull() {
        std::vector<float> l(kRHTPFrames), r(kRHTPFrames);
        audio::BufferList list{};
        list.count = 2;
        list.buffers[0] = {1, kRHTPFrames * 4, l.data()};
        list.buffers[1] = {1, kRHTPFrames * 4, r.data()};
        PVAudioReceiverPortReceive(receiver.get(), nullptr, &list, kRHTPFrames, nullptr);
        clock.advance(kRHTPFrames / kRHTPRate);
        return {l.back(), r.back()};
    }

    dispatch::VirtualClock clock;
    fs::path dir;
    lktest::ChildProcess publisher;
    std::shared_ptr<PVPeer> peer;
    std::shared_ptr<PVPort> remote;
    std::shared_ptr<PVConnectionGraph> graph = PVConnectionGraph::make();
    std::shared_ptr<PVConnectionGraphNode> receiverNode, remoteNode;
    std::shared_ptr<PVAudioReceiverPort> receiver;
};

TEST_F(ReceiverHostingTwoProcess, DestroyingTheReceiverTearsTheOtherAppsUnitDownAndItsHostLeaves) {
    receiver = PVAudioReceiverPort::create("Audio Input", "Input");
    receiverNode = std::make_shared<PVConnectionGraphNode>(receiver, graph);
    remoteNode = std::make_shared<PVConnectionGraphNode>(remote, graph);
    receiverNode->addSource(remoteNode.get());
    int completions = 0;
    receiver->setGraphNode(receiverNode, [&](const fnd::Error*) { ++completions; });
    ASSERT_TRUE(within(20, [&] { return completions == 1; }));
    ASSERT_EQ(receiver->mixer()->sources().size(), 1u);
    auto source = std::dynamic_pointer_cast<PVAudioUnitSource>(receiver->mixer()->sources()[0]);
    ASSERT_NE(source, nullptr);
    ASSERT_TRUE(within(20, [&] { return source->isReady(); }));
    EXPECT_EQ(remote->launchState(), 1);
    EXPECT_NE(publisher.waitFor("iaa connected rhtp-host://", 10), "");

    // It plays the other app's output (0.5 and 0.25) once faded in. A cycle whose answer
    // came too late on a busy machine is silent: pull on, bounded, until one was heard.
    receiver->unmuteWithFadeDuration(0.0, nullptr);
    receiver->unmuteSourcesWithCompletion(nullptr);
    std::pair<float, float> heard{0, 0};
    for (int cycle = 0; cycle < 400 && heard != std::pair<float, float>{0.5f, 0.25f}; ++cycle) heard = pull();
    EXPECT_FLOAT_EQ(heard.first, 0.5f);
    EXPECT_FLOAT_EQ(heard.second, 0.25f);

    auto manager = PVAudioUnitSourceManager::existingSharedManager();
    ASSERT_TRUE(manager->holds(source.get()));
    int disposing = 0;
    auto token = fnd::NotificationCenter::defaultCenter().addObserver(
        PVAudioUnitSource::kWillDisposeNotification, source, [&](const fnd::Notification&) { ++disposing; });

    // The app lets its receiver go (and the graph node that holds it): within one render
    // cycle the unit is gone...
    std::weak_ptr<PVAudioReceiverPort> weakReceiver = receiver;
    receiverNode.reset();
    receiver.reset();
    ASSERT_TRUE(weakReceiver.expired());
    clock.advance(kRHTPFrames / kRHTPRate);
    EXPECT_EQ(disposing, 1);
    EXPECT_TRUE(source->isTornDown());
    EXPECT_TRUE(source->audioUnit().empty());
    EXPECT_FALSE(manager->holds(source.get()));
    EXPECT_EQ(remote->launchState(), 0);
    // ...and the other app sees its host leave.
    EXPECT_NE(publisher.waitFor("iaa disconnected", 10), "");
    fnd::NotificationCenter::defaultCenter().removeObserver(token);
}

}  // namespace
