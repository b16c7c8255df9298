/*
 * Tests PVPeerInformation through a real controller built by the fixture. Each test starts with a
 * hub peer in the registry, a remote peer that is never added, and a bus filter port. It then
 * feeds message dictionaries, connection changes or clock advances, and checks the blocks,
 * notifications, registry, endpoint and resource recorders. The fixture's clock is manual, so
 * timed or queued work runs only when a test advances the clock or runs it until idle.
 */
#include "pavirel/controller/PVPeerInformation.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "pavirel/controller/testing/ControllerFixture.h"
#include "pavirel/types/PVRegistry.h"
#include "pavirel/util/PVUTLogger.h"
#include "platform/foundation/Log.h"
#include "platform/ui/Image.h"

using namespace pvtest;

namespace {

// Gives every test its own controller with the peer information object, the hub and the filter
// already set up, so each test only adds what it checks.
class PeerInformationTest : public ControllerTest {
  protected:
    void SetUp() override {
        ControllerTest::SetUp();
        auto e = environment();
        e.messageDictionaries = nullptr;  // the controller's own
        c = PVPavirelController::make(std::move(e));
        // Kept in the fixture's `made` list, which holds the controller alive for the test.
        made.push_back(c);
        info = c->peerInformation();
        ASSERT_NE(info, nullptr);
        // The hub is a local peer named "Pavirel" and is registered. The remote peer only appears
        // as a sender, to show that messages from a device that isn't this one are refused.
        hub = PVPeer::peerWithDBPeer(busPeer("Pavirel", "hub-1", 1));
        remote = PVPeer::peerWithDBPeer(busPeer("Far", "far-1", 9, DBPeerTypeRemote));
        c->peerRegistry()->addPeer(hub);
        filter = std::make_unique<BusFilter>("Out");
        c->addAudioFilterPort(filter->port);
        // Drains the work queued by adding the port, so no test starts with half-applied state.
        clock.runUntilIdle();
    }
    void TearDown() override {
        filter.reset();  // its host lets go while the output driver is still in place
        ControllerTest::TearDown();
    }
    // Toggles the filter's hub connection and drains the queue before asking for a re-evaluation,
    // so the evaluation sees the new connection state.
    void connect(bool on) {
        filter->setPavirelConnected(on);
        clock.runUntilIdle();
        info->updateShouldDisableCoreMIDISend();
    }
    static fnd::Value dict(std::initializer_list<std::pair<const char*, fnd::Value>> entries) {
        fnd::Dictionary d;
        for (const auto& [k, v] : entries) d.set(k, v);
        return fnd::Value(d);
    }

    std::shared_ptr<PVPavirelController> c;
    PVPeerInformation* info = nullptr;
    std::shared_ptr<PVPeer> hub, remote;
    std::unique_ptr<BusFilter> filter;
};

}  // namespace

TEST_F(PeerInformationTest, CoreMIDISendingBlockHearsOnlyChanges) {
    std::vector<bool> calls;
    info->setEnableSendingCoreMIDIBlock([&](bool enable) { calls.push_back(enable); });
    c->setControllerPeer(hub);
    connect(true);
    ASSERT_TRUE(c->pavirelConnected());
    // The wish to disable sending is sent twice with the same value. The block must hear `false`
    // (disable) only once, because it is called on changes only.
    const auto wish = dict({{"shouldDisableCoreMIDISend", fnd::Value(true)}});
    info->didReceiveMessageDictionary(wish, hub);
    info->didReceiveMessageDictionary(wish, hub);
    EXPECT_EQ(calls, std::vector<bool>{false});
    // Dropping the hub connection lifts the wish, so the block hears `true` once more.
    connect(false);
    EXPECT_EQ(calls, (std::vector<bool>{false, true}));
}

TEST_F(PeerInformationTest, ThreeConnectionChangesGiveOneEvaluationThreeSecondsAfterTheLast) {
    int evaluations = 0;
    bool shown = true;
    info->setShowInterAppAudioTransportPanelBlock([&](bool show) {
        ++evaluations;
        shown = show;
    });
    // Connected through inter-app audio but with no controller peer set.
    filter->setIAAConnected(true);
    // Updates happen at 0, 0.3 and 0.6 s, and the clock stands at 0.9 s after the loop. Each
    // update restarts the wait, so the one evaluation is due at 0.6 + 3 = 3.6 s.
    for (int i = 0; i < 3; ++i) {
        info->updateShouldHideInterAppAudioTransportPanel();
        clock.advance(0.3);
    }
    // The clock reaches 3.5 s, still before 3.6 s, so nothing has run yet.
    clock.advance(2.6);
    EXPECT_EQ(evaluations, 0);
    // The clock reaches 3.7 s: the single debounced evaluation has run.
    clock.advance(0.2);
    EXPECT_EQ(evaluations, 1);
    EXPECT_TRUE(shown);  // connected through inter-app audio without the hub
}

TEST_F(PeerInformationTest, PostedNotificationsAndPeerInformationOnlyFromTrustedSenders) {
    // Counts postings of the one notification name that may be forwarded. A second observer checks
    // that any other name is dropped.
    int posted = 0;
    auto token = fnd::NotificationCenter::defaultCenter().addObserver(
        PVPeerInformation::kPortWillLaunchPortNotification, static_cast<const void*>(nullptr),
        [&](const fnd::Notification&) { ++posted; });
    int other = 0;
    auto otherToken = fnd::NotificationCenter::defaultCenter().addObserver(
        "SomethingElse", static_cast<const void*>(nullptr), [&](const fnd::Notification&) { ++other; });
    // Builds a "postNotification" request naming the notification to post.
    auto post = [&](const char* name) {
        return dict({{"postNotification", dict({{"name", fnd::Value(name)}})}});
    };
    info->didReceiveMessageDictionary(post("SomethingElse"), hub);  // not the one name
    info->didReceiveMessageDictionary(post(PVPeerInformation::kPortWillLaunchPortNotification),
                                      remote);  // far, not hub
    EXPECT_EQ(posted + other, 0);
    info->didReceiveMessageDictionary(post(PVPeerInformation::kPortWillLaunchPortNotification),
                                      hub);  // this device
    EXPECT_EQ(posted, 1);

    // Peer infos describing an app named Drums, as the controller peer would send them.
    const auto infos =
        dict({{"peerInfos", fnd::Value(fnd::Array{dict({{"name", fnd::Value("Drums")},
                                                        {"SDKVersion", fnd::Value("3.0.12")},
                                                        {"displayName", fnd::Value("Drum Kit")}})})}});
    info->didReceiveMessageDictionary(infos, hub);  // not the controller peer yet
    EXPECT_EQ(c->peerRegistry()->peerWithName("Drums", std::nullopt), nullptr);
    c->setControllerPeer(hub);
    // Debug level 2 is set only around the call so that the error line is written and captured.
    // The old level is restored so later tests are unaffected.
    const int level = PVUTLogger::debugLevel();
    PVUTLogger::setDebugLevel(2);
    fnd::LogCapture log;
    info->didReceiveMessageDictionary(infos, hub);
    PVUTLogger::setDebugLevel(level);
    auto drums = c->peerRegistry()->peerWithName("Drums", std::nullopt);
    ASSERT_NE(drums, nullptr);
    EXPECT_EQ(drums->displayName(), "Drum Kit");
    // One value of the update fails and is logged for Drums, yet the display name is still set: a
    // failing value does not stop the rest.
    EXPECT_TRUE(log.contains("Error while updating peer Drums: Could not set value"));
    fnd::NotificationCenter::defaultCenter().removeObserver(token);
    fnd::NotificationCenter::defaultCenter().removeObserver(otherToken);
}

TEST_F(PeerInformationTest, ForegroundChangesReachEveryPresentPeerOnceAndRepublish) {
    // Two more peers: Synth is present, Gone is registered but marked absent.
    auto synthBus = busPeer("Synth", "dev-2", 2);
    auto synth = PVPeer::peerWithDBPeer(synthBus);
    c->peerRegistry()->addPeer(synth);
    auto goneBus = busPeer("Gone", "dev-3", 3);
    goneBus->setPresent(false);
    c->peerRegistry()->addPeer(PVPeer::peerWithDBPeer(goneBus));
    // Clears the recorded messages and notes the metadata count, so only what the foreground
    // changes cause is measured.
    endpoint->sent.clear();
    const int before = metadata->updates;
    c->setInForeground(true);  // already in the foreground
    EXPECT_TRUE(endpoint->sent.empty());
    EXPECT_EQ(metadata->updates, before);
    c->setInForeground(false);
    const std::vector<uint8_t> background{3, 3, 22, 2, 0};
    // Each present registry peer, the hub included, gets the same message exactly once. The absent
    // peer gets none.
    EXPECT_EQ(endpoint->sentTo(synthBus->address()), std::vector<std::vector<uint8_t>>{background});
    EXPECT_EQ(endpoint->sentTo(hub->busPeer()->address()), std::vector<std::vector<uint8_t>>{background});
    EXPECT_TRUE(endpoint->sentTo(goneBus->address()).empty());
    // Going to the background also republishes the metadata once.
    EXPECT_EQ(metadata->updates, before + 1);
}

TEST_F(PeerInformationTest, ObservationsBelongToThePeerObjectNotItsName) {
    // Two distinct peer objects with the same name and version.
    auto first = PVPeer::localStandInPeerWithName("Twin", std::nullopt, std::nullopt, "3.0.12");
    auto second = PVPeer::localStandInPeerWithName("Twin", std::nullopt, std::nullopt, "3.0.12");
    int firstCalls = 0, secondCalls = 0;
    info->observePeer(first, "connected", [&] { ++firstCalls; });
    info->observePeer(first, "connected", [&] { firstCalls += 100; });  // one block per peer and key path
    info->observePeer(second, "connected", [&] { ++secondCalls; });
    // The second registration for the same peer and key path is ignored: one observer remains.
    EXPECT_EQ(info->observerCount(first, "connected"), 1u);
    first->setConnected(true);
    clock.runUntilIdle();
    // Shows which block survived. If the second block had replaced the first, the count would be
    // 100; with both kept it would be 101.
    EXPECT_EQ(firstCalls, 1);
    EXPECT_EQ(secondCalls, 0);
    // Removing the first peer's observation leaves the second peer's, registered under the same
    // name, in force.
    info->removeObservationsOfObject(first, "connected");
    first->setConnected(false);
    second->setConnected(true);
    clock.runUntilIdle();
    EXPECT_EQ(firstCalls, 1);
    EXPECT_EQ(secondCalls, 1);
}

TEST_F(PeerInformationTest, IconsFromTheHubAreBoundedAndLoadedOncePerNewID) {
    // Peer infos are taken only from the controller peer, so the hub is made controller first.
    c->setControllerPeer(hub);
    // Builds peer infos for Drums carrying just one given key.
    auto about = [&](const char* key, fnd::Value v) {
        return dict({{"peerInfos",
                      fnd::Value(fnd::Array{dict({{"name", fnd::Value("Drums")}, {key, std::move(v)}})})}});
    };
    // A new icon ID: loaded from the hub once; the same ID again loads nothing.
    info->didReceiveMessageDictionary(about("appIconResourceID", fnd::Value(int64_t(4711))), hub);
    auto drums = c->peerRegistry()->peerWithName("Drums", std::nullopt);
    ASSERT_NE(drums, nullptr);
    EXPECT_EQ(drums->appIconResourceID(), 4711u);
    ASSERT_EQ(resources->loads.size(), 1u);
    EXPECT_EQ(resources->loads[0].id, 4711u);
    EXPECT_EQ(resources->loads[0].from, hub);
    // The same ID again starts no second load.
    info->didReceiveMessageDictionary(about("appIconResourceID", fnd::Value(int64_t(4711))), hub);
    EXPECT_EQ(resources->loads.size(), 1u);
    // The icon change is reported only when the load completes.
    EXPECT_TRUE(resources->iconChanges.empty());
    // A completion without error marks the icon of Drums as changed.
    resources->loads[0].completion(std::nullopt);
    EXPECT_EQ(resources->iconChanges, std::vector<std::shared_ptr<PVPeer>>{drums});
    // An ID whose image the hub's cache already holds: shown at once, nothing loaded.
    resources->loaded[hub.get()] = true;
    info->didReceiveMessageDictionary(about("appIconResourceID", fnd::Value(int64_t(4712))), hub);
    EXPECT_EQ(resources->loads.size(), 1u);
    EXPECT_EQ(resources->iconChanges.size(), 2u);

    // Icons handed over: a PNG within bounds is taken; one whose header claims too many
    // pixels, one of too many bytes and one that is no PNG are refused before decoding.
    std::ifstream file(std::string(LK_SOURCE_DIR) + "/tests/fixtures/peer_resource.png", std::ios::binary);
    const fnd::Data png((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // At least 24 bytes are needed so the IHDR width at bytes 16 to 19 exists to be patched.
    ASSERT_GT(png.size(), 24u);
    fnd::Data wide = png;
    // PNG stores the width big-endian at bytes 16 to 19, so 0x00001388 gives 5000.
    wide[16] = 0, wide[17] = 0, wide[18] = 0x13, wide[19] = 0x88;  // 5000 pixels wide
    fnd::Data heavy = png;
    // A valid PNG padded with zeros to 2,097,152 bytes, refused for its byte count alone.
    heavy.resize(size_t(1) << 21, 0);
    // 24 bytes that don't begin with the PNG signature.
    const fnd::Data gif = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0,
                           0,   0,   0,   0,   0,   0,   0, 0, 0, 0, 0, 0};
    const struct {
        const char* what;
        // References the locals above, which outlive the loop.
        const fnd::Data& bytes;
        bool taken;
    } cases[] = {{"too wide", wide, false},
                 {"too heavy", heavy, false},
                 {"not a PNG", gif, false},
                 {"PNG", png, true}};
    // Each case clears the delivered images and notes the icon-change count. A refused case must
    // add neither a delivery nor a change; the accepted PNG adds one of each.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        resources->delivered.clear();
        const size_t changes = resources->iconChanges.size();
        info->didReceiveMessageDictionary(about("icon", fnd::Value(k.bytes)), hub);
        EXPECT_EQ(resources->delivered.count(drums.get()) != 0, k.taken);
        EXPECT_EQ(resources->iconChanges.size(), changes + (k.taken ? 1 : 0));
    }
    ASSERT_NE(resources->delivered[drums.get()], nullptr);
    // The fixture image is 128 pixels wide, showing that the delivered image is the decoded file.
    EXPECT_EQ(resources->delivered[drums.get()]->pixelWidth(), 128);
}
