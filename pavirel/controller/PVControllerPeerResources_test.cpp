#include "pavirel/controller/PVControllerPeerResources.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <vector>

#include "pavirel/controller/PVControllerNotifications.h"
#include "pavirel/controller/testing/ControllerFixture.h"
#include "pavirel/ports/PVPortRecord.h"
#include "pavirel/resources/PVPeerResourceHost.h"
#include "pavirel/resources/PVPeerResourceManager.h"
#include "pavirel/resources/testing/WiredEndpoints.h"
#include "pavirel/types/PVMessages.h"
#include "pavirel/types/PVRegistry.h"

namespace {

// A peer whose missing images are `missing`; each load finishes when the test says so.
struct Loads {
    std::set<uint32_t> missing;
    std::vector<uint32_t> started;
    std::vector<PVPeerImageChain::Done> pending;
    int arrived = 0;
    void run() {
        PVPeerImageChain::run([this] { return missing; },
                              [this](uint32_t id, PVPeerImageChain::Done done) {
                                  started.push_back(id);
                                  pending.push_back(std::move(done));
                              },
                              [this] { ++arrived; });
    }
    void finish(bool failed) {
        auto done = std::move(pending.front());
        pending.erase(pending.begin());
        if (!failed) missing.erase(started.back());
        done(failed);
    }
};

}  // namespace

TEST(PVPeerImageChain, LoadsTheAppIconFirstThenOneImageAtATime) {
    Loads l;
    l.missing = {7, 1, 5};
    l.run();
    EXPECT_EQ(l.started, std::vector<uint32_t>{1});
    l.finish(false);
    EXPECT_EQ(l.started, (std::vector<uint32_t>{1, 5}));
    l.finish(false);
    l.finish(false);
    EXPECT_EQ(l.started, (std::vector<uint32_t>{1, 5, 7}));
    EXPECT_EQ(l.arrived, 3);
    EXPECT_TRUE(l.pending.empty());
}

TEST(PVPeerImageChain, AFailedLoadEndsTheChainAndNoIDIsAskedTwice) {
    Loads l;
    l.missing = {1, 5};
    l.run();
    l.finish(true);
    EXPECT_EQ(l.started, std::vector<uint32_t>{1});
    EXPECT_TRUE(l.pending.empty());
    // A load that arrives without removing its ID from the missing set is not asked again.
    Loads again;
    again.missing = {9};
    again.run();
    auto done = std::move(again.pending.front());
    again.pending.clear();
    done(false);
    EXPECT_EQ(again.started, std::vector<uint32_t>{9});
}

// ------------------------------------------------------------------ other apps' port icons
namespace {

// A whole controller ("Larkspan") and another app ("Synth") wired to it: the other app's
// resource host serves the images its port records name, as it does on the bus.
class PVControllerPeerResourcesBusTest : public pvtest::ControllerTest {
  protected:
    void SetUp() override {
        ControllerTest::SetUp();
        wire = pvtest::WiredPair::make(8192, "Synth", "Larkspan");
        host = PVPeerResourceHost::make(wire.a);
        auto e = environment();
        e.resources = nullptr;  // the controller's own images
        e.makeEndpoint = [this](const std::string&) -> std::shared_ptr<DBLocalEndpoint> { return wire.b; };
        c = PVPavirelController::make(std::move(e));
        made.push_back(c);
        clock.runUntilIdle();
    }
    void TearDown() override {
        c.reset();
        ControllerTest::TearDown();
        host.reset();
        wire = {};
    }
    // The other app publishes one sender port per icon ID and comes onto the bus.
    void appear(const std::vector<uint32_t>& iconIDs) {
        fnd::Dictionary metadata{{"version", fnd::Value(fnd::Data{'3'})}};
        for (size_t i = 0; i < iconIDs.size(); ++i) {
            PVPortRecord r;
            r.name = "Out " + std::to_string(i);
            r.title = r.name;
            r.iconID = iconIDs[i];
            metadata.set("outputs[" + std::to_string(i) + "]", fnd::Value(fnd::Data(PVWritePortRecord(r))));
        }
        wire.aOnB->setMetadata(std::move(metadata));
        registry->reportPeerAppeared(wire.aOnB);
    }
    std::shared_ptr<PVPeer> synth() const {
        for (const auto& p : c->peerRegistry()->peers())
            if (p->name() == "Synth") return p;
        return nullptr;
    }
    // The resource IDs the controller asked the other app for, each once.
    std::set<uint32_t> requested() const {
        std::set<uint32_t> ids;
        for (const auto& m : wire.b->sent())
            if (m.size() > 2 && m[2] == PVMessageTypeResourceRequest)
                if (auto r = PVReadResourceRequest(m)) ids.insert(r->resourceID);
        return ids;
    }

    // The other app publishes a port whose icon its host serves; once loaded, the port the
    // controller models shows the served bytes and has announced "icon" once.
    void expectThePortShowsTheServedIcon() {
        const PVPortImage png =
            std::make_shared<const std::vector<uint8_t>>(*ui::Image::blank(12, 10)->pngData());
        const uint32_t iconID = host->addImageResource(png);
        const PVPortImage served = host->resourceWithID(iconID);
        ASSERT_NE(served, nullptr);
        appear({iconID});
        auto peer = synth();
        ASSERT_NE(peer, nullptr);
        ASSERT_EQ(peer->audioSenderPorts().size(), 1u);
        auto port = peer->audioSenderPorts()[0];
        EXPECT_EQ(port->iconID(), iconID);
        EXPECT_EQ(port->icon(), nullptr);
        int iconChanges = 0;
        auto token = port->observe("icon", fnd::ObservingOptions::None,
                                   [&](const fnd::KeyValueChange&) { ++iconChanges; });
        clock.advance(1);
        EXPECT_TRUE(requested().count(iconID));
        EXPECT_EQ(iconChanges, 1);
        ASSERT_NE(port->icon(), nullptr);
        EXPECT_EQ(*port->icon(), *served);
        // The app's icon request went unanswered (it has none) without holding the port's back.
        EXPECT_TRUE(requested().count(PVPeerResourceHost::kAppIconResourceID));
    }

    pvtest::WiredPair wire;
    std::shared_ptr<PVPeerResourceHost> host;
    std::shared_ptr<PVPavirelController> c;
};

// The controller loads the icon another app's port record names from that app, and the
// port it models shows it.
TEST_F(PVControllerPeerResourcesBusTest, AnotherAppsPortShowsTheIconLoadedFromIt) {
    expectThePortShowsTheServedIcon();
}

// Also when the image cannot be kept on disk (a file stands where the cache folder goes).
TEST_F(PVControllerPeerResourcesBusTest, AnotherAppsPortShowsItsIconWithoutADiskCache) {
    auto manager = std::dynamic_pointer_cast<PVPeerResourceManager>(c->resources().peerImageResources());
    ASSERT_NE(manager, nullptr);
    const std::filesystem::path cache = manager->cachePath();
    std::filesystem::remove_all(cache);
    std::filesystem::create_directories(cache.parent_path());
    std::ofstream(cache) << "not a folder";
    expectThePortShowsTheServedIcon();
    EXPECT_TRUE(std::filesystem::is_regular_file(cache));
}

// A peer's loaded icon is news on the peer ("icon") and in the controller's notice, which
// carries the peer itself.
TEST_F(PVControllerPeerResourcesBusTest, ALoadedIconIsAnnouncedOnItsPeerAndTheNoticeCarriesIt) {
    appear({});
    auto peer = synth();
    ASSERT_NE(peer, nullptr);
    int iconChanges = 0;
    auto token = peer->observe("icon", fnd::ObservingOptions::None, [&](const auto&) { ++iconChanges; });
    std::vector<std::shared_ptr<PVPeer>> named;
    std::vector<std::string> names;
    auto& center = fnd::NotificationCenter::defaultCenter();
    auto notice = center.addObserver(kPVPavirelControllerDidLoadPeerIconNotification, c.get(),
                                     [&](const fnd::Notification& n) {
                                         named.push_back(n.userInfo.objectAs<PVPeer>("peer"));
                                         names.push_back(n.userInfo["peer"].stringValue());
                                     });
    c->resources().iconOfPeerDidChange(peer);  // as the peer tracking does when it loaded
    EXPECT_EQ(iconChanges, 1);
    EXPECT_EQ(named, std::vector<std::shared_ptr<PVPeer>>{peer});
    EXPECT_EQ(names, std::vector<std::string>{"Synth"});
    center.removeObserver(notice);
    token->invalidate();
}

// An app that names many port icons and serves none of them holds one load at a time: the
// controller asks for its first icon again and again and for no other.
TEST_F(PVControllerPeerResourcesBusTest, AnAppServingNoIconsHoldsOneLoadAtATime) {
    wire.a->setDrop([](const std::vector<uint8_t>&) { return true; });
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < 40; ++i) ids.push_back(5000 + i);
    appear(ids);
    auto peer = synth();
    ASSERT_NE(peer, nullptr);
    ASSERT_EQ(peer->audioSenderPorts().size(), 40u);
    clock.advance(60);
    const auto asked = requested();
    EXPECT_EQ(asked.size(), 2u);  // the app icon and one port icon
    EXPECT_TRUE(asked.count(PVPeerResourceHost::kAppIconResourceID));
    for (const auto& port : peer->audioSenderPorts()) EXPECT_EQ(port->icon(), nullptr);
    // Once the app has left, its load ends.
    registry->reportPeerDisappeared(wire.aOnB);
    clock.advance(30);
    const size_t after = wire.b->sentCount();
    clock.advance(30);
    EXPECT_EQ(wire.b->sentCount(), after);
}

}  // namespace
