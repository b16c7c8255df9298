// A hostile app on the bus against a whole controller: the endpoint's real sockets on
// loopback, the real discovery registry on an in-memory discovery network, the real
// resources, graph and dispatch, on the virtual clock. The hostile side writes discovery
// packets and bus datagrams by hand, as a peer that follows no rule would.
#include <gtest/gtest.h>

#include "pavirel/controller/PVControllerServices.h"
#include "pavirel/controller/testing/ControllerFixture.h"
#include "pavirel/databus/DBAnswerBudget.h"
#include "pavirel/databus/DBLocalEndpointIP.h"
#include "pavirel/databus/DBNetServiceThread.h"
#include "pavirel/databus/DBRegistryIP.h"
#include "pavirel/databus/testing/LoopbackDiscovery.h"
#include "pavirel/graph/testing/GraphMessageBuilder.h"
#include "pavirel/types/PVMessages.h"
#include "pavirel/types/PVRegistry.h"
#include "pavirel/util/DBRegistryName.h"
#include "pavirel/util/PVRejectionLog.h"
#include "pavirel/util/PVUTLogger.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/Log.h"
#include "platform/net/Discovery.h"
#include "platform/net/DiscoveryPacket.h"
#include "platform/net/TxtRecord.h"
#include "platform/net/UdpSocket.h"

using namespace pvtest;

namespace {

using Bytes = std::vector<uint8_t>;

// One app of the hostile side: a UDP socket of its own on loopback, announced under `name`.
struct PVHostileBusPeerApp {
    std::string name;
    std::unique_ptr<net::UdpSocket> socket;
    uint16_t port() const { return socket->localPort(); }
    void send(uint16_t to, const Bytes& bytes) const {
        socket->send(bytes, net::SocketAddress::loopbackV4(to));
    }
    // Every datagram waiting on the socket.
    std::vector<Bytes> received() const {
        std::vector<Bytes> out;
        Bytes buffer(65536);
        net::SocketAddress from;
        for (long n; (n = socket->receive(buffer, from)) >= 0;) out.emplace_back(buffer.begin(), buffer.begin() + n);
        return out;
    }
};

class PVHostileBusPeerTest : public ControllerTest {
  protected:
    void SetUp() override {
        ControllerTest::SetUp();
        pvtest::useLoopbackInterfaces();
        discovery_ = network_->makeTransport(net::SocketAddress::loopbackV4());
        discovery_->start(dispatch::RunLoop::main(), [this](std::span<const uint8_t> packet, const auto&) {
            if (auto p = net::DiscoveryPacket::decode(packet)) heard_.push_back(*p);
        });
    }
    void TearDown() override {
        for (auto& c : made)
            if (c) c->invalidate();
        made.clear();
        clock.runUntilIdle();
        discovery_->stop();
        ControllerTest::TearDown();
        endpoint_.reset();
        registry_.reset();
        clock.runUntilIdle();
        net::InterfaceTable::setCurrent(nullptr);
    }

    // The app under attack, on the bus, its own service published.
    std::shared_ptr<PVPavirelController> startPlayer() {
        auto e = environment();
        e.graph = nullptr;
        e.resources = nullptr;
        e.metadata = nullptr;
        e.makeEndpoint = [this](const std::string& name) -> std::shared_ptr<DBLocalEndpoint> {
            endpoint_ = DBLocalEndpointIP::make(name);
            return endpoint_;
        };
        e.makeRegistry = [this](const std::shared_ptr<DBLocalEndpoint>& ep) -> std::shared_ptr<DBRegistry> {
            registry_ = DBRegistryIP::make("pavirel", ep);
            registry_->setDiscovery(pvtest::loopbackDiscovery(*network_));
            return registry_;
        };
        auto c = PVPavirelController::make(e);
        made.push_back(c);
        c->startNetworkCommunications();
        clock.advance(3);
        return c;
    }
    std::string playerServiceName() const {
        return DBRegistryNameForPeer(endpoint_->name(), fnd::Device::current().name(), 1);
    }
    uint16_t playerPort() const { return uint16_t(endpoint_->socketPort()); }

    // Discovery packets of the hostile side.
    void announce(const std::string& service, uint16_t port, uint64_t instance, uint32_t ttl = 10,
                  const std::string& deviceID = "hostile-device", const net::TxtDictionary& extra = {}) {
        discovery_->send(pvtest::busAnnouncement(service, port, instance, ttl, deviceID, extra).encode());
    }
    PVHostileBusPeerApp app(const std::string& name, uint64_t instance, uint16_t port = 0) {
        PVHostileBusPeerApp a{name, net::UdpSocket::open(net::Family::V4)};
        EXPECT_TRUE(a.socket->bindWildcard(port));
        announce(name + " (hostile)", a.port(), instance);
        return a;
    }
    // Waits (real time, bounded) while the process settles, until `done`. The bound only ends
    // a failing run: sanitizer builds on a busy machine take seconds for what takes
    // milliseconds alone.
    bool settleUntil(const std::function<bool()>& done, double seconds = 60) {
        return clock.runUntil(done, seconds);
    }
    std::shared_ptr<PVPeer> registered(const std::string& name) const {
        for (const auto& p : made.front()->peerRegistry()->peers())
            if (p->name() == name) return p;
        return nullptr;
    }

    void hubComesBack(bool goodbye);

    std::shared_ptr<net::InMemoryDiscoveryNetwork> network_ = net::InMemoryDiscoveryNetwork::make();
    std::shared_ptr<net::InMemoryDiscoveryNetwork::Transport> discovery_;
    std::vector<net::DiscoveryPacket> heard_;
    std::shared_ptr<DBLocalEndpointIP> endpoint_;
    std::shared_ptr<DBRegistryIP> registry_;
};

Bytes graphFor(PVPavirelController& c, uint8_t sequence, const security::testing::RsaPrivateKey& key) {
    GraphMessageBuilder b;
    const uint8_t hub = b.peer("Pavirel", "hostile-device");
    const uint8_t me = b.peer(c.selfPeer()->name(), c.selfPeer()->uniqueID());
    b.edge(me, 1617020000, hub, 2);
    return b.message([&](PVBytes content) { return key.signSha1(content); }, key.modulusLength(), sequence);
}

size_t acksOf(const std::vector<Bytes>& received, uint8_t sequence) {
    return size_t(std::count(received.begin(), received.end(), Bytes{3, 3, 8, sequence, 0}));
}

}  // namespace

// A graph signed with a key the user never trusted is refused and makes nobody controller;
// the hub whose key is in the trust store is obeyed; a signed graph of that hub captured
// earlier is not applied again once a newer one was.
TEST_F(PVHostileBusPeerTest, ForgedGraphRefusedTrustedGraphAppliedOlderGraphNotReplayed) {
    auto c = startPlayer();
    auto hub = app("Pavirel", 7);
    clock.advance(2);
    ASSERT_TRUE(settleUntil([&] { return registered("Pavirel") != nullptr; }));

    fnd::LogCapture log;
    const auto stranger = security::testing::RsaPrivateKey::generate(768);
    hub.send(playerPort(), graphFor(*c, 0x42, *stranger));
    ASSERT_TRUE(settleUntil([&] { return log.contains("Invalid message from peer"); }));
    EXPECT_EQ(c->controllerPeer(), nullptr);
    EXPECT_EQ(acksOf(hub.received(), 0x42), 0u);

    std::vector<Bytes> got;
    hub.send(playerPort(), graphFor(*c, 10, hubPrivateKey()));
    ASSERT_TRUE(settleUntil([&] {
        auto r = hub.received();
        got.insert(got.end(), r.begin(), r.end());
        return acksOf(got, 10) == 1;
    }));
    EXPECT_EQ(c->controllerPeer(), registered("Pavirel"));
    hub.send(playerPort(), graphFor(*c, 11, hubPrivateKey()));
    ASSERT_TRUE(settleUntil([&] {
        auto r = hub.received();
        got.insert(got.end(), r.begin(), r.end());
        return acksOf(got, 11) == 1;
    }));

    // The graph of sequence 10 again, byte for byte as captured: not acknowledged, logged.
    hub.send(playerPort(), graphFor(*c, 10, hubPrivateKey()));
    ASSERT_TRUE(settleUntil([&] { return log.contains("Stale connection graph from"); }));
    EXPECT_EQ(acksOf(got, 10) + acksOf(hub.received(), 10), 1u);
}

// A burst of announcements of apps that never answer, then their goodbyes: within the
// discovery grace everything of them is forgotten and nothing is sent to them any more.
TEST_F(PVHostileBusPeerTest, BurstOfDepartedPeersIsForgottenAndNothingIsSentToThemAfterTheGrace) {
    auto c = startPlayer();
    // A few of the burst listen, to see what the player sends them.
    std::vector<PVHostileBusPeerApp> witnesses;
    for (int i = 0; i < 5; ++i) witnesses.push_back(app("w" + std::to_string(i), 100 + uint64_t(i)));
    constexpr int kBurst = 3000;
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < kBurst; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "f%05d (f)", i);
            announce(name, uint16_t(20000 + i), 1000 + uint64_t(i));
        }
        clock.advance(4);
    }
    EXPECT_LE(registry_->peers()->size(), DBRegistry::kMaximumPeers);
    EXPECT_LE(c->peerRegistry()->peers().size(), PVRegistry::kMaximumPeers);
    ASSERT_TRUE(registered("w0"));

    for (int i = 0; i < kBurst; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "f%05d (f)", i);
        announce(name, uint16_t(20000 + i), 1000 + uint64_t(i), 0);
    }
    for (int i = 0; i < 5; ++i) announce("w" + std::to_string(i) + " (hostile)", witnesses[size_t(i)].port(), 100 + uint64_t(i), 0);
    clock.advance(DBRegistryIP::kDisappearanceGrace + 0.5);
    EXPECT_TRUE(registry_->peers()->empty());
    EXPECT_TRUE(c->peerRegistry()->peers().empty());
    EXPECT_EQ(registry_->addressMapSize(), 1u);  // the app's own name only
    for (auto& w : witnesses) w.received();  // what was sent before they left

    // A minute later nothing more has gone to any of them: no retries, no answers.
    clock.advance(60);
    clock.runUntil([] { return false; }, 0.2);
    for (auto& w : witnesses) EXPECT_TRUE(w.received().empty()) << w.name;
}

// One peer's flood neither stalls the others nor grows the queue: at most a fixed number
// of its datagrams wait, and the ping of another peer is still answered.
TEST_F(PVHostileBusPeerTest, FloodOfOnePeerLeavesAnotherPeersPingAnswered) {
    startPlayer();
    auto flooder = app("flood", 1);
    auto prober = app("probe", 2);
    clock.advance(2);
    ASSERT_TRUE(settleUntil([&] { return registered("flood") && registered("probe"); }));
    const Bytes dictionary = {3, 3, 37, 0xf0, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0x3a, 0, 0, 0};
    fnd::LogCapture log;
    for (int i = 0; i < 20000; ++i) flooder.send(playerPort(), dictionary);
    // Pinged as a watchdog does, every 0.2 s (a ping the kernel dropped from the full
    // socket buffer is not the app's doing), until answered or a minute has passed.
    bool answered = false;
    for (const double end = dispatch::Clock::realNow() + 60; !answered && dispatch::Clock::realNow() < end;) {
        prober.send(playerPort(), PVWritePing(42));
        answered = settleUntil(
            [&] {
                for (const auto& m : prober.received())
                    if (m.size() == 19 && m[2] == 10) return true;
                return false;
            },
            0.2);
    }
    EXPECT_TRUE(answered);
    // What was dropped is said, once per interval, not once per datagram.
    ASSERT_TRUE(settleUntil([&] { return log.contains("Datagrams of peer flood dropped"); }));
    EXPECT_LE(log.count("Datagrams of peer flood dropped"), 10u);
}

// One announce of this app's own service name with the highest instance number does not
// take the name: the app keeps it, answers, and stays published under it.
TEST_F(PVHostileBusPeerTest, AnnounceWithTheHighestInstanceDoesNotTakeTheName) {
    startPlayer();
    const std::string name = playerServiceName();
    heard_.clear();
    announce(name, 9, 0xffffffffffffffffull, 10, "thief");
    clock.advance(3);
    EXPECT_EQ(registry_->collisionIndex(), 1);
    auto answersOfThePlayer = [&] {
        size_t n = 0;
        for (const auto& p : heard_) n += p.kind == net::DiscoveryKind::Announce && p.name == name && p.instance != ~0ull;
        return n;
    };
    EXPECT_GE(answersOfThePlayer(), 1u);

    // Repeated a hundred times at once, it draws at most one answer per quarter second.
    heard_.clear();
    for (int i = 0; i < 100; ++i) announce(name, 9, 0xffffffffffffffffull, 10, "thief");
    clock.runUntilIdle();
    EXPECT_LE(answersOfThePlayer(), 1u);
    EXPECT_EQ(registry_->collisionIndex(), 1);
}

// A probe and then an announce of this app's service name with the highest instance, once
// and then every 3 s for 45 s: the app keeps its name (no collision, no new suffix) and
// defends it every time.
TEST_F(PVHostileBusPeerTest, ProbeThenAnnounceDoesNotTakeTheName) {
    startPlayer();
    const std::string name = playerServiceName();
    heard_.clear();
    net::DiscoveryPacket thief = pvtest::busAnnouncement(name, 9, ~0ull, 10, "thief");
    for (int round = 0; round < 15; ++round) {
        thief.kind = net::DiscoveryKind::Probe;
        discovery_->send(thief.encode());
        clock.advance(0.05);
        thief.kind = net::DiscoveryKind::Announce;
        discovery_->send(thief.encode());
        clock.advance(2.95);
        ASSERT_EQ(registry_->collisionIndex(), 1) << "round " << round;
    }
    size_t defences = 0;
    for (const auto& p : heard_)
        defences += p.kind == net::DiscoveryKind::Announce && p.name == name && p.port == playerPort();
    EXPECT_GE(defences, 30u);
}

// A local app with this app's name — a second instance, or one posing as it — is another
// peer: the app's own peer stays its loopback peer.
TEST_F(PVHostileBusPeerTest, PeerWithThisAppsNameNeverBecomesTheOwnPeer) {
    auto c = startPlayer();
    auto self = c->selfPeer();
    auto loopback = self->busPeer();
    auto twin = app(endpoint_->name(), 5);
    clock.advance(2);
    ASSERT_TRUE(settleUntil([&] { return registered(endpoint_->name()) != nullptr; }));
    EXPECT_EQ(c->selfPeer(), self);
    EXPECT_EQ(self->busPeer(), loopback);
    EXPECT_EQ(self->busPeer()->type(), DBPeerTypeSelf);
    auto other = registered(endpoint_->name());
    EXPECT_NE(other, self);
    EXPECT_EQ(other->uniqueID(), "hostile-device");
    EXPECT_EQ(c->peerRegistry()->peerWithName(endpoint_->name(), self->uniqueID()), self);
}

// Refused datagrams are counted, and logged at most once per peer and reason per interval.
TEST_F(PVHostileBusPeerTest, RefusedDatagramsLogOncePerPeerAndReasonPerInterval) {
    startPlayer();
    auto noisy = app("noisy", 3);
    clock.advance(2);
    ASSERT_TRUE(settleUntil([&] { return registered("noisy") != nullptr; }));
    fnd::LogCapture log;
    const Bytes shortGraph = {3, 3, 7, 28, 1, 2, 3};  // a graph cut short
    for (int round = 0; round < 4; ++round) {
        for (int i = 0; i < 100; ++i) noisy.send(playerPort(), shortGraph);
        clock.runUntil([] { return false; }, 0.3);
    }
    // The datagrams come in on the endpoint's own thread: on a starved machine the first
    // may still be on its way.
    ASSERT_TRUE(settleUntil([&] { return log.count("Invalid connection state update message from") >= 1; }));
    EXPECT_EQ(log.count("Invalid connection state update message from"), 1u);
    clock.advance(PVRejectionLog::kInterval);
    noisy.send(playerPort(), shortGraph);
    ASSERT_TRUE(settleUntil([&] { return log.count("Invalid connection state update message from") == 2; }));
    EXPECT_TRUE(log.contains("more since)"));
}

// One discovery packet with hundreds of port records that do not parse logs one line, and
// however often it changes, one more per interval, with the count held back.
TEST_F(PVHostileBusPeerTest, PortRecordsThatDoNotParseLogOncePerPeerPerInterval) {
    auto c = startPlayer();
    auto ports = [](int sequence) {
        net::TxtDictionary txt{{"sequence", Bytes{uint8_t('0' + sequence)}}};
        for (int i = 0; i < 800; ++i) txt["outputs[" + std::to_string(i) + "]"] = {4, 2, 0, 0, 'A', 'B'};
        return txt;
    };
    fnd::LogCapture log;
    announce("ports800 (t)", 40020, 9, 10, "hostile-device", ports(1));
    ASSERT_TRUE(settleUntil([&] { return registered("ports800") != nullptr; }));
    EXPECT_EQ(log.count("Unable to parse PVPort data representation from peer"), 1u);
    EXPECT_TRUE(registered("ports800")->audioSenderPorts().empty());
    for (int sequence = 2; sequence < 5; ++sequence) {
        announce("ports800 (t)", 40020, 9, 10, "hostile-device", ports(sequence));
        clock.advance(1);
    }
    EXPECT_EQ(log.count("Unable to parse PVPort data representation from peer"), 1u);
    clock.advance(PVRejectionLog::kInterval);
    announce("ports800 (t)", 40020, 9, 10, "hostile-device", ports(5));
    ASSERT_TRUE(settleUntil([&] { return log.count("Unable to parse PVPort data representation from peer") == 2; }));
    EXPECT_TRUE(log.contains("more since)"));
    EXPECT_LE(log.count("Unable to parse PVPort data representation"), 2u);
}

// What one peer can make this app send is bounded: pings beyond the budget go unanswered,
// and the budget comes back with time.
TEST_F(PVHostileBusPeerTest, AnswersToOnePeerStayWithinItsBudget) {
    startPlayer();
    auto asker = app("asker", 4);
    clock.advance(2);
    ASSERT_TRUE(settleUntil([&] { return registered("asker") != nullptr; }));
    const size_t burst = size_t(DBAnswerBudget::kAnswerBurst);
    size_t replies = 0;
    auto count = [&] {
        for (const auto& m : asker.received()) replies += m.size() == 19 && m[2] == 10;
    };
    for (size_t sent = 0; sent < burst + 200;) {
        for (int i = 0; i < 100; ++i, ++sent) asker.send(playerPort(), PVWritePing(sent));
        const size_t expected = std::min(sent, burst);
        // Each step's answers are in before the next step goes out: a late step would pile
        // up in the socket buffer, which drops what does not fit.
        ASSERT_TRUE(settleUntil([&] {
            count();
            return replies >= expected;
        })) << sent;
    }
    clock.runUntil([&] { count(); return false; }, 0.5);
    EXPECT_EQ(replies, burst);
    clock.advance(1);
    asker.send(playerPort(), PVWritePing(1));
    EXPECT_TRUE(settleUntil([&] {
        count();
        return replies == burst + 1;
    }));
}

// The budget is meant for strangers: a peer the hub's graph connects to this app has every
// ping and every resource request answered, while a stranger beside it is still limited.
TEST_F(PVHostileBusPeerTest, ConnectedPeerIsNotHeldToTheAnswerBudget) {
    auto c = startPlayer();
    auto hub = app("Pavirel", 7);
    auto stranger = app("stranger", 8);
    clock.advance(2);
    ASSERT_TRUE(settleUntil([&] { return registered("Pavirel") && registered("stranger"); }));
    std::vector<Bytes> got;
    hub.send(playerPort(), graphFor(*c, 10, hubPrivateKey()));
    ASSERT_TRUE(settleUntil([&] {
        auto r = hub.received();
        got.insert(got.end(), r.begin(), r.end());
        return acksOf(got, 10) == 1;
    }));
    ASSERT_TRUE(registered("Pavirel")->connected());
    ASSERT_FALSE(registered("stranger")->connected());

    // Sent in steps of 100, each waited for, so no socket buffer drops what was answered.
    const Bytes notFound = PVWriteResourceNotFound(4242);
    auto exchange = [&](PVHostileBusPeerApp& from, size_t total, bool resources) {
        size_t answers = 0;
        auto count = [&] {
            for (const auto& m : from.received())
                answers += resources ? m == notFound : m.size() == 19 && m[2] == 10;
        };
        for (size_t sent = 0; sent < total;) {
            for (int i = 0; i < 100; ++i, ++sent)
                from.send(playerPort(), resources ? PVWriteResourceRequest(4242, 0) : PVWritePing(sent));
            const size_t expected = std::min(sent, size_t(DBAnswerBudget::kAnswerBurst));
            EXPECT_TRUE(settleUntil([&] {
                count();
                return answers >= (&from == &hub ? sent : expected);
            })) << from.name << " " << sent;
        }
        clock.runUntil([&] { count(); return false; }, 0.3);
        return answers;
    };
    const size_t total = size_t(DBAnswerBudget::kAnswerBurst) + 300;
    EXPECT_EQ(exchange(hub, total, false), total);
    EXPECT_EQ(exchange(hub, total, true), total);
    EXPECT_EQ(exchange(stranger, total, false), size_t(DBAnswerBudget::kAnswerBurst));
}

namespace {

// Acknowledgements of `sequence` with `status` gathered from `app` into `got`.
size_t PVHostileBusPeerAcks(const PVHostileBusPeerApp& app, std::vector<Bytes>& got, uint8_t sequence,
                            uint8_t status = 0) {
    auto r = app.received();
    got.insert(got.end(), r.begin(), r.end());
    return size_t(std::count(got.begin(), got.end(), Bytes{3, 3, 8, sequence, status}));
}

}  // namespace

// The hub quits (with a goodbye, or killed without one) and starts again within the
// discovery grace, on a new socket: its first graph is acknowledged at once although its
// sequence began again; the old session's graphs stay refused when they lie behind.
void PVHostileBusPeerTest::hubComesBack(bool goodbye) {
    auto c = startPlayer();
    auto hub = app("Pavirel", 7);
    clock.advance(2);
    ASSERT_TRUE(settleUntil([&] { return registered("Pavirel") != nullptr; }));
    std::vector<Bytes> got;
    for (uint8_t s = 1; s <= 6; ++s) {
        hub.send(playerPort(), graphFor(*c, s, hubPrivateKey()));
        ASSERT_TRUE(settleUntil([&] { return PVHostileBusPeerAcks(hub, got, s) == 1; })) << int(s);
    }
    const Bytes captured = graphFor(*c, 6, hubPrivateKey());

    if (goodbye) announce("Pavirel (hostile)", hub.port(), 7, 0);
    hub.socket.reset();
    clock.advance(1);
    // The new process: another socket and instance; it probes its name, then announces.
    PVHostileBusPeerApp again{"Pavirel", net::UdpSocket::open(net::Family::V4)};
    ASSERT_TRUE(again.socket->bindWildcard(0));
    net::DiscoveryPacket probe = pvtest::busAnnouncement("Pavirel (hostile)", again.port(), 8, 10, "hostile-device");
    probe.kind = net::DiscoveryKind::Probe;
    for (int i = 0; i < 3; ++i) {
        discovery_->send(probe.encode());
        clock.advance(0.25);
    }
    announce("Pavirel (hostile)", again.port(), 8);
    clock.runUntilIdle();
    const double start = dispatch::Clock::now();
    std::vector<Bytes> gotAgain;
    again.send(playerPort(), graphFor(*c, 1, hubPrivateKey()));
    ASSERT_TRUE(settleUntil([&] { return PVHostileBusPeerAcks(again, gotAgain, 1) == 1; }));
    EXPECT_LT(dispatch::Clock::now() - start, 1.0);
    EXPECT_EQ(c->controllerPeer(), registered("Pavirel"));
    for (uint8_t s = 2; s <= 8; ++s) {
        again.send(playerPort(), graphFor(*c, s, hubPrivateKey()));
        ASSERT_TRUE(settleUntil([&] { return PVHostileBusPeerAcks(again, gotAgain, s) == 1; })) << int(s);
    }
    // The first session's last graph, sent again from the hub's address: behind.
    fnd::LogCapture log;
    again.send(playerPort(), captured);
    ASSERT_TRUE(settleUntil([&] { return log.contains("Stale connection graph from"); }));
    EXPECT_EQ(PVHostileBusPeerAcks(again, gotAgain, 6), 1u);  // only its own sixth
}

TEST_F(PVHostileBusPeerTest, HubThatQuitsAndComesBackIsObeyedAtItsFirstGraph) {
    hubComesBack(true);
}

TEST_F(PVHostileBusPeerTest, HubKilledAndStartedAgainIsObeyedAtItsFirstGraph) {
    hubComesBack(false);
}

// Another peer that captured a graph of the trusted hub sends it after the hub has left:
// the graph does not name it, so it is refused and nobody becomes controller; nor does a
// peer that merely announces the hub's name without probing take the hub's place while the
// hub is there.
TEST_F(PVHostileBusPeerTest, CapturedGraphReplayedByAnotherPeerMakesItNoController) {
    auto c = startPlayer();
    auto hub = app("Pavirel", 7);
    auto thief = app("thief", 9);
    clock.advance(2);
    ASSERT_TRUE(settleUntil([&] { return registered("Pavirel") && registered("thief"); }));
    std::vector<Bytes> got;
    hub.send(playerPort(), graphFor(*c, 0x30, hubPrivateKey()));
    ASSERT_TRUE(settleUntil([&] { return PVHostileBusPeerAcks(hub, got, 0x30) == 1; }));
    const Bytes captured = graphFor(*c, 0x30, hubPrivateKey());

    // While the hub is controller: status 3, as before.
    std::vector<Bytes> stolen;
    thief.send(playerPort(), captured);
    ASSERT_TRUE(settleUntil([&] { return PVHostileBusPeerAcks(thief, stolen, 0x30, 3) == 1; }));
    // One announce of the hub's name from the thief's port does not move the hub's peer.
    announce("Pavirel (hostile)", thief.port(), 9);
    clock.advance(1);
    EXPECT_EQ(c->controllerPeer(), registered("Pavirel"));

    // The hub leaves without a word (its record runs out); once it is gone the thief, still
    // announced, keeps replaying.
    // Each replay is a datagram that the player reads on its own thread, so on a busy
    // machine it may be handled well after the clock has moved on: the thief goes on until
    // one has been refused, for three minutes of the bus's time at most.
    hub.socket.reset();
    fnd::LogCapture log;
    bool refused = false;
    for (int i = 0; i < 60 && !refused; ++i) {
        announce("thief (hostile)", thief.port(), 9);
        thief.send(playerPort(), captured);
        clock.advance(3);
        refused = settleUntil([&] { return log.contains("does not name its sender"); }, i < 10 ? 0.05 : 2);
    }
    ASSERT_TRUE(refused);
    EXPECT_EQ(PVHostileBusPeerAcks(thief, stolen, 0x30, 0), 0u);
    EXPECT_NE(c->controllerPeer(), registered("thief"));
    EXPECT_EQ(c->controllerPeer(), nullptr);
}

// 700 made-up peers announced from one host, none of which ever sends a datagram: they
// take no more than their host's share; a latecomer and the trusted hub, refused while
// the flood lasts, get in as soon as they speak, in the place of peers that never did;
// and a peer refused without a word is taken once the flood has gone.
TEST_F(PVHostileBusPeerTest, FloodOfMadeUpPeersLocksNobodyOut) {
    auto c = startPlayer();
    constexpr int kFakes = 700;
    auto flood = [&](uint32_t ttl) {
        for (int i = 0; i < kFakes; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "m%03d (m)", i);
            announce(name, uint16_t(30000 + i), 5000 + uint64_t(i), ttl);
        }
    };
    flood(10);
    clock.advance(2);
    EXPECT_LE(registry_->peers()->size(), DBRegistry::kMaximumPeersPerHost);
    EXPECT_GT(registry_->refusedCount(), 0u);

    auto late = app("late", 1);
    auto quiet = app("quiet", 2);  // refused, and never speaks
    auto hub = app("Pavirel", 7);
    for (int i = 0; i < 3; ++i) {
        clock.advance(2);
        flood(10);  // the fakes keep announcing
    }
    EXPECT_EQ(registered("late"), nullptr);
    EXPECT_EQ(registered("Pavirel"), nullptr);

    // The latecomer's ping, sent as a watchdog does until answered: its first datagram
    // makes room for it.
    auto pingAnswered = [&](const PVHostileBusPeerApp& a) {
        for (int i = 0; i < 20; ++i) {
            a.send(playerPort(), PVWritePing(42));
            if (settleUntil(
                    [&] {
                        for (const auto& m : a.received())
                            if (m.size() == 19 && m[2] == 10) return true;
                        return false;
                    },
                    0.5))
                return true;
            clock.advance(0.5);
        }
        return false;
    };
    EXPECT_TRUE(pingAnswered(late));
    EXPECT_NE(registered("late"), nullptr);
    // The hub's graph, sent again each second as the hub does, is acknowledged.
    std::vector<Bytes> got;
    bool acked = false;
    for (uint8_t s = 1; s <= 10 && !acked; ++s) {
        hub.send(playerPort(), graphFor(*c, s, hubPrivateKey()));
        acked = settleUntil([&] { return PVHostileBusPeerAcks(hub, got, s) == 1; }, 1);
        clock.advance(1);
    }
    EXPECT_TRUE(acked);
    EXPECT_EQ(c->controllerPeer(), registered("Pavirel"));
    EXPECT_LE(registry_->peers()->size(), DBRegistry::kMaximumPeers);

    // The flood says goodbye: the quiet peer, which never spoke, is taken after the grace.
    flood(0);
    for (int i = 0; i < 4; ++i) {
        announce("quiet (hostile)", quiet.port(), 2);
        announce("late (hostile)", late.port(), 1);
        announce("Pavirel (hostile)", hub.port(), 7);
        clock.advance(2);
    }
    ASSERT_TRUE(settleUntil([&] { return registered("quiet") != nullptr; }, 10));
    EXPECT_NE(registered("late"), nullptr);
    EXPECT_EQ(c->controllerPeer(), registered("Pavirel"));
    EXPECT_EQ(registry_->refusedCount(), 0u);
}

// A megabyte image asked for by a peer that no connection holds arrives whole. The budget's
// burst goes at once (more than the asker's socket holds, so it asks again from the first
// segment missing, as a loader does), the rest at the budget's byte rate.
TEST_F(PVHostileBusPeerTest, MegabyteImageReachesAPeerThatIsNotConnected) {
    auto c = startPlayer();
    auto asker = app("asker", 4);
    clock.advance(2);
    ASSERT_TRUE(settleUntil([&] { return registered("asker") != nullptr; }));
    ASSERT_FALSE(registered("asker")->connected());
    Bytes bytes(1u << 20);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7 + i / 251);
    const auto image = std::make_shared<const Bytes>(std::move(bytes));
    const uint32_t id = c->resources().resourceHost()->addImageResource(image);
    ASSERT_NE(id, 0u);

    Bytes got;
    uint32_t expected = 0, count = 1;
    asker.send(playerPort(), PVWriteResourceRequest(id, 0));
    double lastProgress = clock.now(), asked = clock.now();
    for (int step = 0; step < 600 && expected < count; ++step) {  // a minute of bus time at most
        bool gap = false;
        clock.runUntil(
            [&] {
                for (const auto& m : asker.received()) {
                    auto segment = PVReadResourceSegment(m);
                    if (!segment || segment->resourceID != id) continue;
                    count = segment->segmentCount;
                    if (segment->segmentIndex == expected) {
                        got.insert(got.end(), segment->data.begin(), segment->data.end());
                        ++expected;
                        lastProgress = clock.now();
                    } else if (segment->segmentIndex > expected) {
                        gap = true;
                    }
                }
                return expected >= count;
            },
            0.02);
        const bool stalled = clock.now() - std::max(lastProgress, asked) >= 0.5;
        if (expected < count && (gap || stalled)) {
            asker.send(playerPort(), PVWriteResourceRequest(id, expected));
            asked = clock.now();
        }
        clock.advance(0.1);
    }
    EXPECT_EQ(expected, count);
    EXPECT_TRUE(got == *image);
}

namespace {

// A discovery announce written byte by byte, so that its fields may break every rule: the
// name's length byte apart from the name, any address count, a TXT record of any length.
Bytes PVHostileBusPeerRawAnnounce(const Bytes& name, uint8_t nameLength, uint16_t port, uint8_t addressCount,
                                  const Bytes& addresses, const Bytes& txt) {
    Bytes b = {'L', 'K', 'S', 'D', 1, 2, 0, 0, 0, 0, 0, 0, 0x4e, 0x04, 0, 0, 0, 10};
    for (const std::string s : {"_pavirel._udp.", "local."}) {
        b.push_back(uint8_t(s.size()));
        b.insert(b.end(), s.begin(), s.end());
    }
    b.push_back(nameLength);
    b.insert(b.end(), name.begin(), name.end());
    b.push_back(uint8_t(port >> 8));
    b.push_back(uint8_t(port));
    b.push_back(addressCount);
    b.insert(b.end(), addresses.begin(), addresses.end());
    b.push_back(uint8_t(txt.size() >> 8));
    b.push_back(uint8_t(txt.size()));
    b.insert(b.end(), txt.begin(), txt.end());
    return b;
}

// The TXT entries of a bus app (as LoopbackDiscovery writes them), then `more` raw entries.
Bytes PVHostileBusPeerTxt(const std::vector<std::string>& more) {
    Bytes txt = *net::TxtRecord::encode(
        {{"DBVersion", {'3'}}, {"sequence", {'1'}}, {"version", {'3'}}, {"deviceID", {'o', 'd', 'd'}}});
    for (const auto& e : more) {
        txt.push_back(uint8_t(e.size()));
        txt.insert(txt.end(), e.begin(), e.end());
    }
    return txt;
}

}  // namespace

// Oversized and odd discovery records, each sent three times: those that break the
// packet's limits are dropped without a word and make no peer; the odd values within
// them make a peer and nothing worse; the app answers a ping afterwards.
TEST_F(PVHostileBusPeerTest, OversizedAndOddDiscoveryRecordsAreDroppedQuietly) {
    startPlayer();
    auto prober = app("prober", 2);
    clock.advance(2);
    ASSERT_TRUE(settleUntil([&] { return registered("prober") != nullptr; }));
    auto keys = [](int n, const std::string& key) {
        std::vector<std::string> out;
        for (int i = 0; i < n; ++i) out.push_back(key.empty() ? "k" + std::to_string(i) + "=v" : key);
        return out;
    };
    const Bytes loopback = {4, 127, 0, 0, 1};
    auto nameOf = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
    const std::string name63 = std::string(52, 'a') + " (" + std::string(8, 'd') + ")";
    const std::string name64 = std::string(53, 'b') + " (" + std::string(8, 'd') + ")";
    ASSERT_EQ(name63.size(), 63u);
    Bytes sixteen;
    for (int i = 0; i < 16; ++i) sixteen.insert(sixteen.end(), loopback.begin(), loopback.end());
    struct Case {
        const char* what;
        std::string peer;
        Bytes packet;
        bool makesAPeer;
    };
    Bytes longName(64000, 'n');
    const Case cases[] = {
        {"TXT of 3,000 keys", "txt3000", PVHostileBusPeerRawAnnounce(nameOf("txt3000 (o)"), 11, 40100, 1, loopback, PVHostileBusPeerTxt(keys(3000, ""))), false},
        {"2,000 duplicate keys", "dup2000", PVHostileBusPeerRawAnnounce(nameOf("dup2000 (o)"), 11, 40101, 1, loopback, PVHostileBusPeerTxt(keys(2000, "version=3"))), false},
        {"TXT of 64,000 bytes", "txt64k", PVHostileBusPeerRawAnnounce(nameOf("txt64k (o)"), 10, 40102, 1, loopback, PVHostileBusPeerTxt(keys(250, std::string(250, 'x') + "=1"))), false},
        {"64,000-byte name", "n", PVHostileBusPeerRawAnnounce(longName, 255, 40103, 1, loopback, PVHostileBusPeerTxt({})), false},
        {"63-byte name", std::string(52, 'a'), PVHostileBusPeerRawAnnounce(nameOf(name63), 63, 40104, 1, loopback, PVHostileBusPeerTxt({})), true},
        {"64-byte name", std::string(53, 'b'), PVHostileBusPeerRawAnnounce(nameOf(name64), 64, 40105, 1, loopback, PVHostileBusPeerTxt({})), false},
        {"255 addresses, 16 given", "addr255", PVHostileBusPeerRawAnnounce(nameOf("addr255 (o)"), 11, 40106, 255, sixteen, PVHostileBusPeerTxt({})), false},
        {"odd values", "odd", PVHostileBusPeerRawAnnounce(nameOf("odd (o)"), 7, 40107, 1, loopback,
                                                           PVHostileBusPeerTxt({std::string("nul=a\0b", 7), "utf8=\xff\xfe\xc3", std::string("outputs[0]=\0\0\0\0", 15)})),
         true},
    };
    fnd::LogCapture log;
    for (const Case& k : cases) {
        for (int i = 0; i < 3; ++i) discovery_->send(k.packet);
        clock.advance(1);
    }
    clock.advance(2);
    for (const Case& k : cases) EXPECT_EQ(registered(k.peer) != nullptr, k.makesAPeer) << k.what;
    EXPECT_LE(log.lines().size(), 10u);
    prober.received();
    bool answered = false;
    for (int i = 0; i < 10 && !answered; ++i) {
        prober.send(playerPort(), PVWritePing(7));
        answered = settleUntil(
            [&] {
                for (const auto& m : prober.received())
                    if (m.size() == 19 && m[2] == 10) return true;
                return false;
            },
            1);
    }
    EXPECT_TRUE(answered);
}

// Message dictionaries whose length runs past their end, from 500 peers at once, in
// Developer Mode (where these refusals are logged): the lines stay within the limit of one
// log, whatever the number of senders, and the ping of a registered peer that pings all
// along is still answered.
TEST_F(PVHostileBusPeerTest, RefusalsFromFiveHundredPeersStayWithinTheLogsLimit) {
    startPlayer();
    struct DeveloperMode {  // after the start, which sets the level from the settings
        DeveloperMode() { PVUTLogger::setDebugLevel(10); }
        ~DeveloperMode() { PVUTLogger::setDebugLevel(0); }
    } developerMode;
    auto prober = app("prober", 2);
    clock.advance(2);
    ASSERT_TRUE(settleUntil([&] { return registered("prober") != nullptr; }));
    auto pingAnswered = [&] {
        for (int i = 0; i < 10; ++i) {
            prober.send(playerPort(), PVWritePing(7));
            if (settleUntil(
                    [&] {
                        for (const auto& m : prober.received())
                            if (m.size() == 19 && m[2] == 10) return true;
                        return false;
                    },
                    1))
                return true;
        }
        return false;
    };
    ASSERT_TRUE(pingAnswered());
    std::vector<PVHostileBusPeerApp> senders;
    for (int i = 0; i < 500; ++i) senders.push_back(app("s" + std::to_string(i), 1000 + uint64_t(i)));
    clock.advance(2);
    const Bytes dictionary = {3, 3, 37, 0xf0, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0x3a, 0, 0, 0};
    fnd::LogCapture log;
    for (int round = 0; round < 20; ++round) {
        for (auto& s : senders) s.send(playerPort(), dictionary);
        clock.runUntil([] { return false; }, 0.05);
    }
    ASSERT_TRUE(settleUntil([&] { return log.contains("Error: Message dictionary is too large!"); }));
    clock.runUntil([] { return false; }, 0.5);
    EXPECT_LE(log.count("Error: Message dictionary is too large!"), size_t(PVRejectionLog::kMaximumLines));
    EXPECT_TRUE(pingAnswered());
}

// A trusted hub whose graphs name ever new apps that are not on the bus (a stand-in for
// each): 80 graphs of 8 new names each are all acknowledged, the peers the player keeps
// stay within the registry's cap (the oldest stand-ins make room), the real peers stay, and
// another peer's ping is still answered.
TEST_F(PVHostileBusPeerTest, GraphsNamingEverNewAppsLeaveNoGrowingCrowdOfStandIns) {
    auto c = startPlayer();
    auto hub = app("Pavirel", 7);
    auto prober = app("probe", 8);
    clock.advance(2);
    ASSERT_TRUE(settleUntil([&] { return registered("Pavirel") && registered("probe"); }));
    constexpr int kGraphs = 80;
    constexpr int kNamesPerGraph = 8;
    std::vector<Bytes> got;
    for (int g = 0; g < kGraphs; ++g) {
        GraphMessageBuilder b;
        const uint8_t h = b.peer("Pavirel", "hostile-device");
        const uint8_t me = b.peer(c->selfPeer()->name(), c->selfPeer()->uniqueID());
        b.edge(me, 1617020000, h, 2);
        for (int n = 0; n < kNamesPerGraph; ++n) {
            const std::string name = "ghost " + std::to_string(g) + "." + std::to_string(n);
            b.lonePort(b.peer(name, name), 1000 + uint32_t(n));
        }
        const uint8_t sequence = uint8_t(g + 1);
        hub.send(playerPort(), b.message([](PVBytes content) { return hubSign(content); },
                                         hubPrivateKey().modulusLength(), sequence));
        ASSERT_TRUE(settleUntil([&] {
            auto r = hub.received();
            got.insert(got.end(), r.begin(), r.end());
            return acksOf(got, sequence) > 0;
        })) << "graph " << g;
        got.clear();
    }
    EXPECT_EQ(c->controllerPeer(), registered("Pavirel"));
    static_assert(kGraphs * kNamesPerGraph > PVRegistry::kMaximumPeers);
    EXPECT_LE(c->peerRegistry()->peers().size(), PVRegistry::kMaximumPeers);
    EXPECT_NE(registered("probe"), nullptr);

    prober.send(playerPort(), PVWritePing(42));
    EXPECT_TRUE(settleUntil([&] {
        for (const auto& m : prober.received())
            if (m.size() == 19 && m[2] == 10) return true;
        return false;
    }));
}
