#include "platform/net/Discovery.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/Log.h"
#include "platform/net/DiscoveryPacket.h"
#include "platform/net/Service.h"
#include "platform/net/ServiceBrowser.h"
#include "platform/net/TxtRecord.h"
#include "platform/net/testing/DiscoveryPort.h"

namespace {

using Bytes = std::vector<uint8_t>;
const std::string kType = "_pavirel._udp.";
const std::string kDomain = "local.";

struct Events : net::ServiceDelegate, net::ServiceBrowserDelegate {
    std::vector<std::string> log;
    std::vector<Bytes> txtUpdates;
    int lastError = 0;
    void serviceDidPublish(net::Service& s) override { log.push_back("published " + s.name()); }
    void serviceDidNotPublish(net::Service& s, const fnd::Dictionary& e) override {
        lastError = int(e[net::kServiceErrorCodeKey].integerValue());
        log.push_back("not published " + s.name());
    }
    void serviceDidResolveAddress(net::Service& s) override { log.push_back("resolved " + s.name()); }
    void serviceDidNotResolve(net::Service& s, const fnd::Dictionary& e) override {
        lastError = int(e[net::kServiceErrorCodeKey].integerValue());
        log.push_back("not resolved " + s.name());
    }
    void serviceDidUpdateTXTRecordData(net::Service&, const Bytes& d) override { txtUpdates.push_back(d); }
    void serviceBrowserDidFindService(net::ServiceBrowser&, const std::shared_ptr<net::Service>& s,
                                      bool) override {
        log.push_back("found " + s->name());
    }
    void serviceBrowserDidRemoveService(net::ServiceBrowser&, const std::shared_ptr<net::Service>& s,
                                        bool) override {
        log.push_back("removed " + s->name());
    }
    bool has(const std::string& e) const { return std::find(log.begin(), log.end(), e) != log.end(); }
    size_t count(const std::string& e) const { return size_t(std::count(log.begin(), log.end(), e)); }
};

class DiscoveryTest : public ::testing::Test {
  protected:
    // One "process" on the in-memory network.
    struct Member {
        std::shared_ptr<net::InMemoryDiscoveryNetwork::Transport> transport;
        std::shared_ptr<net::Discovery> discovery;
        std::shared_ptr<Events> events = std::make_shared<Events>();
    };
    Member join(const std::string& ip = "127.0.0.1") {
        Member m;
        auto table = std::make_shared<net::FixedInterfaceTable>();
        table->add("lo", *net::SocketAddress::parse(ip, 0)).add("lo", net::SocketAddress::loopbackV6());
        m.transport = network_->makeTransport(*net::SocketAddress::parse(ip, 0));
        net::Discovery::Options o;
        o.config.ttl = 10;
        o.transport = m.transport;
        o.interfaces = table;
        m.discovery = net::Discovery::make(dispatch::RunLoop::main(), o);
        return m;
    }
    std::shared_ptr<net::Service> publish(Member& m, const std::string& name, int port, Bytes txt = {}) {
        auto s = net::Service::make(kDomain, kType, name, port, m.discovery);
        s->setDelegate(m.events);
        if (!txt.empty()) {
            EXPECT_TRUE(s->setTXTRecordData(txt));
        }
        s->publish();
        return s;
    }
    std::shared_ptr<net::ServiceBrowser> browse(Member& m) {
        auto b = net::ServiceBrowser::make(m.discovery);
        b->setDelegate(m.events);
        b->searchForServices(kType, kDomain);
        return b;
    }
    dispatch::VirtualClock clock_;
    std::shared_ptr<net::InMemoryDiscoveryNetwork> network_ = net::InMemoryDiscoveryNetwork::make();
};

TEST_F(DiscoveryTest, PublishedServiceIsFoundResolvedAndSeenByItsOwnProcess) {
    auto a = join(), b = join();
    auto browserA = browse(a), browserB = browse(b);
    auto service = publish(a, "Player (Studio iPad)", 4000, *net::TxtRecord::encode({{"DBVersion", {'3'}}}));
    clock_.advance(0.5);
    EXPECT_FALSE(a.events->has("published Player (Studio iPad)"));  // still probing
    clock_.advance(0.3);
    EXPECT_TRUE(a.events->has("published Player (Studio iPad)"));
    EXPECT_TRUE(a.events->has("found Player (Studio iPad)"));  // its own process sees it
    EXPECT_EQ(b.events->count("found Player (Studio iPad)"), 1u);

    auto found = net::Service::make(kDomain, kType, "Player (Studio iPad)", -1, b.discovery);
    found->setDelegate(b.events);
    found->resolve(5.0);
    clock_.runUntilIdle();
    ASSERT_TRUE(b.events->has("resolved Player (Studio iPad)"));
    EXPECT_EQ(found->port(), 4000);
    ASSERT_EQ(found->addresses().size(), 2u);
    EXPECT_EQ(found->addresses()[0], net::SocketAddress::loopbackV4(4000));  // IPv4 first
    EXPECT_EQ(found->addresses()[1], net::SocketAddress::loopbackV6(4000));
    EXPECT_EQ(net::TxtRecord::decode(found->txtRecordData())->at("DBVersion"), Bytes{'3'});

    // Re-announcements keep it alive long past the TTL; found stays reported once.
    clock_.advance(60);
    EXPECT_EQ(b.events->count("found Player (Studio iPad)"), 1u);
    EXPECT_FALSE(b.events->has("removed Player (Studio iPad)"));
}

TEST_F(DiscoveryTest, LateBrowserLearnsThroughItsQuery) {
    auto a = join();
    auto service = publish(a, "Player (Studio iPad)", 4000);
    clock_.advance(1.5);
    auto b = join();
    auto browser = browse(b);
    clock_.runUntilIdle();
    EXPECT_TRUE(b.events->has("found Player (Studio iPad)"));
}

TEST_F(DiscoveryTest, HolderOfTheNameMakesTheSecondPublisherCollide) {
    auto a = join(), b = join();
    auto first = publish(a, "App (Device)", 4000);
    clock_.advance(1);
    auto second = publish(b, "App (Device)", 4001);
    clock_.advance(1);
    EXPECT_TRUE(b.events->has("not published App (Device)"));
    EXPECT_EQ(b.events->lastError, net::kServiceCollisionError);
    EXPECT_FALSE(second->isPublished());
    EXPECT_TRUE(first->isPublished());
}

TEST_F(DiscoveryTest, SimultaneousProbesLeaveExactlyOneWinner) {
    auto a = join(), b = join();
    auto sa = publish(a, "App (Device)", 4000);
    auto sb = publish(b, "App (Device)", 4001);
    clock_.advance(2);
    EXPECT_NE(sa->isPublished(), sb->isPublished());
    EXPECT_EQ(a.events->count("not published App (Device)") + b.events->count("not published App (Device)"),
              1u);
}

TEST_F(DiscoveryTest, TwoHoldersOfANameAfterASplitLeaveExactlyOneWinner) {
    auto a = join(), b = join(), c = join();
    auto browser = browse(c);
    b.transport->setCut(true);
    auto sa = publish(a, "App (Device)", 4000);
    auto sb = publish(b, "App (Device)", 4001);
    clock_.advance(2);
    ASSERT_TRUE(sa->isPublished() && sb->isPublished());  // neither heard the other
    b.transport->setCut(false);
    clock_.advance(10);  // the next announcements meet
    EXPECT_NE(sa->isPublished(), sb->isPublished());
    Events& loser = sa->isPublished() ? *b.events : *a.events;
    EXPECT_EQ(loser.count("not published App (Device)"), 1u);
    EXPECT_EQ(loser.lastError, net::kServiceCollisionError);
    // Everyone ends up with the winner's record.
    const int winnerPort = sa->isPublished() ? 4000 : 4001;
    for (auto* m : {&a, &b, &c}) {
        auto r = net::Service::make(kDomain, kType, "App (Device)", -1, m->discovery);
        r->setDelegate(m->events);
        r->resolve(1);
        clock_.runUntilIdle();
        EXPECT_EQ(r->port(), winnerPort);
    }
}

// A rival's announce (no probe heard) of a name held live leaves the name where it is,
// however great its instance; the holder answers, and answers a flood of such packets (or
// of queries) no more than once per quarter second.
TEST_F(DiscoveryTest, AnnounceWithoutProbeNeverTakesAHeldNameAndAnswersAreSpaced) {
    auto a = join();
    auto sa = publish(a, "App (Device)", 4000);
    clock_.advance(2);
    ASSERT_TRUE(sa->isPublished());
    auto rival = network_->makeTransport();
    std::vector<net::DiscoveryPacket> heard;
    rival->start(dispatch::RunLoop::main(), [&](std::span<const uint8_t> b, const net::SocketAddress&) {
        if (auto p = net::DiscoveryPacket::decode(b)) heard.push_back(*p);
    });
    net::DiscoveryPacket steal;
    steal.kind = net::DiscoveryKind::Announce;
    steal.instance = ~uint64_t(0);
    steal.ttl = 10;
    steal.type = kType;
    steal.domain = kDomain;
    steal.name = "App (Device)";
    steal.port = 9;
    for (int i = 0; i < 50; ++i) rival->send(steal.encode());
    net::DiscoveryPacket query = steal;
    query.kind = net::DiscoveryKind::Query;
    query.name.clear();
    for (int i = 0; i < 50; ++i) rival->send(query.encode());
    clock_.runUntilIdle();
    EXPECT_TRUE(sa->isPublished());
    EXPECT_FALSE(a.events->has("not published App (Device)"));
    size_t answers = 0, challenges = 0;
    for (const auto& p : heard) {
        answers += p.kind == net::DiscoveryKind::Announce && p.port == 4000;
        challenges += p.kind == net::DiscoveryKind::Probe;
    }
    EXPECT_EQ(answers, 1u);
    EXPECT_EQ(challenges, 1u);
    clock_.advance(3);  // announced again meanwhile, still its own
    EXPECT_TRUE(sa->isPublished());
    rival->stop();
}

// A rival that probes a held name and then announces it (with the highest instance), once
// or every 3 s, never takes it: the holder answers the probe, and defends the name against
// the announce with a challenge that such a rival never answers. Others keep the holder.
TEST_F(DiscoveryTest, ProbeThenAnnounceNeverTakesAHeldName) {
    auto a = join(), c = join();
    auto rival = network_->makeTransport(*net::SocketAddress::parse("127.0.0.9", 0));
    size_t defences = 0;
    rival->start(dispatch::RunLoop::main(), [&](std::span<const uint8_t> b, const net::SocketAddress&) {
        if (auto p = net::DiscoveryPacket::decode(b); p && p->kind == net::DiscoveryKind::Announce && p->port == 4000)
            ++defences;
    });
    for (const double gap : {0.0, 0.05}) {
        const std::string name = gap == 0 ? "Same (Time)" : "Later (Time)";
        auto sa = publish(a, name, 4000);
        clock_.advance(2);
        ASSERT_TRUE(sa->isPublished());
        defences = 0;
        net::DiscoveryPacket p;
        p.instance = ~uint64_t(0);
        p.ttl = 10;
        p.type = kType;
        p.domain = kDomain;
        p.name = name;
        p.port = 9;
        for (int round = 0; round < 15; ++round) {  // 45 s
            p.kind = net::DiscoveryKind::Probe;
            rival->send(p.encode());
            if (gap > 0) clock_.advance(gap);
            p.kind = net::DiscoveryKind::Announce;
            rival->send(p.encode());
            clock_.advance(3 - gap);
            ASSERT_TRUE(sa->isPublished()) << name << " round " << round;
        }
        EXPECT_FALSE(a.events->has("not published " + name));
        EXPECT_GE(defences, 30u) << name;  // every probe and every announce drew an answer
        auto r = net::Service::make(kDomain, kType, name, -1, c.discovery);
        r->setDelegate(c.events);
        r->resolve(1);
        clock_.runUntilIdle();
        EXPECT_EQ(r->port(), 4000) << name;
        sa->stop();
        clock_.runUntilIdle();
    }
    rival->stop();
}

// A rival that announces a held name and answers the holder's challenge, as a live holder
// from the other side of a healed split does, meets the tie-break: with the greater
// instance it takes the name, with the smaller it does not. One that probed the name as a
// newcomer first (and so heard the holder's answer) does not meet it for 10 s after its
// probe, nor does one that answers with a flood of announces.
TEST_F(DiscoveryTest, RivalThatAnswersTheChallengeMeetsTheTieBreakUnlessItProbedAsANewcomer) {
    struct Case {
        const char* name;
        bool greater;
        bool probesFirst;
        int announcesPerAnswer;
        bool holderKeepsIt;
    };
    const Case cases[] = {
        {"Greater (Split)", true, false, 1, false},
        {"Smaller (Split)", false, false, 1, true},
        {"Newcomer (Split)", true, true, 1, true},
        {"Flood (Split)", true, false, 20, true},
    };
    for (const Case& k : cases) {
        auto a = join();
        auto sa = publish(a, k.name, 4000);
        clock_.advance(2);
        ASSERT_TRUE(sa->isPublished());
        net::DiscoveryPacket p;
        p.instance = k.greater ? ~uint64_t(0) : 1;
        p.ttl = 10;
        p.type = kType;
        p.domain = kDomain;
        p.name = k.name;
        p.port = 9;
        auto rival = network_->makeTransport(*net::SocketAddress::parse("127.0.0.9", 0));
        // The rival answers every probe of the name but its own with its announce.
        rival->start(dispatch::RunLoop::main(), [&, rivalInstance = p.instance](std::span<const uint8_t> b,
                                                                                const net::SocketAddress&) {
            auto q = net::DiscoveryPacket::decode(b);
            if (!q || q->kind != net::DiscoveryKind::Probe || q->instance == rivalInstance || q->name != k.name)
                return;
            net::DiscoveryPacket answer = p;
            answer.kind = net::DiscoveryKind::Announce;
            for (int i = 0; i < k.announcesPerAnswer; ++i) rival->send(answer.encode());
        });
        if (k.probesFirst) {
            p.kind = net::DiscoveryKind::Probe;
            rival->send(p.encode());
            clock_.advance(0.3);
        }
        p.kind = net::DiscoveryKind::Announce;
        rival->send(p.encode());
        clock_.advance(3);
        EXPECT_EQ(sa->isPublished(), k.holderKeepsIt) << k.name;
        EXPECT_EQ(a.events->has(std::string("not published ") + k.name), !k.holderKeepsIt) << k.name;
        rival->stop();
        sa->stop();
        clock_.runUntilIdle();
    }
}

TEST_F(DiscoveryTest, SameNameTwiceInOneProcessCollides) {
    auto a = join();
    auto s1 = publish(a, "App (Device)", 4000);
    auto s2 = publish(a, "App (Device)", 4001);
    clock_.runUntilIdle();
    EXPECT_EQ(a.events->lastError, net::kServiceCollisionError);
}

TEST_F(DiscoveryTest, GoodbyeRemovesAtOnceAndSilenceAfterTheTtl) {
    auto a = join(), b = join(), c = join();
    auto browser = browse(c);
    auto sa = publish(a, "A (D)", 4000);
    auto sb = publish(b, "B (D)", 4001);
    clock_.advance(1);
    ASSERT_TRUE(c.events->has("found A (D)") && c.events->has("found B (D)"));
    sa->stop();
    clock_.runUntilIdle();
    EXPECT_TRUE(c.events->has("removed A (D)"));
    b.transport->sever();  // killed: no goodbye
    clock_.advance(9);
    EXPECT_FALSE(c.events->has("removed B (D)"));
    clock_.advance(2);
    EXPECT_TRUE(c.events->has("removed B (D)"));
}

TEST_F(DiscoveryTest, RestartedPublisherTakesItsNameFromItsGhost) {
    auto a = join(), c = join();
    auto browser = browse(c);
    auto sa = publish(a, "A (D)", 4000);
    clock_.advance(1);
    a.transport->sever();
    auto again = join();
    auto s2 = publish(again, "A (D)", 4100);
    clock_.advance(1);
    EXPECT_TRUE(again.events->has("published A (D)"));
    auto r = net::Service::make(kDomain, kType, "A (D)", -1, c.discovery);
    r->setDelegate(c.events);
    r->resolve(1);
    clock_.runUntilIdle();
    EXPECT_EQ(r->port(), 4100);
    // A browser sees the ghost go and the new publication come, once each, so whoever
    // resolved the ghost resolves the name afresh.
    EXPECT_EQ(c.events->count("removed A (D)"), 1u);
    EXPECT_EQ(c.events->count("found A (D)"), 2u);
}

// A rival instance that announces a name another still holds, with or without a probe
// first, does not replace the holder's record: the holder answers the probe at once.
TEST_F(DiscoveryTest, RivalAnnounceDoesNotReplaceALiveHoldersRecord) {
    auto a = join(), c = join();
    auto browser = browse(c);
    auto sa = publish(a, "A (D)", 4000);
    clock_.advance(2);
    auto rival = network_->makeTransport(*net::SocketAddress::parse("127.0.0.9", 0));
    rival->start(dispatch::RunLoop::main(), [](std::span<const uint8_t>, const net::SocketAddress&) {});
    net::DiscoveryPacket p;
    p.instance = 0xfffffffffffffffull;
    p.ttl = 10;
    p.type = kType;
    p.domain = kDomain;
    p.name = "A (D)";
    p.port = 4999;
    for (const bool probeFirst : {false, true}) {
        if (probeFirst) {
            p.kind = net::DiscoveryKind::Probe;
            rival->send(p.encode());
            clock_.advance(0.3);
        }
        p.kind = net::DiscoveryKind::Announce;
        rival->send(p.encode());
        clock_.advance(0.1);
        auto r = net::Service::make(kDomain, kType, "A (D)", -1, c.discovery);
        r->setDelegate(c.events);
        r->resolve(1);
        clock_.runUntilIdle();
        EXPECT_EQ(r->port(), 4000) << probeFirst;
    }
    EXPECT_EQ(c.events->count("removed A (D)"), 0u);
    EXPECT_EQ(c.events->count("found A (D)"), 1u);
    rival->stop();
}

TEST_F(DiscoveryTest, TxtUpdatesReachMonitorsAndBadRecordsAreRefused) {
    auto a = join(), b = join();
    auto sa = publish(a, "A (D)", 4000, *net::TxtRecord::encode({{"sequence", {'0'}}}));
    clock_.advance(1);
    auto watched = net::Service::make(kDomain, kType, "A (D)", -1, b.discovery);
    watched->setDelegate(b.events);
    watched->resolve(5);
    watched->startMonitoring();
    clock_.runUntilIdle();
    const Bytes next = *net::TxtRecord::encode({{"sequence", {'1'}}});
    EXPECT_TRUE(sa->setTXTRecordData(next));
    clock_.runUntilIdle();
    ASSERT_EQ(b.events->txtUpdates.size(), 1u);
    EXPECT_EQ(b.events->txtUpdates[0], next);
    EXPECT_FALSE(sa->setTXTRecordData(Bytes{5, 'a'}));  // malformed
    EXPECT_FALSE(sa->setTXTRecordData(Bytes(net::TxtRecord::kMaximumRecordLength + 1, 0)));
    EXPECT_EQ(sa->txtRecordData(), next);
}

TEST_F(DiscoveryTest, ResolveOfAnAbsentServiceTimesOut) {
    auto a = join();
    auto s = net::Service::make(kDomain, kType, "Nobody (D)", -1, a.discovery);
    s->setDelegate(a.events);
    s->resolve(5);
    clock_.advance(4.9);
    EXPECT_FALSE(a.events->has("not resolved Nobody (D)"));
    clock_.advance(0.2);
    EXPECT_TRUE(a.events->has("not resolved Nobody (D)"));
    EXPECT_EQ(a.events->lastError, net::kServiceTimeoutError);
}

TEST_F(DiscoveryTest, GarbageOnTheNetworkIsIgnored) {
    auto a = join();
    auto browser = browse(a);
    auto t = network_->makeTransport();
    t->send(Bytes{'L', 'K', 'S', 'D', 1, 2, 0});
    t->send(Bytes{});
    clock_.runUntilIdle();
    EXPECT_TRUE(a.events->log.empty());
}

// The port the multi-process tests hold for their bus peers: the real transport shares it,
// and a socket that would not share it (as a program's socket on an ephemeral port) is
// refused it, so no such socket can keep the peers from discovery while the test runs.
TEST(MulticastDiscovery, AHeldDiscoveryPortIsSharedWithTheTransportAndNoOtherSocket) {
    const net_test::DiscoveryPort port;
    ASSERT_NE(port.port(), 0);
    net::DiscoveryConfig config;
    config.port = port;
    net::MulticastTransport transport(config);
    EXPECT_TRUE(transport.start(dispatch::RunLoop::main(), [](std::span<const uint8_t>, const net::SocketAddress&) {}));
    transport.stop();

    const int other = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(other, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(port.port());
    EXPECT_NE(::bind(other, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
    EXPECT_EQ(errno, EADDRINUSE);
    ::close(other);
}

// Another program's socket holds the discovery port when discovery starts, so its transport
// cannot start and what is asked of it fails; once the port is let go, the next publication
// or search starts it, and the two discoveries find each other.
TEST(MulticastDiscovery, StartsOnceAPortHeldByAnotherProgramIsLetGo) {
    const fnd::LogCapture logs;
    net_test::DiscoveryPort port(net_test::DiscoveryPort::Holder::AnotherProgram);
    net::Discovery::Options o;
    o.config.port = port;
    auto& loop = dispatch::RunLoop::main();
    auto a = net::Discovery::make(loop, o);
    auto b = net::Discovery::make(loop, o);
    EXPECT_FALSE(a->transportStarted());
    auto events = std::make_shared<Events>();
    auto service = net::Service::make(kDomain, kType, "Late (Host)", 4242, a);
    service->setDelegate(events);
    service->publish();
    EXPECT_TRUE(loop.runUntil([&] { return events->has("not published Late (Host)"); }, 60.0));
    EXPECT_EQ(events->lastError, net::kServiceInvalidError);
    EXPECT_FALSE(a->transportStarted());
    service->publish();
    EXPECT_TRUE(loop.runUntil([&] { return events->count("not published Late (Host)") == 2; }, 60.0));
    // Each discovery says why once, however often it is tried.
    EXPECT_EQ(logs.count("Discovery: cannot use group"), 2u);

    port.shareWithPeers();
    auto browser = net::ServiceBrowser::make(b);
    browser->setDelegate(events);
    browser->searchForServices(kType, kDomain);
    service->publish();
    EXPECT_TRUE(a->transportStarted() && b->transportStarted());
    EXPECT_TRUE(loop.runUntil([&] { return events->has("found Late (Host)"); }, 60.0));
    EXPECT_TRUE(events->has("published Late (Host)"));
    EXPECT_TRUE(logs.contains("in use now, after 3 failed starts"));
    service->stop();
    browser->stop();
}

// The real transport: multicast on the loopback interface, on a port of this test's own.
TEST(MulticastDiscovery, TwoDiscoveriesFindEachOtherOverLoopback) {
    const net_test::DiscoveryPort port;
    net::DiscoveryConfig config;
    config.port = port;
    net::Discovery::Options o;
    o.config = config;
    auto& loop = dispatch::RunLoop::main();
    auto a = net::Discovery::make(loop, o);
    auto b = net::Discovery::make(loop, o);
    ASSERT_TRUE(a->transportStarted() && b->transportStarted());
    auto events = std::make_shared<Events>();
    auto browser = net::ServiceBrowser::make(b);
    browser->setDelegate(events);
    browser->searchForServices(kType, kDomain);
    auto service = net::Service::make(kDomain, kType, "Probe (Host)", 4242, a);
    service->setDelegate(events);
    service->publish();
    // Real time throughout (the probes' spacing, the resolve's limit): the bounds only end a
    // failing run, and a sanitizer build on a busy machine has taken over 10 s for what takes
    // milliseconds alone.
    EXPECT_TRUE(loop.runUntil([&] { return events->has("found Probe (Host)"); }, 60.0));
    auto r = net::Service::make(kDomain, kType, "Probe (Host)", -1, b);
    r->setDelegate(events);
    r->resolve(60);
    EXPECT_TRUE(loop.runUntil([&] { return events->has("resolved Probe (Host)"); }, 60.0));
    ASSERT_FALSE(r->addresses().empty());
    EXPECT_EQ(r->addresses()[0], net::SocketAddress::loopbackV4(4242));
    service->stop();
    EXPECT_TRUE(loop.runUntil([&] { return events->has("removed Probe (Host)"); }, 60.0));
}

}  // namespace
