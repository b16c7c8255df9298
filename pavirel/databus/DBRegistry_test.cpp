// Discovery at the bus level on the virtual clock: several apps in one test process, each
// with its own endpoint and registry, meeting on an in-memory discovery network.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "pavirel/databus/DBLocalEndpointIP.h"
#include "pavirel/databus/DBNetServiceThread.h"
#include "pavirel/databus/DBPeerIP.h"
#include "pavirel/databus/DBRegistryIP.h"
#include "pavirel/databus/testing/LoopbackDiscovery.h"
#include "pavirel/util/DBRegistryName.h"
#include "pavirel/util/PVRejectionLog.h"
#include "pavirel/util/PVUTLogger.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/Log.h"
#include "platform/net/Discovery.h"
#include "platform/net/DiscoveryPacket.h"
#include "platform/net/TxtRecord.h"

namespace {

// A transport whose start always fails, so the discovery never runs;
// FailedPublicationIsRetriedAfterASecond uses it to reach the registry's "did not publish" path
// and its retry.
class FailingTransport : public net::DiscoveryTransport {
  public:
    bool start(dispatch::RunLoop&, Receiver) override { return false; }
    void send(std::span<const uint8_t>) override {}
    void stop() override {}
};

// A transport that cannot start while its port is held elsewhere, as the real one cannot,
// and works as a member of the in-memory network once it is let go.
class HeldPortTransport : public net::DiscoveryTransport {
  public:
    explicit HeldPortTransport(std::shared_ptr<net::InMemoryDiscoveryNetwork::Transport> inner)
        : inner_(std::move(inner)) {}
    // Counts every call, including refused ones: while held is true it returns false without
    // touching the inner transport, so the attempt count shows how often the registry retried
    // (AppJoinsOnceItsDiscoveryPortIsLetGo expects at least three in 3 s).
    bool start(dispatch::RunLoop& loop, Receiver receiver) override {
        ++attempts;
        return !held && inner_->start(loop, std::move(receiver));
    }
    void send(std::span<const uint8_t> packet) override { inner_->send(packet); }
    void stop() override { inner_->stop(); }
    // Atomic because the test flips it on its own thread while start is called from the
    // discovery's run loop, the net-service thread's.
    std::atomic<bool> held{true};
    std::atomic<int> attempts{0};

  private:
    std::shared_ptr<net::InMemoryDiscoveryNetwork::Transport> inner_;
};

// One app under test; events records this app's registry notifications in the order they came.
struct App {
    std::shared_ptr<DBLocalEndpointIP> endpoint;
    std::shared_ptr<DBRegistryIP> registry;
    std::shared_ptr<net::InMemoryDiscoveryNetwork::Transport> transport;
    std::vector<std::string> events;  // "appeared X" / "disappeared X"
    std::vector<fnd::NotificationCenter::Token> tokens;

    // A linear scan by the peer's name, which is the app name, not the service name: after a
    // collision the peer found as "App" still publishes as "App (<device> 2)".
    std::shared_ptr<DBPeer> peerNamed(const std::string& name) const {
        for (const auto& p : *registry->peers())
            if (p->name() == name) return p;
        return nullptr;
    }
    size_t count(const std::string& e) const { return size_t(std::count(events.begin(), events.end(), e)); }
};

class Registries : public ::testing::Test {
  protected:
    // Runs once per suite; the path carries the process ID, so test processes running side by side
    // get different directories.
    static void SetUpTestSuite() {
        static std::string home =
            (std::filesystem::temp_directory_path() / ("registry-test-" + std::to_string(getpid()))).string();
        setenv("LARKSPAN_HOME", home.c_str(), 1);
    }
    void SetUp() override {
        pvtest::useLoopbackInterfaces();
        // A high debug level, so the lines the tests look for in logs_ (such as "Peer Beta
        // appeared") are written.
        PVUTLogger::setDebugLevel(10);
    }
    void TearDown() override {
        // Observers go first: their lambdas hold raw App pointers that apps_.clear() frees below.
        for (auto& a : apps_) {
            for (auto& t : a->tokens) fnd::NotificationCenter::defaultCenter().removeObserver(t);
            a->registry->stopService();
            a->endpoint->setRegistry(nullptr);
        }
        // Pending work is drained before the apps are destroyed, and again afterwards for work
        // their destruction queued.
        clock_.runUntilIdle();
        apps_.clear();
        clock_.runUntilIdle();
        PVUTLogger::setDebugLevel(0);
        net::InterfaceTable::setCurrent(nullptr);
    }
    // An app named `name` whose discovery announces `ip` (127.0.0.1: this device).
    App& start(const std::string& name, const std::string& ip = "127.0.0.1", bool publish = true,
               std::shared_ptr<net::DiscoveryTransport> transport = nullptr, double probeInterval = 0.25) {
        auto app = std::make_unique<App>();
        app->endpoint = DBLocalEndpointIP::make(name);
        // The service type must be lowercase letters only; ServiceTypeMustBeLowercaseLetters shows
        // the process dies otherwise.
        app->registry = DBRegistryIP::make("pavirel", app->endpoint);
        app->endpoint->setRegistry(app->registry);
        net::Discovery::Options o;
        // Announcements live 10 s; KilledPublisherGoesAfterTtlAndGrace adds the 4.0 s grace to
        // this.
        o.config.ttl = 10;
        // Probing takes three intervals: the default 0.25 gives 0.75 s, and
        // SlowPublicationIsRetriedByItsGuard passes 0.5 for 1.5 s, past the 1.0 s publisher
        // timeout.
        o.config.probeInterval = probeInterval;
        auto table = std::make_shared<net::FixedInterfaceTable>();
        // The one interface announced is `ip`; RemoteAppsOnlyWithTheNetworkEnabled uses a
        // non-loopback address to make the app remote.
        table->add("lo", *net::SocketAddress::parse(ip, 0));
        o.interfaces = table;
        if (transport) {
            // A transport passed in replaces the in-memory one, and app->transport stays null, so
            // only apps on the default path can be cut or severed.
            o.transport = transport;
        } else {
            app->transport = network_->makeTransport(*net::SocketAddress::parse(ip, 0));
            o.transport = app->transport;
        }
        // Set before startService, as the registry requires.
        app->registry->setDiscovery(net::Discovery::make(DBNetServiceThread::sharedThread().runLoop(), o));
        // The lambdas keep this raw pointer; it stays valid because the unique_ptr in apps_ owns
        // the App and TearDown removes the observers before clearing apps_.
        App* raw = app.get();
        auto& center = fnd::NotificationCenter::defaultCenter();
        // Filtered by the sending registry, so each App sees only its own registry's
        // notifications.
        raw->tokens.push_back(center.addObserver(
            kDBRegistryPeerDidAppearNotification, raw->registry.get(), [raw](const fnd::Notification& n) {
                raw->events.push_back("appeared " + DBRegistry::peerOf(n)->name());
            }));
        raw->tokens.push_back(center.addObserver(
            kDBRegistryPeerDidDisappearNotification, raw->registry.get(), [raw](const fnd::Notification& n) {
                raw->events.push_back("disappeared " + DBRegistry::peerOf(n)->name());
            }));
        // With publish false the test starts services itself, after cutting a transport, or only
        // browses.
        if (publish) {
            raw->registry->startService();
            raw->registry->setPublishing(true);
        }
        apps_.push_back(std::move(app));
        // The reference stays valid while apps_ grows, since the vector moves unique_ptrs, not
        // Apps.
        return *raw;
    }
    dispatch::VirtualClock clock_;
    std::shared_ptr<net::InMemoryDiscoveryNetwork> network_ = net::InMemoryDiscoveryNetwork::make();
    std::vector<std::unique_ptr<App>> apps_;
    fnd::LogCapture logs_;
};

// Nothing is ready at start; 3 s of virtual time covers probing, publication and resolving for
// both apps.
TEST_F(Registries, TwoAppsFindEachOtherAndTheirOwnService) {
    App& a = start("Alpha");
    App& b = start("Beta");
    EXPECT_FALSE(a.registry->readyForFullMetadata());
    clock_.advance(3);
    EXPECT_TRUE(a.registry->readyForFullMetadata());
    EXPECT_TRUE(b.registry->readyForFullMetadata());
    // A's own service is seen (readyForFullMetadata), yet only Beta becomes a peer.
    ASSERT_EQ(a.registry->peers()->size(), 1u);  // its own service gives no peer
    auto beta = a.peerNamed("Beta");
    ASSERT_TRUE(beta);
    EXPECT_TRUE(beta->present());
    EXPECT_EQ(beta->type(), DBPeerTypeLocal);
    // A local peer gets 8192; the remote one in RemoteAppsOnlyWithTheNetworkEnabled gets 1492.
    EXPECT_EQ(beta->maxPacketSize(), 8192);
    EXPECT_EQ(beta->version(), 3);
    EXPECT_EQ(beta->deviceName(), fnd::Device::current().name());
    EXPECT_EQ(beta->uniqueID(), b.endpoint->uniqueID());
    EXPECT_EQ(a.count("appeared Beta"), 1u);
    // The peer's address key is the loopback IPv4 address with Beta's socket port.
    const auto addr = net::SocketAddress::loopbackV4(uint16_t(b.endpoint->socketPort())).keyBytes();
    EXPECT_EQ(a.registry->peerMatchingAddress(addr), beta);
    EXPECT_EQ(beta->address(), addr);
    EXPECT_TRUE(logs_.contains("Peer Beta appeared"));
    // The loopback peer carries the published record.
    auto self = a.endpoint->selfPeer();
    EXPECT_TRUE(self->metadata().contains("deviceID"));
    EXPECT_TRUE(self->metadata().contains("sequence"));
}

TEST_F(Registries, SameAppAndDeviceNameTakesTheNextSuffix) {
    App& first = start("App");
    // The first app gets 2 s to claim "App (<device>)" before the second probes the same name.
    clock_.advance(2);
    App& second = start("App");
    clock_.advance(3);
    EXPECT_EQ(first.registry->collisionIndex(), 1);
    EXPECT_EQ(second.registry->collisionIndex(), 2);
    EXPECT_TRUE(logs_.contains("Pavirel name collision: Using suffix 2"));
    auto other = first.peerNamed("App");
    ASSERT_TRUE(other);
    auto ip = std::dynamic_pointer_cast<DBPeerIP>(other);
    EXPECT_EQ(ip->netService()->name(), "App (" + fnd::Device::current().name() + " 2)");
    // The suffix shows in the peer's device name, " 2" appended, while its name stays "App".
    EXPECT_EQ(other->deviceName(), fnd::Device::current().name() + " 2");
}

// In Developer Mode a peer that goes and comes back again and again says so once per
// interval, then with the count held back, not at every return.
TEST_F(Registries, APeerThatKeepsComingBackSaysSoOncePerInterval) {
    App& a = start("Alpha");
    App& b = start("Beta");
    clock_.advance(3);
    ASSERT_TRUE(a.peerNamed("Beta"));
    // Each cycle unpublishes for 0.5 s, well inside the 4.0 s grace, then allows 1.5 s to resolve
    // again, so each is one reappearance.
    auto cycle = [&] {
        b.registry->setPublishing(false);
        clock_.advance(0.5);
        b.registry->setPublishing(true);
        clock_.advance(1.5);
    };
    for (int i = 0; i < 4; ++i) cycle();
    // Four cycles in 8 s fall in one interval: the first line is written and the next three held
    // back.
    EXPECT_EQ(logs_.count("Peer Beta reappeared"), 1u);
    clock_.advance(PVRejectionLog::kInterval);
    // A cycle past the interval writes again, with the three held-back returns counted: "(3 more
    // since)".
    cycle();
    EXPECT_EQ(logs_.count("Peer Beta reappeared"), 2u);
    EXPECT_TRUE(logs_.contains("Peer Beta reappeared (3 more since)"));
}

TEST_F(Registries, ReappearingWithinTheGraceKeepsThePeer) {
    App& a = start("Alpha");
    App& b = start("Beta");
    clock_.advance(3);
    auto beta = a.peerNamed("Beta");
    ASSERT_TRUE(beta && beta->present());
    b.registry->setPublishing(false);  // goodbye
    // 2 s after the goodbye is within the 4.0 s grace, so the peer is still present.
    clock_.advance(2);
    EXPECT_TRUE(beta->present());
    b.registry->setPublishing(true);
    clock_.advance(1.5);
    EXPECT_TRUE(logs_.contains("Peer Beta reappeared"));
    clock_.advance(5);
    EXPECT_TRUE(beta->present());
    EXPECT_EQ(a.count("disappeared Beta"), 0u);
    EXPECT_EQ(a.registry->peers()->size(), 1u);

    b.registry->setPublishing(false);
    // 3.9 s is just inside the grace and 4.1 s just past it, which pins the grace at 4.0 s.
    clock_.advance(3.9);
    EXPECT_TRUE(beta->present());
    clock_.advance(0.2);
    EXPECT_FALSE(beta->present());
    EXPECT_EQ(a.count("disappeared Beta"), 1u);
    // Then forgotten, its address with it; found again, it is a new peer.
    EXPECT_EQ(a.peerNamed("Beta"), nullptr);
    EXPECT_EQ(a.registry->peerMatchingAddress(beta->address()), nullptr);
    b.registry->setPublishing(true);
    clock_.advance(2);
    ASSERT_TRUE(a.peerNamed("Beta"));
    // Forgotten peers are not revived: finding Beta again makes a new DBPeer object.
    EXPECT_NE(a.peerNamed("Beta"), beta);
    EXPECT_TRUE(a.peerNamed("Beta")->present());
}

// An announce heard while this app probes its name makes it take the next suffix; when
// the announcer says goodbye, the app takes its first name back.
TEST_F(Registries, NameLostWhileProbingIsTakenBackWhenItsHolderLeaves) {
    // A bare member of the in-memory network that sends hand-built packets and ignores what it
    // receives.
    auto thief = network_->makeTransport(net::SocketAddress::loopbackV4());
    thief->start(dispatch::RunLoop::main(), [](std::span<const uint8_t>, const net::SocketAddress&) {});
    App& a = start("Victim");
    // The name Victim itself publishes at collision index 1.
    const std::string name = DBRegistryNameForPeer("Victim", fnd::Device::current().name(), 1);
    auto packet = [&](uint32_t ttl) {
        net::DiscoveryPacket p;
        // A zero TTL makes the packet a goodbye; any other TTL makes it an announce.
        p.kind = ttl ? net::DiscoveryKind::Announce : net::DiscoveryKind::Goodbye;
        p.instance = ~uint64_t(0);
        p.ttl = ttl;
        p.type = "_pavirel._udp.";
        p.domain = "local.";
        p.name = name;
        p.port = 9;
        p.addresses = {net::SocketAddress::loopbackV4(9)};
        p.txt = *net::TxtRecord::encode({{"deviceID", {'t'}}, {"DBVersion", {'3'}}});
        return p.encode();
    };
    // At 0.3 s Victim has passed its first probe interval (0.25) but has not finished probing, so
    // the announce counts as a collision.
    clock_.advance(0.3);  // still probing
    thief->send(packet(10));
    clock_.advance(2);
    EXPECT_EQ(a.registry->collisionIndex(), 2);
    // Still ready: its own service was seen under the suffixed name.
    EXPECT_TRUE(a.registry->readyForFullMetadata());
    // The holder's goodbye frees the first name, which Victim takes back.
    thief->send(packet(0));
    clock_.advance(3);
    EXPECT_EQ(a.registry->collisionIndex(), 1);
    EXPECT_TRUE(logs_.contains("is free again: taking it back"));
    EXPECT_TRUE(logs_.contains("Net service with name " + name + " published"));
    thief->stop();
}

// Two apps of one name that both took it without hearing each other (their probes lost on
// a busy network) meet when their announcements do: one keeps the name, the other moves to
// the next suffix, stays there while the first holds the name, and each finds its own
// service under the name it ends with.
TEST_F(Registries, TwoHoldersOfOneNameEndWithOneOnTheSuffix) {
    App& a = start("App", "127.0.0.1", false);
    App& b = start("App", "127.0.0.1", false);
    // With B cut, neither hears the other's probes, so both claim index 1.
    b.transport->setCut(true);
    for (App* app : {&a, &b}) {
        app->registry->startService();
        app->registry->setPublishing(true);
    }
    // The names each app's OwnServiceSeen notification reports, in order.
    std::vector<std::string> ownNames[2];
    for (int i = 0; i < 2; ++i) {
        App& app = i ? b : a;
        app.tokens.push_back(fnd::NotificationCenter::defaultCenter().addObserver(
            kDBRegistryOwnServiceSeenNotification, app.registry.get(),
            [names = &ownNames[i]](const fnd::Notification& n) {
                names->push_back(n.userInfo["name"].stringValue());
            }));
    }
    clock_.advance(2);
    ASSERT_TRUE(a.registry->readyForFullMetadata() && b.registry->readyForFullMetadata());
    // A sum of 2 means both hold index 1 at once.
    ASSERT_EQ(a.registry->collisionIndex() + b.registry->collisionIndex(), 2);  // both hold it
    b.transport->setCut(false);
    // Once reconnected, 30 s lets their announcements meet and the outcome settle.
    clock_.advance(30);
    const std::string device = fnd::Device::current().name();
    const std::string first = DBRegistryNameForPeer("App", device, 1);
    const std::string second = DBRegistryNameForPeer("App", device, 2);
    EXPECT_EQ(std::min(a.registry->collisionIndex(), b.registry->collisionIndex()), 1);
    EXPECT_EQ(std::max(a.registry->collisionIndex(), b.registry->collisionIndex()), 2);
    // Which app loses is not fixed; the test picks the roles from the indexes.
    App& loser = a.registry->collisionIndex() == 2 ? a : b;
    App& winner = &loser == &a ? b : a;
    auto ownName = [](App& app) {
        auto self = std::dynamic_pointer_cast<DBPeerIP>(app.endpoint->selfPeer());
        return self && self->netService() ? self->netService()->name() : std::string();
    };
    EXPECT_EQ(ownName(winner), first);
    EXPECT_EQ(ownName(loser), second);
    EXPECT_EQ(ownNames[&winner == &a ? 0 : 1], std::vector<std::string>{first});
    // The loser saw its own service first under the shared name, then under suffix 2.
    EXPECT_EQ(ownNames[&loser == &a ? 0 : 1], (std::vector<std::string>{first, second}));
    EXPECT_TRUE(winner.registry->readyForFullMetadata() && loser.registry->readyForFullMetadata());
    auto other = winner.peerNamed("App");
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->present());
    EXPECT_EQ(std::dynamic_pointer_cast<DBPeerIP>(other)->netService()->name(), second);
    ASSERT_TRUE(loser.peerNamed("App"));
    EXPECT_EQ(std::dynamic_pointer_cast<DBPeerIP>(loser.peerNamed("App"))->netService()->name(), first);
}

// The registry keeps at most kMaximumPeers: beyond them, the oldest absent peer makes room.
TEST_F(Registries, PeersBeyondTheCapReplaceTheOldestAbsentOne) {
    App& a = start("Alpha");
    // Announced from five hosts, none beyond its own share, so the registry's cap is reached.
    std::vector<std::shared_ptr<net::InMemoryDiscoveryNetwork::Transport>> hosts;
    for (int h = 0; h < 5; ++h) {
        hosts.push_back(network_->makeTransport(*net::SocketAddress::parse("127.0.0." + std::to_string(2 + h), 0)));
        hosts.back()->start(dispatch::RunLoop::main(), [](std::span<const uint8_t>, const net::SocketAddress&) {});
    }
    // Service i is "p<i> (d)" on port 30000+i, sent from host i % 5.
    auto send = [&](int i, uint32_t ttl) {
        net::DiscoveryPacket p;
        p.kind = ttl ? net::DiscoveryKind::Announce : net::DiscoveryKind::Goodbye;
        p.instance = 5000 + uint64_t(i);
        p.ttl = ttl;
        p.type = "_pavirel._udp.";
        p.domain = "local.";
        p.name = "p" + std::to_string(i) + " (d)";
        p.port = uint16_t(30000 + i);
        p.addresses = {net::SocketAddress::loopbackV4(p.port)};
        p.txt = *net::TxtRecord::encode({{"deviceID", {'d'}}, {"DBVersion", {'3'}}});
        hosts[size_t(i) % hosts.size()]->send(p.encode());
    };
    const int cap = int(DBRegistry::kMaximumPeers);
    // Ten more services than the cap, so the last ten are refused and kept waiting.
    for (int i = 0; i < cap + 10; ++i) send(i, 10);
    clock_.advance(2);
    EXPECT_EQ(a.registry->peers()->size(), DBRegistry::kMaximumPeers);
    // p<cap> is the first one refused, and the log names it.
    EXPECT_FALSE(a.peerNamed("p" + std::to_string(cap)));
    EXPECT_TRUE(logs_.contains("peers present, p" + std::to_string(cap) + " is not taken"));
    // After the grace and forgetting, the oldest refused service, p<cap>, is resolved again and
    // takes p0's place, so the count stays at the cap.
    send(0, 0);  // the first leaves; after the grace it is forgotten, and the peer refused
                 // first takes its place
    clock_.advance(DBRegistryIP::kDisappearanceGrace + 0.5);
    EXPECT_FALSE(a.peerNamed("p0"));
    EXPECT_TRUE(a.peerNamed("p" + std::to_string(cap)));
    EXPECT_EQ(a.registry->peers()->size(), DBRegistry::kMaximumPeers);
    for (auto& h : hosts) h->stop();
}

TEST_F(Registries, KilledPublisherGoesAfterTtlAndGrace) {
    App& a = start("Alpha");
    App& b = start("Beta");
    clock_.advance(3);
    auto beta = a.peerNamed("Beta");
    ASSERT_TRUE(beta);
    // B falls silent without a goodbye, so only its TTL can end it.
    b.transport->sever();
    clock_.advance(9.5);
    EXPECT_TRUE(beta->present());
    // 9.5 + 5.1 = 14.6 s after severing: past the 10 s TTL plus the 4.0 s grace, with room to
    // spare.
    clock_.advance(10 + 4 - 9.5 + 0.6);
    EXPECT_FALSE(beta->present());
}

TEST_F(Registries, RemoteAppsOnlyWithTheNetworkEnabled) {
    App& a = start("Alpha");
    App& remote = start("Far", "192.0.2.7");
    clock_.advance(3);
    EXPECT_FALSE(a.peerNamed("Far"));
    // The browser is restarted after enabling, and the test sees Far only afterwards.
    a.registry->setEnableNetwork(true);
    a.registry->restartServiceBrowser();
    clock_.advance(2);
    auto far = a.peerNamed("Far");
    ASSERT_TRUE(far);
    EXPECT_EQ(far->type(), DBPeerTypeRemote);
    EXPECT_EQ(far->maxPacketSize(), 1492);
    EXPECT_EQ(far->address(),
              net::SocketAddress::parse("192.0.2.7", uint16_t(remote.endpoint->socketPort()))->keyBytes());
}

TEST_F(Registries, RemoteHubWithTheDeprecatedDeviceIDIsIgnored) {
    App& a = start("Alpha");
    // The network is enabled before the hub starts, so only the deprecated ID can keep it out.
    a.registry->setEnableNetwork(true);
    App& hub = start("Pavirel", "192.0.2.8");
    EXPECT_EQ(hub.endpoint->uniqueID(), "02:00:00:00:00:00");
    clock_.advance(3);
    EXPECT_FALSE(a.peerNamed("Pavirel"));
    EXPECT_TRUE(logs_.contains("Ignoring remote peer Pavirel (" + fnd::Device::current().name() +
                               ") with deprecated ID"));
}

TEST_F(Registries, BrowseGuardRestartsASilentBrowser) {
    App& a = start("Alone", "127.0.0.1", false);
    a.registry->restartServiceBrowser();
    // The 2.0 s browse timeout has not run at 1.9 s and has at 2.1 s.
    clock_.advance(1.9);
    EXPECT_FALSE(logs_.contains("serviceBrowserDidTimeout"));
    clock_.advance(0.2);
    EXPECT_TRUE(logs_.contains("serviceBrowserDidTimeout"));
    // That one line comes from the explicit restart above; the timeout's own restart follows
    // kRetryDelay later, giving two lines at 3.1 s.
    EXPECT_EQ(logs_.count("Restart service browser of DBRegistry for Alone"), 1u);
    clock_.advance(1.0);
    EXPECT_EQ(logs_.count("Restart service browser of DBRegistry for Alone"), 2u);
}

TEST_F(Registries, SlowPublicationIsRetriedByItsGuard) {
    App& a = start("Slow", "127.0.0.1", true, nullptr, 0.5);  // probing takes 1.5 s
    // Probing lasts 1.5 s, so the 1.0 s publication guard fires first, after one publishing
    // attempt.
    clock_.advance(1.05);
    EXPECT_TRUE(logs_.contains("servicePublisherDidTimeout"));
    EXPECT_EQ(logs_.count("Publishing service Slow ("), 1u);
    // The guard's retry comes 1.0 s after the timeout.
    clock_.advance(1.0);
    EXPECT_EQ(logs_.count("Publishing service Slow ("), 2u);
    clock_.advance(2.0);
    EXPECT_TRUE(a.registry->readyForFullMetadata());
}

TEST_F(Registries, FailedPublicationIsRetriedAfterASecond) {
    App& a = start("Broken", "127.0.0.1", true, std::make_shared<FailingTransport>());
    // The failure is reported at once, but the retry waits a full second, so it is absent at 0.5 s
    // and logged by 1.1 s.
    clock_.advance(0.5);
    EXPECT_TRUE(logs_.contains("did not publish"));
    EXPECT_FALSE(logs_.contains("Trying to publish again"));
    clock_.advance(0.6);
    EXPECT_TRUE(logs_.contains("Trying to publish again"));
    // A failed publication is not a collision: the suffix stays 1.
    EXPECT_EQ(a.registry->collisionIndex(), 1);
}

// The discovery port was held by another program when the app started: the registry keeps
// trying, and publishes and finds its peers once the port is let go.
TEST_F(Registries, AppJoinsOnceItsDiscoveryPortIsLetGo) {
    App& early = start("Early");
    auto held = std::make_shared<HeldPortTransport>(network_->makeTransport());
    App& late = start("Late", "127.0.0.1", true, held);
    clock_.advance(3);
    EXPECT_FALSE(late.registry->readyForFullMetadata());
    EXPECT_EQ(late.count("appeared Early"), 0u);
    EXPECT_EQ(early.count("appeared Late"), 0u);
    // At least three starts in 3 s show the registry kept retrying while the port was held.
    EXPECT_GE(held->attempts.load(), 3);

    held->held = false;
    clock_.advance(5);
    EXPECT_TRUE(late.registry->readyForFullMetadata());
    EXPECT_EQ(late.count("appeared Early"), 1u);
    EXPECT_EQ(early.count("appeared Late"), 1u);
}

TEST_F(Registries, MetadataBurstArrivesOnceWithAHigherSequence) {
    App& a = start("Alpha");
    App& b = start("Beta");
    clock_.advance(3);
    auto beta = a.peerNamed("Beta");
    ASSERT_TRUE(beta);
    const uint32_t before = beta->metadataSequenceNumber();
    int changes = 0;
    auto token =
        beta->observe("metadata", fnd::ObservingOptions::New, [&](const fnd::KeyValueChange&) { ++changes; });
    // Three changes 0.03 s apart, each within 0.1 s of the one before, are published once.
    for (int i = 0; i < 3; ++i) {
        fnd::Dictionary m;
        m.set("displayName", fnd::Value("Beta " + std::to_string(i)));
        b.endpoint->setMetadata(m);
        clock_.advance(0.03);
    }
    clock_.advance(1);
    // One metadata change on A's side for the whole burst, carrying the last value, "Beta 2".
    EXPECT_EQ(changes, 1);
    EXPECT_GT(beta->metadataSequenceNumber(), before);
    const fnd::Data name = beta->metadata()["displayName"].data();
    EXPECT_EQ(std::string(name.begin(), name.end()), "Beta 2");
}

TEST_F(Registries, UnwritableTxtEntriesAndRecordsKeepThePublishedOne) {
    App& a = start("Alpha");
    App& b = start("Beta");
    clock_.advance(3);
    auto beta = a.peerNamed("Beta");
    ASSERT_TRUE(beta);
    fnd::Dictionary m;
    // A 300-byte value exceeds a TXT entry's 255 bytes, so only this entry is left out and its key
    // is logged in quotes.
    m.set("long", fnd::Value(std::string(300, 'x')));
    m.set("short", fnd::Value("ok"));
    b.endpoint->setMetadata(m);
    clock_.advance(1);
    EXPECT_TRUE(logs_.contains("\"long\""));
    EXPECT_TRUE(beta->metadata().contains("short"));
    EXPECT_FALSE(beta->metadata().contains("long"));
    fnd::Dictionary huge;
    // Each value fits an entry, but a hundred of about 200 bytes each, some 20 000 bytes in all,
    // make a record the test expects too large to publish.
    for (int i = 0; i < 100; ++i) huge.set("k" + std::to_string(i), fnd::Value(std::string(200, 'v')));
    b.endpoint->setMetadata(huge);
    clock_.advance(1);
    EXPECT_TRUE(logs_.contains("Warning: Unable to update TXT record data"));
    EXPECT_TRUE(beta->metadata().contains("short"));  // the published record stays
}

TEST(DBRegistry, ServiceTypeMustBeLowercaseLetters) {
#if defined(__SANITIZE_THREAD__)
    // Death tests fork, which ThreadSanitizer refuses in a threaded process.
    GTEST_SKIP() << "ThreadSanitizer refuses death tests (they fork a threaded process)";
#endif
    auto endpoint = DBLocalEndpoint::make("Host");
    // The line goes to standard output; the death test reads standard error.
    EXPECT_DEATH(
        {
            dup2(2, 1);
            DBRegistry::make("Pavirel", endpoint);
        },
        "DBRegistry:46: Service type must be lowercase letters only");
    // A digit is refused as well as an uppercase letter.
    EXPECT_DEATH(
        {
            dup2(2, 1);
            DBRegistry::make("pavirel2", endpoint);
        },
        "Service type must be lowercase letters only");
}

TEST(DBRegistry, MetadataDictionaryCountsSequence) {
    auto endpoint = DBLocalEndpoint::make("Host");
    auto registry = DBRegistry::make("pavirel", endpoint);
    // A plain DBRegistry is ready for full metadata at once.
    EXPECT_TRUE(registry->readyForFullMetadata());
    auto first = registry->metadataDictionaryFromDictionary(std::nullopt);
    // The sequence starts at "0" and grows by one per call, so the second dictionary carries "1".
    EXPECT_EQ(first["sequence"].string(), "0");
    EXPECT_EQ(first["DBVersion"].string(), "3");
    EXPECT_EQ(first["deviceID"].string(), endpoint->uniqueID());
    fnd::Dictionary m;
    m.set("displayName", fnd::Value("Host"));
    auto second = registry->metadataDictionaryFromDictionary(m);
    EXPECT_EQ(second["sequence"].string(), "1");
    EXPECT_EQ(second["displayName"].string(), "Host");
}

}  // namespace
