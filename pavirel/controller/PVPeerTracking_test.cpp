// Apps leaving: another app's "PVPeerWillTerminate" (honoured only with a hub of generation
// 3 or later in force), this app telling the others when it ends; the hub's generation;
// block timers.
#include "pavirel/controller/PVPeerTracking.h"

#include <gtest/gtest.h>

#include "pavirel/controller/PVControllerNotifications.h"
#include "pavirel/controller/testing/ControllerFixture.h"
#include "pavirel/types/PVMessages.h"
#include "pavirel/types/PVRegistry.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/StableHash.h"

namespace {

using pvtest::ControllerTest;
using pvtest::FlagPort;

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
    auto port = FlagPort::make("Out", PVPortTypeAudioFilter);
    c->addAudioFilterPort(port);
    EXPECT_FALSE(c->controllerPeerIsPavirel2() || c->controllerPeerIsPavirel3AndHigher());  // no hub
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.name) + " " + k.sdk);
        c->setControllerPeer(PVPeer::localStandInPeerWithName(k.name, "Hub.pavirel://", std::nullopt, k.sdk));
        EXPECT_EQ(c->controllerPeerIsPavirel2(), k.generation2);
        EXPECT_EQ(c->controllerPeerIsPavirel3AndHigher(), k.generation3);
        port->setPavirelConnected(false);
        EXPECT_FALSE(c->pavirel2Connected() || c->pavirel3AndHigherConnected());  // not connected
        port->setPavirelConnected(true);
        EXPECT_EQ(c->pavirel2Connected(), k.generation2);
        EXPECT_EQ(c->pavirel3AndHigherConnected(), k.generation3);
        EXPECT_EQ(c->valueForKey("pavirel3AndHigherConnected").boolValue(), k.generation3);
    }
    c->setControllerPeer(nullptr);
}

// A request "PVPeerWillTerminate" as another app's controller sends it.
fnd::Value PeerTrackingTerminating(const std::string& name) {
    return fnd::Value::dictionary({{"name", name}, {"numericUniqueID", fnd::stableHash32(name)}});
}

TEST_F(ControllerTest, PeerTrackingAPeerThatSaysItEndsIsGoneWithAGenerationThreeHubOnly) {
    for (const char* sdk : {"3.0.12", "2.9.9"}) {
        SCOPED_TRACE(sdk);
        auto c = make();
        auto port = FlagPort::make("Out", PVPortTypeAudioFilter);
        c->addAudioFilterPort(port);
        auto drumsBus = busPeer("Drums", "dev-2", 21);
        registry->reportPeerAppeared(drumsBus);
        auto drums = c->peerRegistry()->peerWithName("Drums", std::nullopt);
        ASSERT_NE(drums, nullptr);
        resources->finishIcon(drums);
        c->setControllerPeer(
            PVPeer::localStandInPeerWithName("Pavirel", "Hub.pavirel://", std::nullopt, sdk));
        port->setPavirelConnected(true);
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
