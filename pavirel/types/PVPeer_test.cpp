#include "pavirel/types/PVPeer.h"

#include <gtest/gtest.h>

#include <map>

#include "pavirel/types/PVPeerImageResources.h"
#include "pavirel/types/testing/PeerRecords.h"
#include "pavirel/util/PVUTLogger.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/StableHash.h"

using pvtest::buttonRecord;
using pvtest::fourCC;
using pvtest::peerWithMetadata;
using pvtest::portRecord;

namespace {

// Keeps list order so tests compare order as well as names.
std::vector<std::string> peerPortNames(const std::vector<std::shared_ptr<PVPort>>& ports) {
    std::vector<std::string> out;
    for (const auto& p : ports) out.push_back(p->name());
    return out;
}

class PVPeerTest : public ::testing::Test {
  protected:
    // Tests move time with clock.advance; the hold and pending-close timings below depend on it.
    dispatch::VirtualClock clock;
};

TEST_F(PVPeerTest, PortListsStopAtTheFirstMissingIndex) {
    auto peer = peerWithMetadata("Synth", {{"outputs[0]", portRecord("Out A")},
                                           {"outputs[2]", portRecord("Out C")},
                                           {"inputs[0]", portRecord("In")},
                                           {"MIDIReceivers[0]", portRecord("Keys")}});
    // Index 1 is missing, so "Out C" at index 2 is never read.
    EXPECT_EQ(peerPortNames(peer->audioSenderPorts()), std::vector<std::string>{"Out A"});
    EXPECT_EQ(peerPortNames(peer->audioReceiverPorts()), std::vector<std::string>{"In"});
    EXPECT_EQ(peerPortNames(peer->MIDIReceiverPorts()), std::vector<std::string>{"Keys"});
    // Here allPorts lists senders, then receivers, then MIDI receivers.
    EXPECT_EQ(peerPortNames(peer->allPorts()), (std::vector<std::string>{"Out A", "In", "Keys"}));
    // Each port refers back to the model that made it.
    EXPECT_EQ(peer->audioSenderPorts()[0]->peer().get(), peer.get());
    EXPECT_EQ(peer->audioSenderPorts()[0]->type(), PVPortTypeAudioSender);
}

TEST_F(PVPeerTest, ComponentDescriptionBeatsTheName) {
    struct Case {
        // portType is the type first published and recordType the one in the update. Subtype 7 and
        // manufacturer 9 stay the same in both.
        uint32_t portType, recordType;
        bool sameObject;
    } cases[] = {
        {fourCC("aurg"), fourCC("aurg"), true},
        {fourCC("auri"), fourCC("aurg"), true},
        {fourCC("aurm"), fourCC("aurx"), true},
        {fourCC("aurg"), fourCC("auri"), false},  // only the one direction
    };
    for (const Case& c : cases) {
        std::shared_ptr<DBPeer> bus;
        auto peer = peerWithMetadata("Synth", {{"outputs[0]", portRecord("Old", c.portType, 7, 9)}}, &bus);
        auto port = peer->audioSenderPorts().at(0);
        // Eleven seconds is more than the ten-second hold tested below, so the update is not held
        // back.
        clock.advance(11);
        bus->setMetadata({{"outputs[0]", portRecord("New", c.recordType, 7, 9)}});
        ASSERT_EQ(peer->audioSenderPorts().size(), 1u);
        EXPECT_EQ(peer->audioSenderPorts()[0] == port, c.sameObject);
        // Whether or not the object is kept, the port in the list carries the new name.
        EXPECT_EQ(peer->audioSenderPorts()[0]->name(), "New");
    }
}

TEST_F(PVPeerTest, LiveUpdatedPortKeepsItsStateForTenSeconds) {
    std::shared_ptr<DBPeer> bus;
    auto peer =
        peerWithMetadata("Synth", {{"outputs[0]", portRecord("Out", 0, 0, 0, false, "Old title")}}, &bus);
    auto port = peer->audioSenderPorts().at(0);
    // Stamping the port as updated live now starts its hold.
    port->setLastStateUpdate(dispatch::Clock::now());
    fnd::Dictionary changed{{"outputs[0]", portRecord("Out", 0, 0, 0, false, "New title")}};
    clock.advance(5);
    bus->setMetadata(changed);
    // Five seconds after the stamp, the changed title is not applied.
    EXPECT_EQ(port->title(), "Old title");
    clock.advance(6);
    changed.set("displayName", pvtest::text("Synth"));
    // The second update also carries displayName. Eleven seconds after the stamp, the same object
    // takes the new title.
    bus->setMetadata(changed);
    EXPECT_EQ(peer->audioSenderPorts().at(0), port);
    EXPECT_EQ(port->title(), "New title");
}

TEST_F(PVPeerTest, PrototypeWithoutSiblingsGetsFifteenCopies) {
    auto peer = peerWithMetadata("Synth", {{"outputs[0]", portRecord("Voice", 0, 0, 0, true)}});
    const auto& ports = peer->audioSenderPorts();
    // One prototype with no siblings yields 16 ports: the prototype followed by 15 copies numbered
    // 1 to 15.
    ASSERT_EQ(ports.size(), 16u);
    EXPECT_TRUE(ports[0]->isMultiInstancePrototype());
    for (int j = 1; j <= 15; ++j) {
        EXPECT_EQ(ports[j]->name(), "Voice " + std::to_string(j));
        EXPECT_TRUE(ports[j]->isMultiInstanceCopy());
        EXPECT_FALSE(ports[j]->isMultiInstancePrototype());
        EXPECT_EQ(ports[j]->prototypePortName(), "Voice");
    }
}

TEST_F(PVPeerTest, CopiesOfAPrototypeSurviveTheNextUpdate) {
    std::shared_ptr<DBPeer> bus;
    auto peer = peerWithMetadata(
        "Synth", {{"outputs[0]", portRecord("Voice", 0, 0, 0, true)}, {"outputs[1]", portRecord("Plain")}},
        &bus);
    auto before = peer->audioSenderPorts();
    ASSERT_EQ(before.size(), 17u);
    clock.advance(11);
    bus->setMetadata({{"outputs[0]", portRecord("Voice", 0, 0, 0, true)}});
    auto after = peer->audioSenderPorts();
    ASSERT_EQ(after.size(), 16u);
    // Each copy keeps its object and its position across the update.
    for (size_t i = 0; i < 16; ++i) EXPECT_EQ(after[i], before[i]) << i;
    // The test still holds the removed port, so its launch state can be read after the list drops
    // it.
    EXPECT_EQ(before[16]->launchState(), kPVPortLaunchStateRemoved);  // "Plain" left
}

TEST_F(PVPeerTest, StandinSurvivesAndRemovedPortsGetLaunchState12) {
    std::shared_ptr<DBPeer> bus;
    auto peer =
        peerWithMetadata("Synth", {{"outputs[0]", portRecord("A")}, {"outputs[1]", portRecord("B")}}, &bus);
    auto standin = PVPort::standinPortWithPeer(peer, PVPortTypeAudioSender, "Later");
    peer->addPort(standin);
    auto b = peer->audioSenderPorts().at(1);
    clock.advance(11);
    bus->setMetadata({{"outputs[0]", portRecord("A")}});
    EXPECT_EQ(peerPortNames(peer->audioSenderPorts()), (std::vector<std::string>{"A", "Later"}));
    EXPECT_EQ(b->launchState(), kPVPortLaunchStateRemoved);
    EXPECT_NE(standin->launchState(), kPVPortLaunchStateRemoved);
}

TEST_F(PVPeerTest, BypassTriggerComesAndGoes) {
    std::shared_ptr<DBPeer> bus;
    auto peer = peerWithMetadata("Fx",
                                 {{"triggers[0]", buttonRecord(42)},
                                  {"triggers[1]", buttonRecord(fourCC("pvbp"))},
                                  {"remoteTriggers[0]", buttonRecord(7)}},
                                 &bus);
    ASSERT_EQ(peer->triggers().size(), 3u);
    ASSERT_NE(peer->bypassTrigger(), nullptr);
    // The bypass trigger is found by its numeric identifier fourCC("pvbp").
    EXPECT_EQ(peer->bypassTrigger()->numericIdentifier(), fourCC("pvbp"));
    // Triggers published under remoteTriggers come after the others and are marked remote-only.
    EXPECT_TRUE(peer->triggers()[2]->isPVRemoteOnlyTrigger());
    EXPECT_EQ(peer->remoteTriggers().size(), 2u);
    auto kept = peer->triggers()[0];
    // No clock advance is needed: unlike ports, triggers are not held back after an update here.
    bus->setMetadata({{"triggers[0]", buttonRecord(42, 1)}});
    EXPECT_EQ(peer->bypassTrigger(), nullptr);
    ASSERT_EQ(peer->triggers().size(), 1u);
    EXPECT_EQ(peer->triggers()[0], kept);  // the same object, reloaded
    // The kept object takes the new record's state 1 in place.
    EXPECT_EQ(kept->state(), 1);
}

TEST_F(PVPeerTest, BypassTriggerStateSetsTheFirstConnectedFilterPort) {
    std::shared_ptr<DBPeer> bus;
    auto peer = peerWithMetadata(
        "Fx", {{"filters[0]", portRecord("Fx")}, {"triggers[0]", buttonRecord(fourCC("pvbp"))}}, &bus);
    // The one filter port is connected first; the bypass state only reaches a connected filter
    // port.
    auto filter = peer->audioFilterPorts().at(0);
    filter->setConnected(true);
    peer->bypassTrigger()->setState(1);
    EXPECT_TRUE(filter->isBypassed());
    peer->bypassTrigger()->setState(0);
    EXPECT_FALSE(filter->isBypassed());
}

TEST_F(PVPeerTest, ExplicitAppIconResourceIDWins) {
    auto peer = peerWithMetadata("Synth", {{"appIconResourceID", pvtest::text("9")}});
    EXPECT_EQ(peer->appIconResourceID(), 9u);
    peer->setAppIconResourceID(7);
    EXPECT_EQ(peer->appIconResourceID(), 7u);
    peer->setAppIconResourceID(0);
    // Setting 0 clears the explicit value, so the metadata's text "9" applies again.
    EXPECT_EQ(peer->appIconResourceID(), 9u);
}

// The images a resource manager holds once loaded: bytes by resource ID for one peer.
class PVPeerTestImages : public PVPeerImageResources {
  public:
    // Only the byte path imageDataWithID matters to the peer's icon here.
    ui::ImagePtr imageResourceWithID(uint32_t, const std::shared_ptr<PVPeer>&) override { return nullptr; }
    PVPortImage imageDataWithID(uint32_t id, const std::shared_ptr<PVPeer>& peer) override {
        // Answers only for the owning peer and only held IDs. The count check comes first, so a
        // miss does not insert an entry into the map.
        return peer == owner.lock() && held.count(id) ? held[id] : nullptr;
    }
    std::weak_ptr<PVPeer> owner;
    std::map<uint32_t, PVPortImage> held;
};

// A peer's icon: the one set, else what its load block makes (once), else the app icon its
// resource manager holds for it; "icon" is announced when set and when its icon loaded.
TEST_F(PVPeerTest, IconIsTheOneSetElseTheBlocksElseTheLoadedAppIcon) {
    auto peer = PVPeer::localStandInPeerWithName("Synth", std::nullopt, std::nullopt, "3.1.0");
    auto images = std::make_shared<PVPeerTestImages>();
    images->owner = peer;
    peer->setResourceManager(images);
    int announced = 0;
    auto token = peer->observe("icon", fnd::ObservingOptions::None, [&](const auto&) { ++announced; });
    EXPECT_EQ(peer->icon(), nullptr);  // nothing loaded yet

    const auto loaded = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{1, 2, 3});
    // The app icon is looked up under kAppIconResourceID. iconLoaded announces "icon" once and
    // makes icon() return the held bytes.
    images->held[PVPeer::kAppIconResourceID] = loaded;
    peer->iconLoaded();
    EXPECT_EQ(announced, 1);
    EXPECT_EQ(peer->icon(), loaded);

    int made = 0;
    const auto drawn = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{4});
    peer->setIconLoadBlock([&] {
        ++made;
        return drawn;
    });
    // The block takes precedence over the manager's bytes. It runs on the first icon() call only,
    // and its result is kept.
    EXPECT_EQ(peer->icon(), drawn);
    EXPECT_EQ(peer->icon(), drawn);
    EXPECT_EQ(made, 1);
    // The block is cleared once it has run.
    EXPECT_FALSE(bool(peer->iconLoadBlock()));

    const auto chosen = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{5});
    peer->setIcon(chosen);
    // Running the load block did not announce; only setIcon did, raising the count from 1 to 2.
    EXPECT_EQ(announced, 2);
    EXPECT_EQ(peer->icon(), chosen);
    peer->setIcon(nullptr);
    // Clearing answers the manager's bytes, not the block's earlier result.
    EXPECT_EQ(peer->icon(), loaded);  // the manager's again
    EXPECT_EQ(announced, 3);
    // The token is invalidated while the counter it writes to still exists.
    token->invalidate();
}

TEST_F(PVPeerTest, DerivedValuesFromMetadata) {
    auto peer = peerWithMetadata("Synth", {{"displayName", pvtest::text("Big Synth")},
                                           {"launchURL", pvtest::text("synth://")},
                                           {"SDK version", pvtest::text("2.5")},
                                           {"version", pvtest::text("3")},
                                           {"allowsMultipleInstances", pvtest::text("1")},
                                           {"beatEnabled", pvtest::text("YES")}});
    EXPECT_EQ(peer->displayName(), "Big Synth");
    peer->setDisplayName("Mine");
    // A displayName set here overrides the metadata's value.
    EXPECT_EQ(peer->displayName(), "Mine");
    EXPECT_EQ(peer->nonIAALaunchURL(), "synth://");
    // The "SDK version" text 2.5 makes hasPavirel2SDK true, and "version" 3 gives protocol version
    // 3.
    EXPECT_TRUE(peer->hasPavirel2SDK());
    EXPECT_EQ(peer->pavirelProtocolVersion(), 3);
    // allowsMultipleInstances "1" and beatEnabled "YES" both read as true.
    EXPECT_TRUE(peer->allowsConnectionsToSelf());
    EXPECT_TRUE(peer->beatEnabled());
    // The unique ID hashes the bus name "Synth", not the display name "Big Synth".
    EXPECT_EQ(peer->numericUniqueID(), fnd::stableHash32("Synth"));
    EXPECT_TRUE(peer->showInConnectionPanel());
    EXPECT_FALSE(peer->isVirtualPeer());
}

// A live update keeps port "X" in the sender list; a record of the same name under
// "inputs" must not put the same object into the receiver list too.
TEST_F(PVPeerTest, HostileSharedNameRecordIsSkippedWithoutAnException) {
    fnd::LogCapture log;
    std::shared_ptr<DBPeer> bus;
    auto peer = peerWithMetadata("Synth", {{"outputs[0]", portRecord("X")}}, &bus);
    auto x = peer->audioSenderPorts().at(0);
    // The stamp puts X under the live-update hold, so the sender list keeps the same object.
    x->setLastStateUpdate(dispatch::Clock::now());
    EXPECT_NO_THROW(bus->setMetadata({{"inputs[0]", portRecord("X")}, {"outputs[0]", portRecord("X")}}));
    EXPECT_TRUE(peer->audioReceiverPorts().empty());
    EXPECT_EQ(peer->audioSenderPorts().size(), 1u);
    // The kept port still accepts a launch-state change after the skipped record.
    EXPECT_NO_THROW(x->setLaunchState(5));
    EXPECT_TRUE(log.contains("skipping port record X"));
}

TEST_F(PVPeerTest, LaunchStateBitsAndInterAppAudio) {
    auto peer =
        peerWithMetadata("Synth", {{"outputs[0]", portRecord("Out")}, {"inputs[0]", portRecord("In")}});
    auto out = peer->audioSenderPorts().at(0);
    auto in = peer->audioReceiverPorts().at(0);
    out->setLaunchState(3);
    // In this test, launch state 3 sets bit 0x800 but not 0x100, state 5 sets both, and state 1
    // clears both.
    EXPECT_EQ(peer->state() & 0x900, 0x800u);
    out->setLaunchState(5);
    EXPECT_EQ(peer->state() & 0x900, 0x900u);
    out->setLaunchState(1);
    EXPECT_EQ(peer->state() & 0x900, 0u);
    EXPECT_TRUE(peer->isConnectedViaInterAppAudio());
    // The receiver port, never set by the test, reads launch state 1.
    EXPECT_EQ(in->launchState(), 1);
    peer->setNeedsStateUpdate(false);
    // The 0x400 bit is set by setNeedsStateUpdate(false) and cleared by setNeedsStateUpdate(true).
    EXPECT_TRUE(peer->state() & 0x400);
    peer->setNeedsStateUpdate(true);
    EXPECT_FALSE(peer->state() & 0x400);
}

TEST_F(PVPeerTest, ListChangesAreAnnouncedBeforeAndAfter) {
    std::shared_ptr<DBPeer> bus;
    auto peer = peerWithMetadata("Synth", {}, &bus);
    std::vector<std::string> events;
    auto t1 =
        peer->observe("audioSenderPorts", fnd::ObservingOptions::Prior, [&](const fnd::KeyValueChange& c) {
            events.push_back(std::string(c.isPrior ? "will:" : "did:") +
                             std::to_string(peer->audioSenderPorts().size()));
        });
    auto t2 = peer->observe("allPorts", fnd::ObservingOptions::None,
                            [&](const fnd::KeyValueChange&) { events.push_back("allPorts"); });
    bus->setMetadata({{"outputs[0]", portRecord("Out")}});
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front(), "will:0");
    EXPECT_NE(std::find(events.begin(), events.end(), "did:1"), events.end());
    // The combined list is announced too when a sender port appears.
    EXPECT_NE(std::find(events.begin(), events.end(), "allPorts"), events.end());
}

TEST_F(PVPeerTest, PresentFollowsTheBusPeerAndPendingClose) {
    std::shared_ptr<DBPeer> bus;
    auto peer = peerWithMetadata("Synth", {}, &bus);
    std::vector<bool> seen;
    auto t = peer->observe("present", fnd::ObservingOptions::None,
                           [&](const auto&) { seen.push_back(peer->present()); });
    // The starting value is not announced: with no options the observer only sees changes.
    EXPECT_TRUE(peer->present());
    peer->setPendingClose(true);
    EXPECT_FALSE(peer->present());
    peer->setPendingClose(false);
    EXPECT_TRUE(peer->present());
    bus->setPresent(false);
    EXPECT_FALSE(peer->present());
    // Each of the three changes was announced once, in order.
    EXPECT_EQ(seen, (std::vector<bool>{false, true, false}));
}

// A peer in the hub's graph has its bus peer answered without limit, also when it was
// connected before its bus peer came; a bus peer it no longer has, and the peer once out of
// the graph, are held to the budget again.
TEST_F(PVPeerTest, ConnectedPeersBusPeerIsNotHeldToTheAnswerBudget) {
    std::shared_ptr<DBPeer> bus;
    auto peer = peerWithMetadata("Synth", {}, &bus);
    // A peer not yet connected leaves its bus peer held to the budget.
    EXPECT_FALSE(bus->answerBudget().inConnection());
    peer->setConnected(true);
    EXPECT_TRUE(bus->answerBudget().inConnection());
    auto next = DBPeer::make(nullptr);
    peer->setPeer(next);
    // setPeer moves the exemption from the old bus peer to the new one.
    EXPECT_TRUE(next->answerBudget().inConnection());
    EXPECT_FALSE(bus->answerBudget().inConnection());
    peer->setConnected(false);
    // Disconnecting returns the current bus peer to the budget.
    EXPECT_FALSE(next->answerBudget().inConnection());

    auto standin = PVPeer::localStandInPeerWithName("Drums", std::nullopt, std::nullopt, "");
    standin->setConnected(true);
    auto drums = DBPeer::make(nullptr);
    standin->setPeer(drums);
    EXPECT_TRUE(drums->answerBudget().inConnection());
}

TEST_F(PVPeerTest, StandinIdentity) {
    auto standin = PVPeer::localStandInPeerWithName("Drums", std::nullopt, std::nullopt, "3.0");
    EXPECT_EQ(standin->type(), 5);
    EXPECT_NE(standin->description().find("<Peer (Drums) stand-in (no id) "), std::string::npos);
    EXPECT_EQ(standin->pavirelSDKVersion(), "3.0");
    EXPECT_FALSE(standin->present());
    uint8_t byte = 0;
    EXPECT_EQ(PVPeerSendMessage(standin.get(), &byte, 1), 0);
    EXPECT_FALSE(standin->sendMessageDictionary({{"a", 1}}, nullptr, false));
}

TEST_F(PVPeerTest, PendingCloseCheckAfterFifteenSeconds) {
    pvtest::DebugLevel level(2);
    fnd::LogCapture log;
    std::shared_ptr<DBPeer> bus;
    auto peer = peerWithMetadata("Synth", {}, &bus);
    int completions = 0;
    peer->setPendingClose(true, [&] { ++completions; });
    // At 14.9 seconds the flag still holds; by 15.1 the check has run.
    clock.advance(14.9);
    EXPECT_TRUE(peer->pendingClose());
    clock.advance(0.2);
    // The check logs that the peer stayed, runs the completion once and clears the flag.
    EXPECT_TRUE(log.contains("Peer Synth still active after being marked as pending close"));
    EXPECT_EQ(completions, 1);
    EXPECT_FALSE(peer->pendingClose());

    peer->setPendingClose(true, [&] { ++completions; });
    // Leaving before the 15 seconds are up runs the completion at once and logs to PVUTLogger.
    bus->setPresent(false);  // leaves within 15 s
    EXPECT_NE(PVUTLogger::sharedInstance().log().find("Peer Synth went away as expected"), std::string::npos);
    EXPECT_EQ(completions, 2);
    EXPECT_FALSE(peer->pendingClose());
    clock.advance(20);
    // Twenty seconds on, the earlier timer adds no second completion for the peer that left.
    EXPECT_EQ(completions, 2);
}

}  // namespace
