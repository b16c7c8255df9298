// A receiver port inside the controller, hosting another app's generator through the
// source manager into its mixer: "connected" follows the graph node and then the mixer's
// fading sources, so the controller posts its disconnected notification only when the last
// source has faded; the hosted unit's news become the port's own; removing the port from
// the controller detaches it from the graph.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "pavirel/controller/PVControllerNotifications.h"
#include "pavirel/controller/PVPavirelController.h"
#include "pavirel/controller/testing/ControllerFixture.h"
#include "pavirel/ports/testing/RemoteGeneratorFixture.h"
#include "pavirel/graph/PVConnectionGraph.h"
#include "pavirel/graph/PVConnectionGraphNode.h"
#include "pavirel/ports/PVAudioReceiverPort.h"
#include "pavirel/ports/PVAudioUnitSource.h"
#include "pavirel/ports/PVAudioUnitSourceManager.h"
#include "pavirel/types/PVPeer.h"
#include "platform/audio/OtherAppComponents.h"
#include "platform/audio/StandInNode.h"
#include "platform/foundation/NotificationCenter.h"

namespace {

constexpr audio::ComponentDescription kRCGenerator{audio::component::typeRemoteGenerator, audio::fourCC("rcgn"),
                                                   audio::fourCC("test")};

// Counts the notifications of each name (any object) and keeps the port each last named.
struct RCNotes {
    explicit RCNotes(std::initializer_list<const char*> names) {
        for (const char* name : names)
            tokens.push_back(fnd::NotificationCenter::defaultCenter().addObserver(
                name, nullptr, [this, name](const fnd::Notification& n) {
                    ++count[name];
                    lastPort[name] = n.userInfo.objectAs<PVPort>("port");
                }));
    }
    ~RCNotes() {
        for (auto& t : tokens) fnd::NotificationCenter::defaultCenter().removeObserver(t);
    }
    std::map<std::string, int> count;
    std::map<std::string, std::shared_ptr<PVPort>> lastPort;
    std::vector<fnd::NotificationCenter::Token> tokens;
};

class ReceiverConnectionTest : public pvtest::RemoteGeneratorFixture<pvtest::ControllerTest> {
  protected:
    void SetUp() override {
        pvtest::ControllerTest::SetUp();
        setUpRemoteGenerator(kRCGenerator);
        controller = make();
        receiver = PVAudioReceiverPort::create("Audio Input", "Input");
        controller->addReceiverPort(receiver);
        clock.runUntilIdle();
    }
    void TearDown() override {
        receiver.reset();
        controller.reset();
        clock.advance(3);
        tearDownRemoteGenerator();
        clock.runUntilIdle();
        pvtest::ControllerTest::TearDown();
    }
    // The hub's graph: the generator feeds the receiver; applied as the controller applies one.
    void connect() {
        makeReceiverNodes();
        receiver->setGraphNode(receiverNode, [](const fnd::Error*) {});
        controller->respondToPortConnectionChange();
        clock.runUntilIdle();
    }
    void disconnect() {
        receiver->setGraphNode(nullptr, [](const fnd::Error*) {});
        controller->respondToPortConnectionChange();
        clock.runUntilIdle();
    }

    std::shared_ptr<PVPavirelController> controller;
};

TEST_F(ReceiverConnectionTest, DisconnectedOnlyOnceTheLastSourceHasFadedAndTheHostedUnitsNewsArePassedOn) {
    RCNotes notes({kPVConnectedNotification, kPVDisconnectedNotification,
                   PVAudioReceiverPort::kPortInterAppAudioUnitWillInitializeNotification,
                   PVAudioReceiverPort::kPortInterAppAudioUnitConnectedNotification,
                   PVAudioReceiverPort::kPortInterAppAudioUnitDisconnectedNotification,
                   PVAudioReceiverPort::kPortRemovedNotification});
    int connectedChanges = 0, mixerPathChanges = 0;
    auto t1 = receiver->observe("connected", fnd::ObservingOptions::None, [&](const auto&) { ++connectedChanges; });
    auto t2 = receiver->observe("mixer.hasActiveSources", fnd::ObservingOptions::None,
                                [&](const auto&) { ++mixerPathChanges; });

    connect();
    EXPECT_TRUE(receiver->connected());
    EXPECT_TRUE(receiver->interAppAudioConnected());
    EXPECT_TRUE(receiver->valueForKey("interAppAudioConnected").boolValue());
    EXPECT_TRUE(controller->connected());
    EXPECT_EQ(notes.count[kPVConnectedNotification], 1);
    const PVHostedAudioUnit hosted = receiver->audioUnitForSourcePort(remote.get());
    ASSERT_NE(hosted.v2AudioUnit, nullptr);
    EXPECT_TRUE(receiver->audioUnitForSourcePort(receiver.get()).empty());
    EXPECT_EQ(notes.count[PVAudioReceiverPort::kPortInterAppAudioUnitWillInitializeNotification], 1);
    EXPECT_EQ(notes.count[PVAudioReceiverPort::kPortInterAppAudioUnitConnectedNotification], 1);
    EXPECT_EQ(notes.lastPort[PVAudioReceiverPort::kPortInterAppAudioUnitConnectedNotification], remote);
    EXPECT_GE(mixerPathChanges, 1);  // the mixer's first active source

    // The hub drops the connection: the source fades out, the port stays connected meanwhile.
    disconnect();
    EXPECT_EQ(notes.count[PVAudioReceiverPort::kPortInterAppAudioUnitDisconnectedNotification], 1);
    EXPECT_EQ(notes.lastPort[PVAudioReceiverPort::kPortInterAppAudioUnitDisconnectedNotification], remote);
    EXPECT_EQ(notes.count[PVAudioReceiverPort::kPortRemovedNotification], 1);
    // The removed port is the listener's to identify, though the receiver no longer has it.
    ASSERT_NE(notes.lastPort[PVAudioReceiverPort::kPortRemovedNotification], nullptr);
    EXPECT_EQ(notes.lastPort[PVAudioReceiverPort::kPortRemovedNotification]->name(), "Synth Out");
    EXPECT_TRUE(receiver->sources().empty());
    EXPECT_TRUE(receiver->connected());
    EXPECT_TRUE(controller->connected());
    EXPECT_EQ(notes.count[kPVDisconnectedNotification], 0);

    // Faded: "connected" goes NO for the port's observers and the controller says so once.
    const int before = connectedChanges;
    clock.advance(1);
    EXPECT_FALSE(receiver->mixer()->hasActiveSources());
    EXPECT_FALSE(receiver->connected());
    EXPECT_FALSE(receiver->interAppAudioConnected());
    EXPECT_GT(connectedChanges, before);
    EXPECT_FALSE(controller->connected());
    EXPECT_EQ(notes.count[kPVDisconnectedNotification], 1);
    EXPECT_EQ(notes.count[kPVConnectedNotification], 1);
    t1->invalidate();
    t2->invalidate();
}

TEST_F(ReceiverConnectionTest, RemovedFromTheControllerTheReceiverLeavesTheGraph) {
    connect();
    ASSERT_EQ(receiver->mixer()->sources().size(), 1u);
    EXPECT_EQ(receiver->pavirelController(), controller);
    controller->removeReceiverPort(receiver);
    clock.advance(1);
    EXPECT_EQ(receiver->pavirelController(), nullptr);
    EXPECT_TRUE(receiver->sources().empty());
    EXPECT_TRUE(receiver->audioSources().empty());
    EXPECT_FALSE(receiver->mixer()->hasActiveSources());
    EXPECT_FALSE(receiver->connected());
}

}  // namespace
