// Connection state, peers coming and going, the controller peer and activation.
#include "pavirel/controller/PVConnectionState.h"

#include <gtest/gtest.h>

#include <thread>

#include "pavirel/controller/PVControllerNotifications.h"
#include "pavirel/controller/PVPeerTracking.h"
#include "pavirel/controller/PVPortLists.h"
#include "pavirel/controller/PVSelfPeer.h"
#include "pavirel/controller/testing/ControllerFixture.h"
#include "pavirel/midi/PVMIDISenderPort.h"
#include "pavirel/triggers/PVButtonTrigger.h"
#include "pavirel/types/PVRegistry.h"
#include "pavirel/util/PVUTLogger.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Log.h"
#include "platform/ui/ApplicationMain.h"

namespace {

using pvtest::ControllerTest;
using pvtest::BusFilter;
using pvtest::FlagPort;

// Counts every posting of one notification name from any sender and keeps what
// PVPeerOfNotification returns for each one. The observer is removed when the counter goes out of
// scope.
struct NoteCounter {
    explicit NoteCounter(const char* name) {
        token = fnd::NotificationCenter::defaultCenter().addObserver(
            name, nullptr, [this](const fnd::Notification& n) {
                ++count;
                peers.push_back(PVPeerOfNotification(n));
            });
    }
    ~NoteCounter() { fnd::NotificationCenter::defaultCenter().removeObserver(token); }
    int count = 0;
    std::vector<std::shared_ptr<PVPeer>> peers;
    fnd::NotificationCenter::Token token;
};

TEST_F(ControllerTest, ConnectedOnceThenConnectionsChangedOnTheNextTurn) {
    auto c = make();
    BusFilter filter("Out");
    c->addAudioFilterPort(filter.port);
    // Drained after adding the port, so the counters below see only the connection change.
    clock.runUntilIdle();
    NoteCounter connectedNotes(kPVConnectedNotification), changed(kPVConnectionsChangedNotification),
        disconnected(kPVDisconnectedNotification);
    int kvo = 0;
    auto t = c->observe("connected", fnd::ObservingOptions::None, [&](const auto&) { ++kvo; });
    filter.setPavirelConnected(true);
    EXPECT_TRUE(c->connected());
    EXPECT_EQ(connectedNotes.count, 0);  // the reaction runs on a later pass
    // A queued no-op before the clock runs. runUntilIdle then drains the response and the notice
    // it schedules, giving one of each and one KVO change.
    dispatch::Queue::main().async([] {});
    clock.runUntilIdle();
    EXPECT_EQ(connectedNotes.count, 1);
    EXPECT_EQ(changed.count, 1);
    EXPECT_EQ(kvo, 1);
    // Dropping the only connection posts the disconnected notification and a second changed
    // notice.
    filter.setPavirelConnected(false);
    clock.runUntilIdle();
    EXPECT_EQ(disconnected.count, 1);
    EXPECT_EQ(changed.count, 2);
}

TEST_F(ControllerTest, DisconnectingTurnsLocalOnForMIDISenders) {
    auto c = make();
    // The port lists' core MIDI block is replaced by one that does nothing.
    c->portLists().enableSendingCoreMIDIBlock = [](bool) {};
    auto midi = PVMIDISenderPort::make("Keys", "Keys");
    c->addMIDISenderPort(midi);
    midi->setConnected(true);
    clock.runUntilIdle();
    EXPECT_TRUE(c->pavirelMIDIPortConnected());
    midi->setLocalOn(false);  // as the hub's local-on message does
    NoteCounter disconnected(kPVDisconnectedNotification);
    // With the MIDI sender the only connected port, this turns connected false. The response then
    // posts the disconnect and restores local-on.
    midi->setConnected(false);
    clock.runUntilIdle();
    EXPECT_EQ(disconnected.count, 1);
    EXPECT_TRUE(midi->localOn());
}

TEST_F(ControllerTest, ABurstOfChangesGivesOneReaction) {
    auto c = make();
    BusFilter a("A"), b("B");
    c->addAudioFilterPort(a.port);
    c->addAudioFilterPort(b.port);
    clock.runUntilIdle();
    NoteCounter changed(kPVConnectionsChangedNotification);
    // Three flag changes before the clock runs: the response is rescheduled each time and runs
    // once, posting one changed notice.
    a.setPavirelConnected(true);
    b.setIAAConnected(true);
    b.setPavirelConnected(true);
    clock.runUntilIdle();
    EXPECT_EQ(changed.count, 1);
    // A graph being applied holds the notice back.
    graph->inProgress = true;
    // The response still runs, but with the update in progress it schedules no notice, so the
    // count stays at one.
    a.setPavirelConnected(false);
    clock.runUntilIdle();
    EXPECT_EQ(changed.count, 1);
}

TEST_F(ControllerTest, InterAppAudioOnlySessionIsLeftAfterOneSecond) {
    // Runs the scenario twice with a fresh controller, differing only in whether a bus connection
    // returns inside the one-second delay.
    for (bool comesBack : {false, true}) {
        SCOPED_TRACE(comesBack ? "bus connection returns" : "stays inter-app audio only");
        auto c = make();
        BusFilter filter("Out");
        c->addAudioFilterPort(filter.port);
        clock.runUntilIdle();
        c->setMemberOfActivePavirelSession(true);
        auto hub = PVPeer::localStandInPeerWithName("Pavirel", "Pavirel.pavirel://", std::nullopt, "3.0.12");
        c->setControllerPeer(hub);
        // Inter-app audio only: the response on the next turn starts the one-second leave timer.
        filter.setIAAConnected(true);
        clock.advance(0.5);
        // At 0.5 s the bus connection may return. By 1.1 s the timer has fired, and it either left
        // the session or found the bus connection back.
        if (comesBack) filter.setPavirelConnected(true);
        clock.advance(0.6);
        // Membership and controller peer survive exactly when the bus connection returned.
        EXPECT_EQ(c->memberOfActivePavirelSession(), comesBack);
        EXPECT_EQ(c->controllerPeer() != nullptr, comesBack);
        c->removePort(filter.port);  // it stops listening for the hub under its name
        // Each round's controller is invalidated before the next one is made.
        c->invalidate();
    }
}

TEST_F(ControllerTest, AttributesMessageTwiceToEachConnectedPeerNoneForTheSameValue) {
    auto c = make();
    auto bus = busPeer("Synth", "dev-1", 20);
    auto peer = PVPeer::peerWithDBPeer(bus);
    // The graph's connected peers are set directly, so the attributes message has one destination.
    graph->peers = {peer};
    BusFilter filter("Out");
    const auto& port = filter.port;
    c->addAudioFilterPort(port);
    // The messages are checked without advancing the clock, so the attributes change sends them at
    // once.
    port->setAttributes(5);
    auto sent = endpoint->sentTo(bus->address());
    const uint32_t id = port->numericIdentifier();
    // Nine bytes: four leading bytes, the port's numeric identifier low byte first, then the
    // attributes value 5.
    const std::vector<uint8_t> expected = {
        3, 3, 14, 6, uint8_t(id), uint8_t(id >> 8), uint8_t(id >> 16), uint8_t(id >> 24), 5};
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], expected);
    EXPECT_EQ(sent[1], expected);
    // Same value again: the old value equals the current attributes, so no further message goes
    // out.
    port->setAttributes(5);
    EXPECT_EQ(endpoint->sentTo(bus->address()).size(), 2u);
    // The change also republishes the metadata, coalesced.
    const int before = metadata->updates;
    // Two title changes within 10 ms yield one metadata update.
    port->setTitle("A");
    port->setTitle("B");
    clock.advance(0.01);
    EXPECT_EQ(metadata->updates, before + 1);
}

// --- Peers --------------------------------------------------------------------------------

TEST_F(ControllerTest, APeerIsAnnouncedOnceAfterItsIcon) {
    auto c = make();
    NoteCounter appeared(kPVPeerAppearedNotification), disappeared(kPVPeerDisappearedNotification);
    auto bus = busPeer("Synth", "dev-1", 20);
    // A reported bus peer is wrapped at once but stays initializing, with no appeared
    // notification, until its icon finishes.
    registry->reportPeerAppeared(bus);
    ASSERT_EQ(c->registryPeers().size(), 1u);
    auto peer = c->registryPeers()[0];
    EXPECT_TRUE(c->peerIsInitializing(peer));
    EXPECT_EQ(appeared.count, 0);  // the icon first
    resources->finishIcon(peer);
    EXPECT_EQ(appeared.count, 1);
    EXPECT_EQ(appeared.peers[0], peer);
    EXPECT_FALSE(c->peerIsInitializing(peer));
    registry->reportPeerAppeared(bus);  // seen again while announced
    EXPECT_EQ(appeared.count, 1);
    // Reported gone (discovery's grace has passed by then): forgotten.
    registry->reportPeerDisappeared(bus);
    EXPECT_EQ(disappeared.count, 1);
    EXPECT_TRUE(c->registryPeers().empty());
    EXPECT_FALSE(c->peerIsInitializing(peer));
    // It comes back as a new bus peer: a new object, announced again after its icon.
    auto again = busPeer("Synth", "dev-1", 21);
    registry->reportPeerAppeared(again);
    ASSERT_EQ(c->registryPeers().size(), 1u);
    auto back = c->registryPeers()[0];
    EXPECT_NE(back, peer);
    EXPECT_EQ(back->busPeer(), again);
    resources->finishIcon(back);
    ASSERT_EQ(appeared.count, 2);
    EXPECT_EQ(appeared.peers[1], back);
}

TEST_F(ControllerTest, IconErrorIsLoggedAndRetried) {
    auto c = make();
    NoteCounter appeared(kPVPeerAppearedNotification);
    auto bus = busPeer("Synth", "dev-1", 20);
    registry->reportPeerAppeared(bus);
    fnd::LogCapture log;
    // Finishing the icon with an error logs it and uses up kIconRetries retries, and the peer is
    // still announced once.
    resources->finishIcon(c->registryPeers()[0], fnd::Error("Resources", 4, "gone"));
    EXPECT_TRUE(log.contains("Error loading icon for peer:"));
    EXPECT_EQ(resources->retries, PVPeerTracking::kIconRetries);
    EXPECT_EQ(appeared.count, 1);
}

TEST_F(ControllerTest, APeerWithoutMetadataIsIgnored) {
    auto c = make();
    // Metadata holding only an unrelated key counts as none: the peer is logged and never wrapped.
    auto bus =
        busPeer("Bare", "dev-1", 20, DBPeerTypeLocal, fnd::Dictionary{{"other", fnd::Value(fnd::Data{'x'})}});
    fnd::LogCapture log;
    registry->reportPeerAppeared(bus);
    EXPECT_TRUE(log.contains("has no metadata - ignoring"));
    EXPECT_TRUE(c->registryPeers().empty());
}

TEST_F(ControllerTest, HubOnThisDeviceSetsPavirelAppRunning) {
    auto c = make();
    int changes = 0;
    auto t = c->observe("pavirelAppRunning", fnd::ObservingOptions::None, [&](const auto&) { ++changes; });
    // A hub on another device does not set pavirelAppRunning.
    auto remoteHub = busPeer("Pavirel", "dev-9", 30, DBPeerTypeRemote);
    registry->reportPeerAppeared(remoteHub);
    resources->finishIcon(c->registryPeers().back());
    EXPECT_FALSE(c->pavirelAppRunning());
    // A hub named "Pavirel3" on this device does set it, and its disappearance clears it again:
    // two observed changes in all.
    auto hub = busPeer("Pavirel3", "dev-1", 31);
    registry->reportPeerAppeared(hub);
    resources->finishIcon(c->registryPeers().back());
    EXPECT_TRUE(c->pavirelAppRunning());
    registry->reportPeerDisappeared(hub);
    EXPECT_FALSE(c->pavirelAppRunning());
    EXPECT_EQ(changes, 2);
}

TEST_F(ControllerTest, LosingTheControllerPeer) {
    auto c = make();
    auto bus = busPeer("Pavirel", "dev-1", 20);
    registry->reportPeerAppeared(bus);
    auto hub = c->registryPeers()[0];
    resources->finishIcon(hub);
    c->setControllerPeer(hub);
    c->setMemberOfActivePavirelSession(true);
    c->iaaLaunchURLManager()->setHostIAALaunchURL("Host.pavirel://");
    // Losing the controller peer clears it, applies one empty graph, ends the session, drops the
    // peer's launch URL and leaves bit 0x2 of its state clear.
    registry->reportPeerDisappeared(bus);
    EXPECT_EQ(c->controllerPeer(), nullptr);
    EXPECT_EQ(graph->emptyGraphs, 1);
    EXPECT_FALSE(c->pavirelAppRunning());
    EXPECT_FALSE(c->memberOfActivePavirelSession());
    EXPECT_EQ(c->iaaLaunchURLManager()->iaaLaunchURLForPeer(hub), std::nullopt);
    EXPECT_FALSE(hub->state() & 0x2);
}

TEST_F(ControllerTest, ControllerPeerMetadataDrivesTheSwitches) {
    auto c = make();
    auto text = [](const char* s) { return fnd::Value(fnd::Data(s, s + strlen(s))); };
    // Metadata values are raw text; the switches below read "1" and "YES" as on and "0" as off.
    auto bus = busPeer("Pavirel", "dev-1", 20, DBPeerTypeLocal,
                       fnd::Dictionary{{"version", text("3")},
                                       {"hideConnectionPanel", text("1")},
                                       {"launchPeersOverPavirel", text("0")},
                                       {"developerMode", text("YES")}});
    registry->reportPeerAppeared(bus);
    auto hub = c->registryPeers()[0];
    c->setControllerPeer(hub);
    EXPECT_TRUE(c->hideConnectionPanel());
    EXPECT_FALSE(c->launchPeersOverPavirel());
    EXPECT_TRUE(c->developerMode());
    // Developer mode also sets the logger's debug level to 10 and the "Developer Mode" default;
    // turning it off returns the level to 0.
    EXPECT_EQ(PVUTLogger::debugLevel(), 10);
    EXPECT_TRUE(fnd::UserDefaults::standard().boolForKey("Developer Mode"));
    fnd::Dictionary off = bus->metadata();
    off.set("developerMode", text("0"));
    // Replacing the bus peer's metadata takes effect at once through the controller peer.
    bus->setMetadata(off);
    EXPECT_FALSE(c->developerMode());
    EXPECT_EQ(PVUTLogger::debugLevel(), 0);
}

TEST_F(ControllerTest, LinkDefaultsFollowTheControllerPeer) {
    auto& defaults = fnd::UserDefaults::standard();
    // The default starts off and the ignoring flag absent, so the hub's "beatEnabled" can be seen
    // to apply.
    defaults.setBool("TMSBeatEnabledKey", false);
    defaults.removeObject("PVIgnoringBeatSettingChanges");
    auto c = make();
    auto text = [](const char* s) { return fnd::Value(fnd::Data(s, s + strlen(s))); };
    auto bus = busPeer("Pavirel", "dev-1", 20, DBPeerTypeLocal,
                       fnd::Dictionary{{"version", text("3")}, {"beatEnabled", text("1")}});
    registry->reportPeerAppeared(bus);
    c->setControllerPeer(c->registryPeers()[0]);
    EXPECT_TRUE(defaults.boolForKey("TMSBeatEnabledKey"));  // brought in line once
    const int before = metadata->updates;
    defaults.setBool("TMSBeatEnabledKey", false);  // the user turns it off again
    // Overriding the value the hub brought in sets PVIgnoringBeatSettingChanges.
    EXPECT_TRUE(defaults.boolForKey("PVIgnoringBeatSettingChanges"));
    // Another of these defaults changing republishes the metadata once within 10 ms.
    defaults.setBool("TMSStartStopSyncEnabled", true);
    clock.advance(0.01);
    EXPECT_EQ(metadata->updates, before + 1);
    // The defaults touched here are removed so they do not carry into later tests.
    defaults.removeObject("TMSBeatEnabledKey");
    defaults.removeObject("TMSStartStopSyncEnabled");
    defaults.removeObject("PVIgnoringBeatSettingChanges");
}

TEST_F(ControllerTest, PeerAttributeReportsAreCoalescedPerPeer) {
    auto c = make();
    auto a = PVPeer::localStandInPeerWithName("A", "A.pavirel://", std::nullopt, "3.0.12");
    auto b = PVPeer::localStandInPeerWithName("B", "B.pavirel://", std::nullopt, "3.0.12");
    NoteCounter changed(kPVPeerAttributesChangedNotification);
    // Three reports for each of two peers, back to back.
    for (int i = 0; i < 3; ++i) {
        c->reportPeerAttributesChanged(a);
        c->reportPeerAttributesChanged(b);
    }
    // Nothing at 5 ms. By 15 ms each peer has been reported exactly once.
    clock.advance(0.005);
    EXPECT_EQ(changed.count, 0);
    clock.advance(0.01);
    EXPECT_EQ(changed.count, 2);
}

// The hub's view of a hosted unit, posted from a render or loader thread.
struct HostedSource : fnd::Object, PVHostedAudioUnitSourceStatus {
    // Test double: hostedPort and hasAudioUnitInstance answer from the two fields below, and the
    // instance flag defaults to true.
    std::shared_ptr<PVPort> hostedPort() const override { return port; }
    bool hasAudioUnitInstance() const override { return instance; }
    std::shared_ptr<PVPort> port;
    bool instance = true;
};

TEST_F(ControllerTest, HostingStatusGoesToTheHubFromTheMainQueue) {
    auto c = make();
    auto bus = busPeer("Pavirel", "dev-1", 20);
    registry->reportPeerAppeared(bus);
    c->setControllerPeer(c->registryPeers()[0]);
    auto owner = PVPeer::localStandInPeerWithName("Synth", "Synth.pavirel://", std::nullopt, "3.0.12");
    owner->setUniqueID("u1");
    auto source = std::make_shared<HostedSource>();
    source->port = FlagPort::make("Out", PVPortTypeAudioSender);
    source->port->setPeer(owner);
    // Posted from a separate thread that is joined before checking; nothing has been sent until
    // the main queue runs.
    std::thread poster([&] {
        fnd::NotificationCenter::defaultCenter().post(
            fnd::Notification{kPVAudioUnitSourceAudioUnitConnectedNotification, source.get(), source, {}});
    });
    poster.join();
    EXPECT_TRUE(endpoint->sentTo(bus->address()).empty());
    clock.runUntilIdle();
    auto sent = endpoint->sentTo(bus->address());
    ASSERT_EQ(sent.size(), 1u);
    const uint32_t id = source->port->numericIdentifier();
    // The port's numeric identifier appears low byte first, followed by the owner's unique ID and
    // name as set above.
    const std::vector<uint8_t> expected = {3,
                                           3,
                                           21,
                                           9,
                                           0,
                                           uint8_t(id),
                                           uint8_t(id >> 8),
                                           uint8_t(id >> 16),
                                           uint8_t(id >> 24),
                                           3,
                                           2,
                                           5,
                                           'u',
                                           '1',
                                           'S',
                                           'y',
                                           'n',
                                           't',
                                           'h'};
    EXPECT_EQ(sent[0], expected);
}

TEST_F(ControllerTest, TriggerChangesGoToEveryPeerAsMessageSix) {
    auto c = make();
    auto bus = busPeer("Synth", "dev-1", 20);
    registry->reportPeerAppeared(bus);
    auto trigger = PVTrigger::triggerWithTitle("Go", nullptr, nullptr);
    c->addTrigger(trigger);
    // Changing a held trigger's state sends, as the last message to the peer, one whose third byte
    // is 6, followed by the trigger's data representation.
    trigger->setState(1);
    auto sent = endpoint->sentTo(bus->address());
    ASSERT_FALSE(sent.empty());
    const auto record = trigger->dataRepresentationWithResourceHost(nullptr);
    std::vector<uint8_t> expected = {3, 3, 6};
    expected.insert(expected.end(), record.begin(), record.end());
    EXPECT_EQ(sent.back(), expected);
    // A trigger the controller does not hold is ignored.
    const size_t before = endpoint->sent.size();
    PVTrigger::triggerWithTitle("Stray", nullptr, nullptr)->setState(1);
    EXPECT_EQ(endpoint->sent.size(), before);
}

// --- Activation ---------------------------------------------------------------------------

TEST_F(ControllerTest, ActivationOpensOrRelaysByBytes) {
    auto c = make();
    std::vector<std::string> opened;
    ui::Application::shared().setURLOpener([&](const std::string& url) {
        opened.push_back(url);
        return true;
    });
    auto targetBus = busPeer("Synth", "dev-1", 20);
    auto neighbourBus = busPeer("Drums", "dev-1", 21);
    auto farBus = busPeer("Far", "dev-9", 99, DBPeerTypeRemote);
    for (auto b : {targetBus, neighbourBus, farBus}) registry->reportPeerAppeared(b);
    auto target = c->peerRegistry()->peerWithName("Synth", std::nullopt);
    ASSERT_TRUE(target);
    // In the foreground, activation opens the target's launch URL directly.
    c->activatePeer(target);
    EXPECT_EQ(opened, std::vector<std::string>{"Synth.pavirel://"});
    ui::Application::shared().setState(ui::Application::State::Background);
    // In the background the request is relayed instead to the other peer on the same device.
    // Neither the target nor the remote-device peer receives it.
    c->activatePeer(target);
    const std::vector<uint8_t> expected = {3, 3, 13, 2, 5, 'S', 'y', 'n', 't', 'h'};
    // Going to the background also tells every peer (type 22); activation requests are type 13.
    auto activations = [&](const std::shared_ptr<DBPeer>& b) {
        std::vector<std::vector<uint8_t>> out;
        for (auto& m : endpoint->sentTo(b->address()))
            if (m.size() > 2 && m[2] != 22) out.push_back(m);
        return out;
    };
    EXPECT_EQ(activations(neighbourBus), std::vector<std::vector<uint8_t>>{expected});
    EXPECT_TRUE(activations(targetBus).empty());
    EXPECT_TRUE(activations(farBus).empty());
    // The URL opener is reset so later tests start without this one.
    ui::Application::shared().setURLOpener({});
}

TEST_F(ControllerTest, OnlyPavirelLaunchURLsAreOpened) {
    std::vector<std::string> opened;
    ui::Application::shared().setURLOpener([&](const std::string& url) {
        opened.push_back(url);
        return true;
    });
    fnd::LogCapture log;
    // Only this URL is opened; the five below are refused, and each refusal is logged.
    EXPECT_TRUE(PVPavirelController::openPeerLaunchURL("Synth-2.pavirel://x"));
    EXPECT_FALSE(PVPavirelController::openPeerLaunchURL("file:///etc/passwd"));
    EXPECT_FALSE(PVPavirelController::openPeerLaunchURL("https://x.pavirel.example/"));
    EXPECT_FALSE(PVPavirelController::openPeerLaunchURL("nocolon.pavirel"));
    EXPECT_FALSE(PVPavirelController::openPeerLaunchURL("/tmp/x.pavirel:"));
    EXPECT_FALSE(PVPavirelController::openPeerLaunchURL(".pavirel://"));
    EXPECT_EQ(opened, std::vector<std::string>{"Synth-2.pavirel://x"});
    EXPECT_EQ(log.count("Refusing to open launch URL"), 5u);
    ui::Application::shared().setURLOpener({});
}

TEST_F(ControllerTest, ActivationCompletesWhenTheTargetComesToTheFront) {
    auto c = make();
    auto bus = busPeer("Synth", "dev-1", 20);
    registry->reportPeerAppeared(bus);
    auto target = c->registryPeers()[0];
    ui::Application::shared().setState(ui::Application::State::Background);
    EXPECT_FALSE(c->inForeground());
    std::vector<std::optional<fnd::Error>> results;
    // With a 0.2 s delay nothing completes by 0.3 s. It completes without error the moment the
    // target reports being in the foreground.
    c->activatePeer(target, 0.2, [&](const std::optional<fnd::Error>& e) { results.push_back(e); });
    clock.advance(0.3);
    EXPECT_TRUE(results.empty());
    target->setInForeground(true);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0]);
    clock.advance(11);  // the timeout was cancelled
    EXPECT_EQ(results.size(), 1u);
    // A target already in front while this app is not: at once.
    c->activatePeer(target, 5, [&](const std::optional<fnd::Error>& e) { results.push_back(e); });
    EXPECT_EQ(results.size(), 2u);
}

TEST_F(ControllerTest, ActivationTimesOutAfterDelayPlusTenSeconds) {
    auto c = make();
    ui::Application::shared().setURLOpener([](const std::string&) { return true; });
    auto bus = busPeer("Synth", "dev-1", 20);
    registry->reportPeerAppeared(bus);
    auto target = c->registryPeers()[0];
    std::optional<fnd::Error> result;
    int calls = 0;
    // With a 0.5 s delay the timeout lands at 10.5 s: no call at 10.4, and one error call by 10.6.
    c->activatePeer(target, 0.5, [&](const std::optional<fnd::Error>& e) {
        ++calls;
        result = e;
    });
    clock.advance(10.4);
    EXPECT_EQ(calls, 0);
    clock.advance(0.2);
    ASSERT_EQ(calls, 1);
    ASSERT_TRUE(result);
    // The error carries domain PVPavirelControllerErrorDomain, code 1 and a message naming the
    // peer.
    EXPECT_EQ(result->domain(), "PVPavirelControllerErrorDomain");
    EXPECT_EQ(result->code(), 1);
    EXPECT_EQ(result->localizedDescription(), "Launching peer Synth timed out.");
    ui::Application::shared().setURLOpener({});
}

}  // namespace
