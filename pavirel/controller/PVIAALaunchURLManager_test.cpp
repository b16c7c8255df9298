// The launch URLs apps share: lookups, withdrawals, delegates and following other peers.
#include "pavirel/controller/PVIAALaunchURLManager.h"

#include <gtest/gtest.h>

#include "pavirel/controller/PVControllerNotifications.h"
#include "pavirel/databus/DBPeer.h"
#include "pavirel/types/PVPeer.h"
#include "platform/foundation/PropertyList.h"

namespace {

struct Controller : PVIAALaunchURLController {
    std::shared_ptr<PVPeer> selfPeer() const override { return self; }
    std::shared_ptr<PVPeer> controllerPeer() const override { return hub; }
    std::vector<std::shared_ptr<PVPeer>> registryPeers() const override { return peers; }
    void updateRegistrationMetadata() override { ++republished; }
    std::shared_ptr<PVPeer> self, hub;
    std::vector<std::shared_ptr<PVPeer>> peers;
    int republished = 0;
};

// Records each notification as "will <name>" or "did <name>", in the order it arrives.
struct Delegate : PVIAALaunchURLManagerDelegate {
    void iaaLaunchURLForPeerWillChange(const std::shared_ptr<PVPeer>& p) override {
        calls.push_back("will " + p->name());
    }
    void iaaLaunchURLForPeerDidChange(const std::shared_ptr<PVPeer>& p) override {
        calls.push_back("did " + p->name());
    }
    std::vector<std::string> calls;
};

std::shared_ptr<PVPeer> standIn(const std::string& name) {
    return PVPeer::localStandInPeerWithName(name, name + ".pavirel://", std::nullopt, "3.0.12");
}

// A peer on the bus publishing a launch-URL table.
std::shared_ptr<PVPeer> publisher(const std::string& name, const fnd::Dictionary& table) {
    // Builds a present bus peer whose metadata holds the table serialized as a binary property
    // list and split under kMetadataKey. With an empty table, only the version entry is there.
    auto bus = DBPeer::make(nullptr);
    bus->setName(name);
    fnd::Dictionary metadata{{"version", fnd::Value(fnd::Data{'3'})}};
    if (!table.empty())
        DBPeer::splitData(*fnd::plist::serialize(fnd::Value(table), fnd::plist::Format::Binary), metadata,
                          PVIAALaunchURLManager::kMetadataKey);
    bus->setMetadata(metadata);
    bus->setPresent(true);
    return PVPeer::peerWithDBPeer(bus);
}

class LaunchURLTest : public ::testing::Test {
  protected:
    void SetUp() override {
        controller->self = standIn("Larkspan");
        // Only the manager of the first SetUp in the process becomes the shared one; the manager
        // made for each later test is separate from it.
        manager = PVIAALaunchURLManager::make(controller);
    }
    std::shared_ptr<Controller> controller = std::make_shared<Controller>();
    std::shared_ptr<PVIAALaunchURLManager> manager;
};

TEST_F(LaunchURLTest, OwnEntryWinsOverPublishedOnes) {
    auto synth = standIn("Synth");
    auto other = publisher("Host", fnd::Dictionary{{"Synth", "iaa-other://"}});
    // Calling peerDidAppear directly stores Host's table without going through notifications.
    manager->peerDidAppear(other);
    EXPECT_EQ(manager->iaaLaunchURLForPeer(synth), "iaa-other://");
    manager->setIAALaunchURL("iaa-own://", synth);
    EXPECT_EQ(manager->iaaLaunchURLForPeer(synth), "iaa-own://");
    // Setting its own URL republishes the registration metadata exactly once.
    EXPECT_EQ(controller->republished, 1);
    EXPECT_EQ(manager->ownIAALaunchURLDict()["Synth"].string(), "iaa-own://");
}

TEST_F(LaunchURLTest, TheLastPublishedTableInInsertionOrderWins) {
    auto synth = standIn("Synth");
    // The names are chosen against alphabetical order: B-first is stored first, so A-second's
    // later table decides.
    manager->peerDidAppear(publisher("B-first", fnd::Dictionary{{"Synth", "iaa-b://"}}));
    manager->peerDidAppear(publisher("A-second", fnd::Dictionary{{"Synth", "iaa-a://"}}));
    EXPECT_EQ(manager->iaaLaunchURLForPeer(synth), "iaa-a://");
}

TEST_F(LaunchURLTest, WithdrawingRemovesEveryCopyAndStaysWithdrawn) {
    auto synth = standIn("Synth");
    auto delegate = std::make_shared<Delegate>();
    manager->addDelegate(delegate, synth);
    manager->setIAALaunchURL("iaa-s://", synth);
    auto host = publisher("Host", fnd::Dictionary{{"Synth", "iaa-s://"}});
    manager->peerDidAppear(host);
    // Clears the notifications from the first set, so only the withdrawal's pair is checked.
    delegate->calls.clear();
    manager->setIAALaunchURL(std::nullopt, synth);
    EXPECT_EQ(delegate->calls, (std::vector<std::string>{"will Synth", "did Synth"}));
    EXPECT_FALSE(manager->ownIAALaunchURLDict().contains("Synth"));
    // Withdrawing also strips the string from a table another peer published.
    EXPECT_FALSE(manager->tableForName("Host")->dictionary().contains("Synth"));
    EXPECT_EQ(manager->iaaLaunchURLForPeer(synth), std::nullopt);
    // Another app still publishing the withdrawn string does not bring it back.
    manager->peerDidAppear(publisher("Late", fnd::Dictionary{{"Synth", "iaa-s://"}}));
    // The withdrawn URL stays blocked even when it reaches the manager in a table stored later.
    EXPECT_EQ(manager->iaaLaunchURLForPeer(synth), std::nullopt);
}

TEST_F(LaunchURLTest, SettingTheSameURLChangesNothing) {
    auto synth = standIn("Synth");
    auto delegate = std::make_shared<Delegate>();
    manager->addDelegate(delegate, synth);
    manager->setIAALaunchURL("iaa-s://", synth);
    manager->setIAALaunchURL("iaa-s://", synth);
    // Two calls are the will/did pair of the first set; the identical second set neither notifies
    // nor republishes.
    EXPECT_EQ(delegate->calls.size(), 2u);
    EXPECT_EQ(controller->republished, 1);
}

TEST_F(LaunchURLTest, HostURLNeedsAControllerPeer) {
    manager->setHostIAALaunchURL("iaa-hub://");
    // Without a controller peer, the host URL is dropped and the own table stays empty.
    EXPECT_TRUE(manager->ownIAALaunchURLDict().empty());
    controller->hub = standIn("Pavirel");
    manager->setHostIAALaunchURL("iaa-hub://");
    EXPECT_EQ(manager->iaaLaunchURLForPeer(controller->hub), "iaa-hub://");
}

TEST_F(LaunchURLTest, APeerIsFollowedOnceAndForgottenWhenItGoes) {
    auto host = publisher("Host", fnd::Dictionary{{"Synth", "iaa-1://"}});
    auto synth = standIn("Synth");
    // Posting the appeared notification twice must still leave a single followed entry.
    for (int i = 0; i < 2; ++i) PVPostPeerNotification(kPVPeerAppearedNotification, nullptr, host);
    EXPECT_TRUE(manager->knowsPeer(host));
    EXPECT_EQ(manager->iaaLaunchURLForPeer(synth), "iaa-1://");
    // A metadata change of its bus peer is read again.
    fnd::Dictionary metadata{{"version", fnd::Value(fnd::Data{'3'})}};
    DBPeer::splitData(*fnd::plist::serialize(fnd::Value(fnd::Dictionary{{"Synth", "iaa-2://"}}),
                                             fnd::plist::Format::Binary),
                      metadata, PVIAALaunchURLManager::kMetadataKey);
    // Changing the bus peer's metadata is enough; the manager rereads it without any call from the
    // test.
    host->busPeer()->setMetadata(metadata);
    EXPECT_EQ(manager->iaaLaunchURLForPeer(synth), "iaa-2://");
    PVPostPeerNotification(kPVPeerDisappearedNotification, nullptr, host);
    EXPECT_FALSE(manager->knowsPeer(host));
    EXPECT_EQ(manager->tableForName("Host"), nullptr);
    // Once Host is gone, its table goes with it, and Synth has no URL left anywhere.
    EXPECT_EQ(manager->iaaLaunchURLForPeer(synth), std::nullopt);
    // A peer without a bus peer is not followed.
    manager->peerDidAppear(synth);
    EXPECT_FALSE(manager->knowsPeer(synth));
}

TEST_F(LaunchURLTest, UnreadableTablesReadEmpty) {
    auto bus = DBPeer::make(nullptr);
    bus->setName("Junk");
    // The table chunk holds bytes that are not a property list.
    bus->setMetadata(fnd::Dictionary{{"iaaPeerURLs[0]", fnd::Value(fnd::Data{'n', 'o', 'p', 'e'})}});
    bus->setPresent(true);
    auto junk = PVPeer::peerWithDBPeer(bus);
    manager->peerDidAppear(junk);
    // A table is still stored under the peer's name, but it reads as empty.
    ASSERT_TRUE(manager->tableForName("Junk"));
    EXPECT_TRUE(manager->tableForName("Junk")->dictionary().empty());
}

TEST_F(LaunchURLTest, DelegatesAreWeakAndToldInOrder) {
    auto synth = standIn("Synth");
    std::vector<std::string> order;
    struct Named : PVIAALaunchURLManagerDelegate {
        Named(std::string n, std::vector<std::string>& o) : name(std::move(n)), order(o) {}
        void iaaLaunchURLForPeerWillChange(const std::shared_ptr<PVPeer>&) override { order.push_back(name); }
        void iaaLaunchURLForPeerDidChange(const std::shared_ptr<PVPeer>&) override {}
        std::string name;
        std::vector<std::string>& order;
    };
    auto first = std::make_shared<Named>("first", order);
    auto gone = std::make_shared<Named>("gone", order);
    auto last = std::make_shared<Named>("last", order);
    // Each of the three is added once, in order; the second add of first at the next line must not
    // duplicate it.
    for (auto d : {first, gone, last}) manager->addDelegate(d, synth);
    manager->addDelegate(first, synth);  // once only
    // Dropping the last strong reference leaves only the manager's weak one, so gone is skipped.
    gone.reset();
    manager->setIAALaunchURL("iaa-x://", synth);
    EXPECT_EQ(order, (std::vector<std::string>{"first", "last"}));
    // Removal by address takes first out; only last hears the next change.
    manager->removeDelegate(first.get(), synth);
    order.clear();
    manager->setIAALaunchURL("iaa-y://", synth);
    EXPECT_EQ(order, std::vector<std::string>{"last"});
}

}  // namespace

// A peer follows the process's manager from its making: while connected its launch URL is
// the inter-app one the manager holds, and every change of that URL is announced. (The
// names are this test's own: the process's manager outlives every test.)
TEST_F(LaunchURLTest, AConnectedPeerLaunchesThroughItsInterAppURLAndHearsItChange) {
    // This is the process's first manager, which may have been made by an earlier test.
    auto shared = PVIAALaunchURLManager::defaultManager();
    ASSERT_TRUE(shared);
    auto synth = standIn("RelaySynth");
    // A withdrawn URL stays withdrawn for the process: each run names a URL of its own.
    static int run = 0;
    // A counter in a static variable gives each run in the process a URL that has never been
    // withdrawn.
    const std::string url = "iaa-relay-synth-" + std::to_string(++run) + "://";
    int changes = 0;
    // Counts launchURL change notifications on the peer.
    auto token = synth->observe("launchURL", fnd::ObservingOptions::None, [&](const auto&) { ++changes; });
    shared->setIAALaunchURL(url, synth);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(synth->launchURL(), "RelaySynth.pavirel://");  // not connected
    EXPECT_EQ(synth->valueForKey("iaaLaunchURL").stringValue(), url);
    synth->setConnected(true);  // connected, the inter-app URL takes over
    // Connecting the peer counts as a launchURL change, because the inter-app URL takes effect.
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(synth->launchURL(), url);
    EXPECT_EQ(synth->valueForKey("launchURL").stringValue(), url);
    EXPECT_EQ(synth->nonIAALaunchURL(), "RelaySynth.pavirel://");
    shared->setIAALaunchURL(std::nullopt, synth);
    EXPECT_EQ(changes, 3);
    EXPECT_EQ(synth->launchURL(), "RelaySynth.pavirel://");
    // The observation is ended before synth and the counter go out of scope.
    token->invalidate();
}
