// Apps leaving: another app's "PVPeerWillTerminate" (honoured only with a hub of generation
// 3 or later in force), this app telling the others when it ends; the hub's generation;
// block timers.
#include "pavirel/controller/PVPeerTracking.h"

#include <gtest/gtest.h>

#include "pavirel/controller/PVControllerNotifications.h"
#include "pavirel/controller/testing/ControllerFixture.h"
#include "pavirel/ports/PVAudioSenderPort.h"
#include "pavirel/types/PVMessages.h"
#include "pavirel/types/PVRegistry.h"
#include "pavirel/types/testing/PeerRecords.h"
#include "pavirel/util/PVUTLogger.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/StableHash.h"

namespace {

using pvtest::ControllerTest;
using pvtest::BusFilter;

TEST_F(ControllerTest, PeerTrackingHubGenerationByNameAndVersion) {
    const struct {
        const char* name;
        const char* sdk;
        bool generation2, generation3;
    } cases[] = {
        {"Pavirel", "2.9.9", true, false},    {"Pavirel", "2.98", true, false},
        {"Pavirel", "2.99", false, true},     {"Pavirel", "3.0.12", false, true},
        {"Pavirel2", "3.0.12", false, false}, {"Synth", "2.0", false, false},
    };
    auto c = make();
    BusFilter filter("Out");
    c->addAudioFilterPort(filter.port);
    EXPECT_FALSE(c->controllerPeerIsPavirel2() || c->controllerPeerIsPavirel3AndHigher());  // no hub
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.name) + " " + k.sdk);
        c->setControllerPeer(PVPeer::localStandInPeerWithName(k.name, "Hub.pavirel://", std::nullopt, k.sdk));
        EXPECT_EQ(c->controllerPeerIsPavirel2(), k.generation2);
        EXPECT_EQ(c->controllerPeerIsPavirel3AndHigher(), k.generation3);
        filter.setPavirelConnected(false);
        EXPECT_FALSE(c->pavirel2Connected() || c->pavirel3AndHigherConnected());  // not connected
        filter.setPavirelConnected(true);
        EXPECT_EQ(c->pavirel2Connected(), k.generation2);
        EXPECT_EQ(c->pavirel3AndHigherConnected(), k.generation3);
        EXPECT_EQ(c->valueForKey("pavirel3AndHigherConnected").boolValue(), k.generation3);
    }
    c->setControllerPeer(nullptr);
}

// Observers of the controller's "peers" hear of a peer once its icon has loaded, at once
// when its icon is already held, and whenever one leaves the registry; the registry posts
// each removal, and the lists of a removed peer are followed no more.
TEST_F(ControllerTest, PeerTrackingPeersAnnouncedWithTheirIconAndRemovalsEndTheirObservation) {
    auto c = make();
    int peersChanges = 0, removals = 0, attributeReports = 0;
    auto token = c->observe("peers", fnd::ObservingOptions::None, [&](const auto&) { ++peersChanges; });
    auto& center = fnd::NotificationCenter::defaultCenter();
    auto removed = center.addObserver(kPVRegistryPeerRemovedNotification, c->peerRegistry().get(),
                                      [&](const fnd::Notification&) { ++removals; });
    auto reports = center.addObserver(kPVPeerAttributesChangedNotification, c.get(),
                                      [&](const fnd::Notification&) { ++attributeReports; });

    auto drumsBus = busPeer("Drums", "dev-2", 21);
    registry->reportPeerAppeared(drumsBus);
    auto drums = c->peerRegistry()->peerWithName("Drums", std::nullopt);
    ASSERT_NE(drums, nullptr);
    EXPECT_EQ(peersChanges, 0);  // a member already, its icon still loading
    resources->finishIcon(drums);
    EXPECT_EQ(peersChanges, 1);
    EXPECT_EQ(c->peers(), std::vector<std::shared_ptr<PVPeer>>{drums});

    resources->cachedIcons.insert("Bass");
    auto bassBus = busPeer("Bass", "dev-3", 22);
    registry->reportPeerAppeared(bassBus);
    EXPECT_EQ(peersChanges, 2);
    auto bass = c->peerRegistry()->peerWithName("Bass", std::nullopt);
    ASSERT_NE(bass, nullptr);
    EXPECT_FALSE(resources->pending.count(bass.get()));

    // Their lists are followed while they are members.
    drums->setPorts({PVPort::standinPortWithPeer(drums, PVPortTypeAudioSender, "Kit")}, PVPortTypeAudioSender);
    clock.advance(0.1);
    EXPECT_EQ(attributeReports, 1);

    registry->reportPeerDisappeared(drumsBus);
    EXPECT_EQ(removals, 1);
    EXPECT_EQ(peersChanges, 3);
    EXPECT_EQ(c->peers(), std::vector<std::shared_ptr<PVPeer>>{bass});
    drums->setPorts({}, PVPortTypeAudioSender);
    clock.advance(0.1);
    EXPECT_EQ(attributeReports, 1);  // no longer followed

    // A removal the registry makes itself (here by the app's call) is handled the same way.
    c->peerRegistry()->removePeer(bass);
    EXPECT_EQ(removals, 2);
    EXPECT_EQ(peersChanges, 4);
    bass->setPorts({PVPort::standinPortWithPeer(bass, PVPortTypeAudioSender, "Low")}, PVPortTypeAudioSender);
    clock.advance(0.1);
    EXPECT_EQ(attributeReports, 1);
    // The self peer stays followed whatever leaves.
    c->addAudioSenderPort(PVAudioSenderPort::create(
        "Out", "Out", {audio::fourCC("aurg"), audio::fourCC("lksp"), audio::fourCC("vdlk")}));
    clock.advance(0.1);
    EXPECT_EQ(attributeReports, 2);

    token->invalidate();
    center.removeObserver(removed);
    center.removeObserver(reports);
}

// In Developer Mode an app that keeps leaving and coming back says it was seen once per
// interval, not at every return.
TEST_F(ControllerTest, PeerTrackingAnAppSeenAgainAndAgainSaysSoOncePerInterval) {
    auto c = make();
    struct DeveloperMode {  // after the start, which sets the level from the settings
        DeveloperMode() { PVUTLogger::setDebugLevel(10); }
        ~DeveloperMode() { PVUTLogger::setDebugLevel(0); }
    } developerMode;
    fnd::LogCapture log;
    for (int i = 0; i < 20; ++i) {
        auto bus = busPeer("Churn", "dev-churn-" + std::to_string(i), 40 + i);
        registry->reportPeerAppeared(bus);
        registry->reportPeerDisappeared(bus);
    }
    EXPECT_GE(log.count("Saw new peer") + log.count("Found known peer"), 1u);
    EXPECT_LE(log.count("Saw new peer"), 1u);
    EXPECT_LE(log.count("Found known peer"), 1u);
}

// Two members sharing one numeric unique ID (the hash of the name: two devices running
// the same app) are both followed.
TEST_F(ControllerTest, PeerTrackingMembersSharingAnIDAreEachFollowed) {
    auto c = make();
    auto first = PVPeer::localStandInPeerWithName("Twin", std::nullopt, std::nullopt, "3.0.12");
    auto second = PVPeer::localStandInPeerWithName("Twin", std::nullopt, std::nullopt, "3.0.12");
    first->setUniqueID("device-1");
    second->setUniqueID("device-2");
    ASSERT_EQ(first->numericUniqueID(), second->numericUniqueID());
    c->peerRegistry()->addPeer(first);
    c->peerRegistry()->addPeer(second);
    EXPECT_EQ(c->peerRegistry()->peersWithUniqueNumericID(first->numericUniqueID()),
              (std::vector<std::shared_ptr<PVPeer>>{first, second}));
    int reports = 0;
    auto token = fnd::NotificationCenter::defaultCenter().addObserver(
        kPVPeerAttributesChangedNotification, c.get(), [&](const fnd::Notification& n) {
            if (PVPeerOfNotification(n) == second) ++reports;
        });
    second->setPorts({PVPort::standinPortWithPeer(second, PVPortTypeAudioSender, "Out")}, PVPortTypeAudioSender);
    clock.advance(0.1);
    EXPECT_EQ(reports, 1);
    // Removing one leaves the other followed.
    c->peerRegistry()->removePeer(first);
    second->setPorts({}, PVPortTypeAudioSender);
    clock.advance(0.1);
    EXPECT_EQ(reports, 2);
    fnd::NotificationCenter::defaultCenter().removeObserver(token);
}

// A request "PVPeerWillTerminate" as another app's controller sends it.
fnd::Value PeerTrackingTerminating(const std::string& name) {
    return fnd::Value::dictionary({{"name", name}, {"numericUniqueID", fnd::stableHash32(name)}});
}

TEST_F(ControllerTest, PeerTrackingAPeerThatSaysItEndsIsGoneWithAGenerationThreeHubOnly) {
    for (const char* sdk : {"3.0.12", "2.9.9"}) {
        SCOPED_TRACE(sdk);
        auto c = make();
        BusFilter filter("Out");
        c->addAudioFilterPort(filter.port);
        auto drumsBus = busPeer("Drums", "dev-2", 21);
        registry->reportPeerAppeared(drumsBus);
        auto drums = c->peerRegistry()->peerWithName("Drums", std::nullopt);
        ASSERT_NE(drums, nullptr);
        resources->finishIcon(drums);
        c->setControllerPeer(
            PVPeer::localStandInPeerWithName("Pavirel", "Hub.pavirel://", std::nullopt, sdk));
        filter.setPavirelConnected(true);
        int gone = 0;
        auto token = fnd::NotificationCenter::defaultCenter().addObserver(
            kPVPeerDisappearedNotification, c.get(), [&](const fnd::Notification& n) {
                if (PVPeerOfNotification(n) == drums) ++gone;
            });
        EXPECT_EQ(c->didReceiveRequest("PVPeerWillTerminate", "Drums", PeerTrackingTerminating("Drums")),
                  std::nullopt);
        const bool honoured = std::string(sdk) == "3.0.12";
        EXPECT_EQ(gone, honoured ? 1 : 0);
        EXPECT_EQ(drumsBus->present(), !honoured);
        // An unknown ID or a malformed request changes nothing.
        c->didReceiveRequest("PVPeerWillTerminate", "Bass", PeerTrackingTerminating("Bass"));
        c->didReceiveRequest("PVPeerWillTerminate", std::nullopt, fnd::Value("Drums"));
        EXPECT_EQ(gone, honoured ? 1 : 0);
        fnd::NotificationCenter::defaultCenter().removeObserver(token);
        c->setControllerPeer(nullptr);
        c->removePort(filter.port);  // it stops listening for the hub under its name
        c->invalidate();
    }
}

// The names of the requests in the message dictionaries the endpoint sent to `peer`.
std::vector<std::string> PeerTrackingRequestsSentTo(const pvtest::RecordingEndpoint& endpoint,
                                                    const DBPeer& peer) {
    std::vector<std::string> names;
    for (const auto& m : endpoint.sentTo(peer.address())) {
        auto r = PVReadMessageDictionary(PVBytes(m.data(), m.size()));
        if (!r) continue;
        auto plist = fnd::plist::parse(r->propertyList.data(), r->propertyList.size());
        if (!plist.ok() || !plist->isDictionary()) continue;
        if (const fnd::Value* request = plist->dictionary().find("request");
            request && request->isDictionary())
            names.push_back((*request)["name"].stringValue());
    }
    return names;
}

TEST_F(ControllerTest, PeerTrackingEndingTellsEveryKnownApp) {
    auto c = make();
    auto drums = busPeer("Drums", "dev-2", 21), bass = busPeer("Bass", "dev-3", 22);
    for (const auto& bus : {drums, bass}) {
        registry->reportPeerAppeared(bus);
        resources->finishIcon(c->registryPeers().back());
    }
    endpoint->sent.clear();
    fnd::NotificationCenter::defaultCenter().post(ui::kApplicationWillTerminateNotification);
    for (const auto& bus : {drums, bass}) {
        SCOPED_TRACE(bus->name());
        EXPECT_EQ(PeerTrackingRequestsSentTo(*endpoint, *bus),
                  std::vector<std::string>{"PVPeerWillTerminate"});
    }
}

TEST_F(ControllerTest, PeerTrackingBlockTimersHoldTheControllerUntilInvalidated) {
    auto c = make();
    made.clear();  // only the timer holds it now
    std::weak_ptr<PVPavirelController> weak = c;
    int fired = 0;
    auto timer = c->scheduledTimer(0.5, true, [&] { ++fired; });
    c.reset();
    clock.advance(1.1);
    EXPECT_EQ(fired, 2);
    ASSERT_FALSE(weak.expired());
    weak.lock()->invalidate();
    timer->invalidate();
    clock.runUntilIdle();
    EXPECT_TRUE(weak.expired());
    // A one-shot timer runs once and lets go of the controller by itself.
    auto once = make();
    made.clear();
    weak = once;
    once->invalidate();
    int onceFired = 0;
    once->scheduledTimer(0.2, false, [&] { ++onceFired; });
    once.reset();
    clock.advance(1.0);
    EXPECT_EQ(onceFired, 1);
    EXPECT_TRUE(weak.expired());
}

}  // namespace

namespace {

// The hub's metadata names the apps its triggers are offered to; each such app learns
// which triggers other apps add for it and has its attributes reported.
TEST_F(ControllerTest, PeerTrackingTriggersTheHubOffersAnAppAreSetOnIt) {
    auto c = make();
    auto synth = PVPeer::peerWithDBPeer(busPeer("Synth", "synth-1", 2));
    c->peerRegistry()->addPeer(synth);
    fnd::Data record = pvtest::buttonRecord(5).data();
    fnd::Data extra(13, 0);
    extra[0] = 13;
    for (int i = 0; i < 4; ++i) extra[6 + i] = uint8_t(synth->numericUniqueID() >> (8 * i));
    fnd::Dictionary metadata{{"version", fnd::Value(fnd::Data{'3'})},
                             {"triggers[0]", fnd::Value(record)},
                             {"triggersExtraInfo[0]", fnd::Value(extra)}};
    auto hub = PVPeer::peerWithDBPeer(busPeer("Pavirel", "hub-1", 1, DBPeerTypeLocal, metadata));
    c->peerRegistry()->addPeer(hub);
    ASSERT_EQ(hub->triggers().size(), 1u);
    ASSERT_EQ(hub->triggers()[0]->peerShowingThisTrigger(), synth->numericUniqueID());
    EXPECT_TRUE(synth->triggersAddedByPavirel().empty());
    c->setControllerPeer(hub);
    clock.runUntilIdle();
    ASSERT_EQ(synth->triggersAddedByPavirel().size(), 1u);
    EXPECT_EQ(synth->triggersAddedByPavirel()[0], hub->triggers()[0]);
}

}  // namespace
