/*
 * Tests the manager by wiring two in-process apps together: each app's controller has a RoutedPeer
 * as its self peer, and link() makes a pair of RoutedPeers whose deliver callbacks post each sent
 * dictionary to the other app's manager on the main queue, through receive(). A VirtualClock
 * drives the main queue and timers, so runUntilIdle() lets a request and its answer cross, and
 * advance() reaches the 0.5 s time-out. Echo records calls and answers {"echo": data}, and
 * RequestResponseManagerOutcome counts response-block calls and keeps the last data and error.
 */
#include "pavirel/util/PVRequestResponseManager.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/VirtualClock.h"

namespace {

// One app in the test: its manager and the peer that stands for it.
struct RequestResponseManagerApp;

// A peer as one app sees another: sending hands the dictionary to the other app's manager,
// later on the main queue, as if it had crossed the bus.
class RoutedPeer : public PVRequestPeer {
  public:
    RoutedPeer(std::string name) : name_(std::move(name)) {}
    std::string name() const override { return name_; }
    bool sendMessageDictionary(const fnd::Dictionary& d, const std::shared_ptr<PVRequestPeer>& sender,
                               bool isPublic) override {
        sent.push_back(d);
        senders.push_back(sender);
        publicFlags.push_back(isPublic);
        // Peers not made by link(), such as "Silent", have no deliver, so they only record what
        // was sent and nothing ever answers; the time-out and forged-response tests rely on this.
        if (deliver) deliver(d);
        // Always reports success, so no test here covers a failed send.
        return true;
    }
    std::string name_;
    std::vector<fnd::Dictionary> sent;
    std::vector<std::shared_ptr<PVRequestPeer>> senders;
    std::vector<bool> publicFlags;
    std::function<void(const fnd::Dictionary&)> deliver;
};

class RequestResponseManagerController : public PVRequestResponseController {
  public:
    // AnsweredRequestReachesTheBlockOnce checks that outgoing requests name this peer as their
    // sender.
    std::shared_ptr<PVRequestPeer> selfPeer() const override { return self; }
    std::shared_ptr<RoutedPeer> self;
};

struct RequestResponseManagerApp {
    explicit RequestResponseManagerApp(const std::string& name) {
        controller->self = std::make_shared<RoutedPeer>(name);
        // self is set first, so the controller already has its peer when the manager is made.
        manager = PVRequestResponseManager::make(controller);
    }
    std::shared_ptr<RequestResponseManagerController> controller =
        std::make_shared<RequestResponseManagerController>();
    std::shared_ptr<PVRequestResponseManager> manager;
    std::vector<std::shared_ptr<RoutedPeer>> links;
};

// The controller's receive path: hands "request" / "response" to the manager.
void receive(RequestResponseManagerApp& app, const fnd::Dictionary& d,
             const std::shared_ptr<PVRequestPeer>& from) {
    // A dictionary carrying both keys would reach both handlers; the manager's own messages carry
    // only one key, as the first test checks.
    if (const fnd::Value* r = d.find("request")) app.manager->didReceiveRequest(r->dictionary(), from);
    if (const fnd::Value* r = d.find("response")) app.manager->didReceiveResponse(r->dictionary(), from);
}

// Connects a to b: returns a's peer for b (and b's peer for a, through the out parameter).
// The two peers refer to each other weakly; app a keeps both.
std::shared_ptr<RoutedPeer> link(RequestResponseManagerApp& a, RequestResponseManagerApp& b,
                                 std::shared_ptr<RoutedPeer>* bToA = nullptr) {
    auto aSeesB = std::make_shared<RoutedPeer>(b.controller->self->name());
    auto bSeesA = std::make_shared<RoutedPeer>(a.controller->self->name());
    // `to` is captured by reference, so the app must outlive every posted delivery; each test's
    // apps live until the test ends.
    auto route = [](RequestResponseManagerApp& to, std::weak_ptr<RoutedPeer> from) {
        return [&to, from](const fnd::Dictionary& d) {
            // Posting rather than calling makes sendRequest return before the other app sees the
            // message, as on a real bus; if the sending side's peer has been freed, the message is
            // dropped.
            dispatch::Queue::main().async([&to, from, d] {
                if (auto peer = from.lock()) receive(to, d, peer);
            });
        };
    };
    // Deliveries to b name bSeesA as the sender, so b's answer goes back through bSeesA.
    // Deliveries to a name aSeesB, which is the very peer a's request went to, so the manager's
    // same-peer check accepts the response.
    aSeesB->deliver = route(b, bSeesA);
    bSeesA->deliver = route(a, aSeesB);
    // The two peers reach each other only through weak captures; without this vector, bSeesA would
    // be freed as soon as link() returns.
    a.links = {aSeesB, bSeesA};
    if (bToA) *bToA = bSeesA;
    return aSeesB;
}

class Echo : public PVRequestListenerDelegate {
  public:
    std::optional<fnd::Value> didReceiveRequest(const std::string& name,
                                                const std::optional<std::string>& subName,
                                                const fnd::Value& data) override {
        // A missing sub-name is recorded as "-".
        calls.push_back({name, subName.value_or("-")});
        lastData = data;
        return fnd::Value::dictionary({{"echo", data}});
    }
    std::vector<std::pair<std::string, std::string>> calls;
    fnd::Value lastData;
};

struct RequestResponseManagerOutcome {
    int calls = 0;
    std::optional<fnd::Value> data;
    std::optional<fnd::Error> error;
    PVRequestResponseManager::ResponseBlock block() {
        // Captures `this`, so the outcome must outlive any pending request; here it lives on the
        // test's stack.
        return [this](const std::optional<fnd::Value>& d, const std::optional<fnd::Error>& e) {
            ++calls;
            data = d;
            error = e;
        };
    }
};

TEST(PVRequestResponseManager, AnsweredRequestReachesTheBlockOnce) {
    dispatch::VirtualClock clock;
    RequestResponseManagerApp a("A"), b("B");
    auto echo = std::make_shared<Echo>();
    b.manager->addListener(echo, "ping", std::nullopt);
    auto peerB = link(a, b);

    RequestResponseManagerOutcome out;
    // The request carries sub-name "sub", while B's listener holds the bare name "ping".
    a.manager->sendRequest("ping", std::string("sub"), fnd::Value::dictionary({{"x", 1}}), peerB,
                           out.block());
    // Runs both hops: the request posted to B, then B's answer posted back to A.
    clock.runUntilIdle();
    ASSERT_EQ(out.calls, 1);
    EXPECT_FALSE(out.error);
    EXPECT_EQ((*out.data)["echo"]["x"].integerValue(), 1);
    // A bare-name listener gets the sub-named request.
    ASSERT_EQ(echo->calls.size(), 1u);
    EXPECT_EQ(echo->calls[0], std::make_pair(std::string("ping"), std::string("sub")));
    // The request left as {"request": {...}} from the self peer, not public.
    const fnd::Dictionary& sent = peerB->sent.at(0);
    ASSERT_EQ(sent.size(), 1u);
    // A fresh manager numbers its first message 0.
    EXPECT_EQ(sent["request"]["messageID"].unsignedValue(), 0u);
    EXPECT_EQ(sent["request"]["subName"].string(), "sub");
    EXPECT_EQ(peerB->senders.at(0), a.controller->self);
    EXPECT_FALSE(peerB->publicFlags.at(0));

    // One second is past the 0.5 s time-out; the block has already run and left the waiting table,
    // so the time-out finds nothing and the count stays 1.
    clock.advance(1.0);  // the time-out check finds nothing waiting
    EXPECT_EQ(out.calls, 1);
    EXPECT_EQ(a.manager->waitingRequestCount(), 0u);
}

TEST(PVRequestResponseManager, UnknownNameIsAnsweredWithoutData) {
    dispatch::VirtualClock clock;
    RequestResponseManagerApp a("A"), b("B");
    std::shared_ptr<RoutedPeer> peerA;
    auto peerB = link(a, b, &peerA);
    RequestResponseManagerOutcome out;
    a.manager->sendRequest("nobody", std::nullopt, std::nullopt, peerB, out.block());
    clock.runUntilIdle();
    ASSERT_EQ(out.calls, 1);
    EXPECT_FALSE(out.data);
    EXPECT_FALSE(out.error);
    // B answers through peerA, its peer for A, so the response is recorded there. It repeats the
    // name but has no subName, because the request had none.
    const fnd::Dictionary& response = peerA->sent.at(0)["response"].dictionary();
    EXPECT_FALSE(response.contains("data"));
    EXPECT_FALSE(response.contains("subName"));
    EXPECT_EQ(response["name"].string(), "nobody");
}

TEST(PVRequestResponseManager, RequestWithoutDataGivesTheListenerAnEmptyDictionary) {
    dispatch::VirtualClock clock;
    RequestResponseManagerApp a("A"), b("B");
    auto echo = std::make_shared<Echo>();
    b.manager->addListener(echo, "n", std::string("s"));
    auto peerB = link(a, b);
    // With a null block nothing is registered, so nothing can time out.
    a.manager->sendRequest("n", std::string("s"), std::nullopt, peerB, nullptr);
    clock.runUntilIdle();
    ASSERT_EQ(echo->calls.size(), 1u);
    EXPECT_TRUE(echo->lastData.isDictionary());
    EXPECT_EQ(echo->lastData.count(), 0u);
    EXPECT_EQ(a.manager->waitingRequestCount(), 0u);  // no block: nothing waits
}

TEST(PVRequestResponseManager, SilentPeerTimesOutAfterHalfASecondAndALateAnswerIsDropped) {
    dispatch::VirtualClock clock;
    RequestResponseManagerApp a("A");
    auto silent = std::make_shared<RoutedPeer>("Silent");
    RequestResponseManagerOutcome out;
    // silent has no deliver, so the request is only recorded.
    a.manager->sendRequest("ask", std::nullopt, std::nullopt, silent, out.block());
    // 0.49 s is still short of the 0.5 s time-out; the next 0.02 s takes the clock to 0.51 s, past
    // it.
    clock.advance(0.49);
    EXPECT_EQ(out.calls, 0);
    clock.advance(0.02);
    ASSERT_EQ(out.calls, 1);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->domain(), "PVRequestResponseError");
    EXPECT_EQ(out.error->code(), 1);
    // The description is built from the request name and the peer's name(), here "Silent".
    EXPECT_EQ(out.error->localizedDescription(),
              "Timeout while sending request with name ask to peer Silent");
    // The answer arrives after all: never both.
    a.manager->didReceiveResponse(fnd::Dictionary{{"name", "ask"}, {"messageID", 0u}}, silent);
    clock.runUntilIdle();
    EXPECT_EQ(out.calls, 1);
}

TEST(PVRequestResponseManager, ResponseFromAnotherPeerIsIgnored) {
    dispatch::VirtualClock clock;
    RequestResponseManagerApp a("A");
    auto asked = std::make_shared<RoutedPeer>("Asked");
    auto forger = std::make_shared<RoutedPeer>("Forger");
    RequestResponseManagerOutcome out;
    a.manager->sendRequest("ask", std::nullopt, std::nullopt, asked, out.block());
    // Called on the main thread, so the response is handled at once without running the clock. It
    // names message 0 but comes from forger, not asked, so it is ignored.
    a.manager->didReceiveResponse(fnd::Dictionary{{"name", "ask"}, {"data", "forged"}, {"messageID", 0u}},
                                  forger);
    EXPECT_EQ(out.calls, 0);
    a.manager->didReceiveResponse(fnd::Dictionary{{"name", "ask"}, {"data", "real"}, {"messageID", 0u}},
                                  asked);
    ASSERT_EQ(out.calls, 1);
    EXPECT_EQ(out.data->string(), "real");
}

TEST(PVRequestResponseManager, MessageIDsCountAcrossPeers) {
    dispatch::VirtualClock clock;
    RequestResponseManagerApp a("A");
    auto p1 = std::make_shared<RoutedPeer>("P1");
    auto p2 = std::make_shared<RoutedPeer>("P2");
    // One counter serves every peer: p1 gets 0, p2 gets 1, and p1's second request gets 2.
    a.manager->sendRequest("x", std::nullopt, std::nullopt, p1, nullptr);
    a.manager->sendRequest("x", std::nullopt, std::nullopt, p2, nullptr);
    a.manager->sendRequest("x", std::nullopt, std::nullopt, p1, nullptr);
    EXPECT_EQ(p1->sent[0]["request"]["messageID"].unsignedValue(), 0u);
    EXPECT_EQ(p2->sent[0]["request"]["messageID"].unsignedValue(), 1u);
    EXPECT_EQ(p1->sent[1]["request"]["messageID"].unsignedValue(), 2u);
}

TEST(PVRequestResponseManager, ListenerIDsAndLookup) {
    // The ID joins name and sub-name with no separator, so "a"+"bc" and "ab"+"c" give the same ID.
    EXPECT_EQ(PVRequestResponseManager::listenerIDForName("a", std::string("bc")),
              PVRequestResponseManager::listenerIDForName("ab", std::string("c")));
    EXPECT_EQ(PVRequestResponseManager::listenerIDForName("a", std::nullopt), "a");
    RequestResponseManagerApp a("A");
    auto l1 = std::make_shared<Echo>();
    a.manager->addListener(l1, "n", std::string("s"));
    EXPECT_NE(a.manager->listenerForName("n", std::string("s")), nullptr);
    // A sub-named registration matches only its own sub-name; only a bare-name registration also
    // covers sub-names.
    EXPECT_EQ(a.manager->listenerForName("n", std::string("t")), nullptr);
    EXPECT_EQ(a.manager->listenerForName("n", std::nullopt), nullptr);
}

TEST(PVRequestResponseManager, RemoveTakesOneOwnRegistrationPerCallAndEveryGoneOne) {
    dispatch::VirtualClock clock;
    RequestResponseManagerApp a("A");
    auto keep = std::make_shared<Echo>();
    auto removed = std::make_shared<Echo>();
    {
        // gone is released when the block ends, but its registration stays until a removeListener
        // call sweeps it.
        auto gone = std::make_shared<Echo>();
        a.manager->addListener(gone, "gone", std::nullopt);
    }
    a.manager->addListener(removed, "r1", std::nullopt);
    a.manager->addListener(removed, "r2", std::nullopt);
    a.manager->addListener(keep, "k", std::nullopt);
    EXPECT_NE(a.manager->listenerForName("gone", std::nullopt), nullptr);  // stays until removed
    // Removes r1, the first registration of removed, and also the registration of the released
    // listener.
    a.manager->removeListener(removed);  // its first registration, and the gone listener's
    EXPECT_EQ(a.manager->listenerForName("gone", std::nullopt), nullptr);
    EXPECT_EQ(a.manager->listenerForName("r1", std::nullopt), nullptr);
    EXPECT_NE(a.manager->listenerForName("r2", std::nullopt), nullptr);
    a.manager->removeListener(removed);
    EXPECT_EQ(a.manager->listenerForName("r2", std::nullopt), nullptr);
    EXPECT_NE(a.manager->listenerForName("k", std::nullopt), nullptr);
    // removed has no registration left, and keep is still alive, so nothing is taken.
    a.manager->removeListener(removed);  // nothing of its own left: the others stay
    EXPECT_NE(a.manager->listenerForName("k", std::nullopt), nullptr);
}

// A listener released on another thread is unregistered later on main; a new listener
// for its name takes the gone one's place meanwhile, and the late removal leaves it be.
TEST(PVRequestResponseManager, ANewListenerTakesThePlaceOfAGoneOneUnderItsName) {
    dispatch::VirtualClock clock;
    RequestResponseManagerApp a("A"), b("B");
    auto peerB = link(a, b);
    // Runs twice: first with the old listener held under the bare name, then under sub-name "s".
    for (const std::optional<std::string>& held : {std::optional<std::string>(), std::optional<std::string>("s")}) {
        SCOPED_TRACE(held ? "held under the sub-name" : "held under the bare name");
        std::weak_ptr<PVRequestListenerDelegate> goneListener;
        {
            auto old = std::make_shared<Echo>();
            goneListener = old;
            // old dies at the end of this block, but the lookup below still finds its
            // registration.
            b.manager->addListener(old, "n", held);
        }  // its removal is still on its way (a port released on another thread)
        ASSERT_NE(b.manager->listenerForName("n", std::string("s")), nullptr);
        auto fresh = std::make_shared<Echo>();
        // The gone listener's registration under this name is replaced rather than counted as a
        // second listener.
        b.manager->addListener(fresh, "n", std::string("s"));  // stopped the process before
        RequestResponseManagerOutcome out;
        a.manager->sendRequest("n", std::string("s"), fnd::Value(7), peerB, out.block());
        clock.runUntilIdle();
        ASSERT_EQ(out.calls, 1);
        EXPECT_TRUE(out.data.has_value());
        EXPECT_EQ(fresh->calls.size(), 1u);
        // goneListener has expired; the fresh registration now under its name belongs to a live
        // listener, so it stays.
        b.manager->removeListener(goneListener);  // the late removal
        EXPECT_NE(b.manager->listenerForName("n", std::string("s")), nullptr);
        b.manager->removeListener(fresh);
        EXPECT_EQ(b.manager->listenerForName("n", std::string("s")), nullptr);
    }
}

TEST(PVRequestResponseManager, GoneListenerAnswersWithoutData) {
    dispatch::VirtualClock clock;
    RequestResponseManagerApp a("A"), b("B");
    // The temporary shared_ptr dies at the end of this statement, so the registration points to a
    // listener that is gone and the answer carries no data.
    b.manager->addListener(std::make_shared<Echo>(), "n", std::nullopt);  // released at once
    auto peerB = link(a, b);
    RequestResponseManagerOutcome out;
    a.manager->sendRequest("n", std::nullopt, fnd::Value(1), peerB, out.block());
    clock.runUntilIdle();
    ASSERT_EQ(out.calls, 1);
    EXPECT_FALSE(out.data);
    EXPECT_FALSE(out.error);
}

TEST(PVRequestResponseManagerDeathTest, SecondListenerForANameStopsTheProcess) {
    // The threadsafe style re-runs the test binary in the child instead of just forking, which
    // suits a process that already has dispatch threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto run = [](const char* name, std::optional<std::string> sub) {
        RequestResponseManagerApp a("A");
        auto l = std::make_shared<Echo>();
        a.manager->addListener(l, "n", std::nullopt);
        a.manager->addListener(l, name, sub);
    };
    // Both a second bare registration and a sub-named one under a name held bare fail the same
    // assertion, whose text contains "!existingListener".
    EXPECT_DEATH(run("n", std::nullopt), "!existingListener");
    EXPECT_DEATH(run("n", std::string("sub")), "!existingListener");
}

// The default is process-wide, so `first` may come from an earlier test; this checks only that
// making B does not change it.
TEST(PVRequestResponseManager, FirstManagerIsTheDefault) {
    RequestResponseManagerApp a("A");
    auto first = PVRequestResponseManager::defaultManager();
    ASSERT_NE(first, nullptr);
    RequestResponseManagerApp b("B");
    EXPECT_EQ(PVRequestResponseManager::defaultManager(), first);
}

// Dictionaries delivered on another thread are looked at on main only.
TEST(PVRequestResponseManager, DeliveryFromAnotherThreadMovesToMain) {
    dispatch::VirtualClock clock;
    RequestResponseManagerApp a("A");
    auto asked = std::make_shared<RoutedPeer>("Asked");
    RequestResponseManagerOutcome out;
    std::thread::id answeredOn;
    a.manager->sendRequest("ask", std::nullopt, std::nullopt, asked,
                           [&](const std::optional<fnd::Value>&, const std::optional<fnd::Error>&) {
                               ++out.calls;
                               answeredOn = std::this_thread::get_id();
                           });
    // The response arrives on another thread and is moved to main, so the block has not run yet
    // when the thread joins.
    std::thread listener([&] {
        a.manager->didReceiveResponse(fnd::Dictionary{{"name", "ask"}, {"messageID", 0u}}, asked);
    });
    listener.join();
    EXPECT_EQ(out.calls, 0);
    clock.runUntilIdle();
    EXPECT_EQ(out.calls, 1);
    // The block ran on the test's own thread, the main thread that runUntilIdle() serves.
    EXPECT_EQ(answeredOn, std::this_thread::get_id());
}

}  // namespace
