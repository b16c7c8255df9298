#include "pavirel/types/PVRegistry.h"

#include <gtest/gtest.h>

#include "pavirel/types/testing/PeerRecords.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/NotificationCenter.h"

namespace {

// Name and unique ID are set on the record before it is wrapped, so the peer reports them from the
// start.
std::shared_ptr<PVPeer> busPeer(const std::string& name, const std::string& uniqueID = {}) {
    auto db = DBPeer::make(nullptr);
    db->setName(name);
    db->setUniqueID(uniqueID);
    return PVPeer::peerWithDBPeer(db);
}

std::shared_ptr<PVPeer> standin(const std::string& name) {
    return PVPeer::localStandInPeerWithName(name, std::nullopt, std::nullopt, "3.0");
}

TEST(PVRegistry, LookupsByNameAndUniqueID) {
    dispatch::VirtualClock clock;
    auto registry = std::make_shared<PVRegistry>(standin("Larkspan"));
    auto hub = busPeer("Pavirel", "hub-1");
    auto abc = busPeer("Synth", "ABC");
    auto second = busPeer("Synth", "DEF");
    registry->addPeer(hub);
    registry->addPeer(abc);
    registry->addPeer(second);
    // Each case gives the lookup arguments and the expected peer. The escaped unique ID is
    // expected to find second, whose ID is "DEF", under the rule that unique IDs ignore
    // diacritics.
    struct Case {
        const char* name;
        std::optional<std::string> uniqueID;
        std::shared_ptr<PVPeer> expected;
    } cases[] = {
        {"Pavirel3", std::nullopt, hub},     // any hub name finds the hub
        {"pavirel", std::string("x"), hub},  // whatever the unique ID
        {"Synth", std::string("abc"), abc},  // unique IDs ignore case
        {"Synth",
         std::string("d\xC3\xA9"
                     "f"),
         second},                                // and diacritics
        {"Synth", std::nullopt, abc},            // the first added
        {"synth", std::string("ABC"), nullptr},  // names compare exactly
        {"Larkspan", std::nullopt, registry->selfPeer()},
        {"Nobody", std::nullopt, nullptr},
    };
    // Streaming c.name makes a failing case name itself in the output.
    for (const Case& c : cases) EXPECT_EQ(registry->peerWithName(c.name, c.uniqueID), c.expected) << c.name;
}

TEST(PVRegistry, HubAppAnswersItselfForHubNames) {
    dispatch::VirtualClock clock;
    // Here the self peer is hub-named, so it answers a different hub name even though a hub-named
    // member exists.
    auto registry = std::make_shared<PVRegistry>(standin("Pavirel"));
    registry->addPeer(busPeer("Pavirel2"));
    EXPECT_EQ(registry->peerWithName("Pavirel3", std::nullopt), registry->selfPeer());
}

TEST(PVRegistry, AddingTwicePostsOnceAndAnnouncesOnce) {
    dispatch::VirtualClock clock;
    auto registry = std::make_shared<PVRegistry>(standin("Larkspan"));
    int posts = 0, announcements = 0;
    uint32_t postedID = 0;
    std::shared_ptr<PVPeer> posted, removed;
    auto token = fnd::NotificationCenter::defaultCenter().addObserver(
        kPVRegistryPeerAddedNotification, registry, [&](const fnd::Notification& n) {
            ++posts;
            // The same key yields the numeric ID as the value and the peer as the object.
            postedID = uint32_t(n.userInfo[kPVRegistryPeerKey].unsignedValue());
            posted = n.userInfo.objectAs<PVPeer>(kPVRegistryPeerKey);
        });
    // The removal carries the peer, which no lookup in the registry can find any more.
    auto removal = fnd::NotificationCenter::defaultCenter().addObserver(
        kPVRegistryPeerRemovedNotification, registry, [&](const fnd::Notification& n) {
            removed = n.userInfo.objectAs<PVPeer>(kPVRegistryPeerKey);
            // Looking the peer up from inside the observer shows that the post comes after the
            // erase and the index rebuild.
            EXPECT_EQ(registry->peerWithUniqueNumericID(uint32_t(n.userInfo[kPVRegistryPeerKey].unsignedValue())),
                      nullptr);
        });
    // removing switches the expected change kind for the removal announcement made later.
    bool removing = false;
    // One announcement arrives per willChange/didChange pair, as the count of 1 after one
    // insertion shows.
    auto observation = registry->observe("peers", fnd::ObservingOptions::None, [&](const auto& c) {
        ++announcements;
        EXPECT_EQ(c.kind, removing ? fnd::KeyValueChangeKind::Removal : fnd::KeyValueChangeKind::Insertion);
    });
    auto peer = busPeer("Synth");
    registry->addPeer(peer);
    // The second add must do nothing: one post, one announcement and one member afterwards.
    registry->addPeer(peer);
    EXPECT_EQ(posts, 1);
    EXPECT_EQ(announcements, 1);
    EXPECT_EQ(postedID, peer->numericUniqueID());
    EXPECT_EQ(posted, peer);
    EXPECT_EQ(registry->peers().size(), 1u);
    removing = true;
    registry->removePeer(peer);
    EXPECT_EQ(removed, peer);
    // The removal adds exactly one announcement, of kind Removal.
    EXPECT_EQ(announcements, 2);
    fnd::NotificationCenter::defaultCenter().removeObserver(token);
    fnd::NotificationCenter::defaultCenter().removeObserver(removal);
}

TEST(PVRegistry, NumericIDAndLaunchURL) {
    dispatch::VirtualClock clock;
    auto self = standin("Larkspan");
    auto registry = std::make_shared<PVRegistry>(self);
    std::shared_ptr<DBPeer> db;
    auto gone = pvtest::peerWithMetadata("Synth", {{"launchURL", pvtest::text("synth://")}}, &db);
    registry->addPeer(gone);
    // Presence is changed on the underlying record. The peer stays a member and can still be found
    // by ID.
    db->setPresent(false);  // left the bus: still found
    EXPECT_EQ(registry->peerWithUniqueNumericID(gone->numericUniqueID()), gone);
    // The self peer is not a member, so its numeric ID finds nothing.
    EXPECT_EQ(registry->peerWithUniqueNumericID(self->numericUniqueID()), nullptr);

    auto other = PVPeer::localStandInPeerWithName("Synth copy", std::string("synth://"), std::nullopt, "3.0");
    // other is not a member, but it shares gone's launch URL, so it maps to gone. A member maps to
    // itself, and a peer without a URL maps to nothing.
    EXPECT_EQ(registry->peerHavingSameLaunchURLLikePeer(other), gone);
    EXPECT_EQ(registry->peerHavingSameLaunchURLLikePeer(gone), gone);
    EXPECT_EQ(registry->peerHavingSameLaunchURLLikePeer(standin("No URL")), nullptr);
}

}  // namespace

namespace {

// Beyond the cap, the earliest absent peer makes room; with every member present, the new
// peer is refused. Lookups follow removals and renames.
TEST(PVRegistry, CapRemovalAndRenamesKeepTheIndexRight) {
    dispatch::VirtualClock clock;
    auto registry = std::make_shared<PVRegistry>(standin("Larkspan"));
    std::vector<std::shared_ptr<PVPeer>> members;
    // Every member is marked present, so at the cap none of them can be evicted.
    for (size_t i = 0; i < PVRegistry::kMaximumPeers; ++i) {
        auto p = standin("p" + std::to_string(i));
        p->setPresent(true);
        ASSERT_TRUE(registry->addPeer(p));
        members.push_back(p);
    }
    auto extra = standin("extra");
    EXPECT_FALSE(registry->addPeer(extra));
    EXPECT_EQ(registry->peers().size(), PVRegistry::kMaximumPeers);
    // Marking p3 and p7 absent makes both evictable, and only the earlier one, p3, is dropped.
    members[3]->setPresent(false);
    members[7]->setPresent(false);
    EXPECT_TRUE(registry->addPeer(extra));
    EXPECT_EQ(registry->peerWithName("p3", std::nullopt), nullptr);  // the earliest absent one left
    EXPECT_EQ(registry->peerWithName("p7", std::nullopt), members[7]);
    EXPECT_EQ(registry->peerWithUniqueNumericID(extra->numericUniqueID()), extra);

    registry->removePeer(members[7]);
    EXPECT_EQ(registry->peerWithName("p7", std::nullopt), nullptr);
    EXPECT_EQ(registry->peerWithUniqueNumericID(members[7]->numericUniqueID()), nullptr);
    // After p3's eviction and p7's removal, later members have moved down twice. Finding p8 checks
    // that the index was rebuilt each time.
    EXPECT_EQ(registry->peerWithName("p8", std::nullopt), members[8]);

    // The rename is announced with memberDidChangeName, after which the old name must find nothing
    // and the new one must find the member.
    members[9]->setName("renamed");
    registry->memberDidChangeName();
    EXPECT_EQ(registry->peerWithName("renamed", std::nullopt), members[9]);
    EXPECT_EQ(registry->peerWithUniqueNumericID(members[9]->numericUniqueID()), members[9]);
    EXPECT_EQ(registry->peerWithName("p9", std::nullopt), nullptr);
}

}  // namespace
