/*
 * Tests RUZAnalyticsConnector against a started facade driven by a virtual clock. They cover which
 * events and user properties get through, which events a listener hears and on which thread, and
 * how parameters are simplified. They also cover how the single facade subscription comes and
 * goes, concurrent registration, the blocking user-property limit, conditional user properties and
 * container creation. The fixture records every event the facade's listeners receive, and a test
 * listener records what a component would hear. Most tests act, call settle(), then check these
 * records.
 */
#include "analytics/api/RUZAnalyticsConnector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "analytics/api/VZAFacadeTest.h"
#include "analytics/engine/VZAUserPropertyKeeper.h"
#include "platform/dispatch/Thread.h"
#include "ruzoduve/core/VIROzo.h"
#include "ruzoduve/core/ZIZOravuderoContainer.h"

namespace {

// A component's listener: what it heard, and whether on the main thread.
class RUZAnalyticsConnectorTestListener : public RUZAnalyticsInteropListener {
  public:
    // One call to messageTriggered, recorded with whether it ran on the main thread.
    struct Heard {
        std::string name;
        fnd::Dictionary parameters;
        bool onMainThread;
    };
    void messageTriggered(const std::string& name, const fnd::Dictionary& parameters) override {
        // Guarded because names() may be read while deliveries are still appending.
        std::lock_guard lock(mutex);
        heard.push_back({name, parameters, dispatch::isMainThread()});
        // onHeard runs inside the lock, after the call has been recorded.
        if (onHeard) onHeard(name);
    }
    std::vector<std::string> names() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& h : heard) out.push_back(h.name);
        return out;
    }
    std::mutex mutex;
    std::vector<Heard> heard;
    std::function<void(const std::string&)> onHeard;
};

// The facade started for real on the virtual clock, its controller aimed at the stand-in;
// a facade listener records what the controller takes in.
class RUZAnalyticsConnectorTest : public VZAFacadeTest {
  protected:
    void SetUp() override {
        VZAFacadeTest::SetUp();
        // Added before startFacade(), so events logged during start-up are recorded too; taken()
        // later filters them by name.
        VZAAnalyticsEventListeners::shared().addLogEventListener([this](const VZAEvent& event) {
            std::lock_guard lock(takenMutex_);
            taken_.push_back(event);
        });
        startFacade();
        // Fails the set-up when starting did not create the measurement instance.
        ASSERT_TRUE(VZAMeasurement::hasSharedInstance());
        connector_ = RUZAnalyticsConnector::make();
        listener_ = std::make_shared<RUZAnalyticsConnectorTestListener>();
    }
    void TearDown() override {
        // The connector goes first, so its destructor ends its subscription before the base
        // fixture tears the facade down.
        connector_.reset();
        VZAFacadeTest::TearDown();
    }
    // The events of these names the controller took in, in order.
    std::vector<VZAEvent> taken(const std::vector<std::string>& names) {
        std::lock_guard lock(takenMutex_);
        std::vector<VZAEvent> out;
        for (const auto& e : taken_)
            if (std::find(names.begin(), names.end(), e.name()) != names.end()) out.push_back(e);
        return out;
    }
    // An event as the controller hands it to the facade's listeners.
    static void notify(const std::string& origin, const std::string& name,
                       const VZAParameters& parameters = {}) {
        // Built with a fixed timestamp and handed straight to the facade's listeners, bypassing
        // the rules that logEventWithOrigin applies.
        auto event = VZAEvent::make(origin, false, name, 1'700'000'000.0, 0, parameters);
        ASSERT_TRUE(event) << origin << " " << name;
        VZAAnalyticsEventListeners::shared().notifyEventListeners(*event);
    }

    std::mutex takenMutex_;
    std::vector<VZAEvent> taken_;
    std::shared_ptr<RUZAnalyticsConnector> connector_;
    std::shared_ptr<RUZAnalyticsConnectorTestListener> listener_;
};

TEST_F(RUZAnalyticsConnectorTest, EventsComeInOnlyByTheRulesAndTheCrashEventCarriesRealtime) {
    // The controller logs its own "_s" and "_e": only these names are looked at.
    const std::vector<std::string> names = {"_ae", "_cmp", "ping"};
    // Refused: origins of the app and the library, blacklisted names, a caller's own "_r".
    connector_->logEventWithOrigin("app", "ping", {});
    connector_->logEventWithOrigin("auto", "ping", {});
    connector_->logEventWithOrigin("az", "ping", {});
    connector_->logEventWithOrigin("zlx", "_ae", {{"_dbg", fnd::Value(1)}});
    connector_->logEventWithOrigin("zlx", "_ae", {{"fatal", fnd::Value(1)}, {"_r", fnd::Value(0)}});
    connector_->logEventWithOrigin("zlx", "ping", {{"_dbg", fnd::Value(1)}});
    // Taken.
    connector_->logEventWithOrigin(
        "zlx", "_ae", {{"timestamp", fnd::Value(int64_t{1700000000123})}, {"fatal", fnd::Value(1)}});
    connector_->logEventWithOrigin("zdl", "_cmp", {{"medium", fnd::Value("deeplink")}});
    connector_->logEventWithOrigin("zlx", "_cmp", {{"medium", fnd::Value("crash")}});
    connector_->logEventWithOrigin("crash", "ping", {});
    // Ten calls, four taken: the "_ae" carrying "fatal", both "_cmp" and the "crash" ping, in call
    // order.
    settle();

    const auto events = taken(names);
    ASSERT_EQ(4u, events.size());
    EXPECT_EQ("_ae", events[0].name());
    EXPECT_EQ("zlx", events[0].origin());
    // The connector added "_r" = 1, and the event reaches the controller marked realtime.
    ASSERT_TRUE(events[0].parameters().value("_r"));
    EXPECT_EQ(VZAValue(int64_t{1}), *events[0].parameters().value("_r"));
    EXPECT_TRUE(events[0].isRealtime());
    ASSERT_TRUE(events[0].parameters().value("fatal"));
    EXPECT_EQ(1, events[0].parameters().value("fatal")->int64Value());

    EXPECT_EQ("_cmp", events[1].name());
    ASSERT_TRUE(events[1].parameters().value("_cis"));
    EXPECT_EQ("zdl_integration", events[1].parameters().value("_cis")->stringValue());
    EXPECT_EQ("_cmp", events[2].name());
    // zlx has no integration, and the "_r" rule applies only to "_ae".
    EXPECT_FALSE(events[2].parameters().contains("_cis")) << "no integration for zlx";
    EXPECT_FALSE(events[2].parameters().contains("_r"));

    EXPECT_EQ("ping", events[3].name());
    EXPECT_EQ("crash", events[3].origin());
}

TEST_F(RUZAnalyticsConnectorTest, AZlxListenerHearsItsOwnAndTheAppsEventsOnTheMainThread) {
    connector_->registerAnalyticsListener(listener_, "zlx");
    settle();
    // Nine notifications, three heard: zlx's own "_ae" and the two app events. "crash", "ziam" and
    // "auto" have no listener here, and "_exp_set", "campaign_details" and "_ug" are held back by
    // name, although their origins would reach the listener.
    notify("zlx", "_ae");
    notify("app", "tune_loaded");
    notify("app+ztm", "_cmp");
    notify("crash", "_ae");
    notify("ziam", "shown");
    notify("auto", "_s");
    notify("zlx", "_exp_set");
    notify("app", "campaign_details");
    notify("zlx", "_ug");
    settle();
    EXPECT_EQ((std::vector<std::string>{"_ae", "tune_loaded", "_cmp"}), listener_->names());
    // Every call arrives on the main queue, whatever thread sent the notification.
    for (const auto& heard : listener_->heard) EXPECT_TRUE(heard.onMainThread) << heard.name;
}

TEST_F(RUZAnalyticsConnectorTest, ParametersReachListenersKeepingIntegersDoublesAndStringsApart) {
    connector_->registerAnalyticsListener(listener_, "crash");
    settle();
    notify("crash", "sample",
           {{"count", VZAValue(int64_t{7})}, {"ratio", VZAValue(0.25)}, {"label", VZAValue("a")}});
    settle();
    ASSERT_EQ(1u, listener_->heard.size());
    const fnd::Dictionary& p = listener_->heard[0].parameters;
    // 7 stays an Int rather than turning into a Double.
    EXPECT_EQ(fnd::Value::Kind::Int, p["count"].kind());
    EXPECT_EQ(7, p["count"].integerValue());
    EXPECT_EQ(fnd::Value::Kind::Double, p["ratio"].kind());
    EXPECT_EQ(0.25, p["ratio"].doubleValue());
    EXPECT_EQ(fnd::Value::Kind::String, p["label"].kind());
    EXPECT_EQ("a", p["label"].string());
}

TEST(RUZAnalyticsConnectorParameters, SimplifiedKeepsNumbersAndStringsAndLeavesTheRestOut) {
    // Three simple VZAValues, one VZAValue array and five plain values.
    VZAParameters parameters{{"i", VZAValue(int64_t{3})},
                             {"d", VZAValue(1.5)},
                             {"s", VZAValue("x")},
                             {"items", VZAValue(fnd::Array{fnd::Value::dictionary({{"a", fnd::Value(1)}})})},
                             {"plainNumber", fnd::Value(9)},
                             {"plainBool", fnd::Value(true)},
                             {"plainString", fnd::Value("y")},
                             {"plainArray", fnd::Value::array({fnd::Value(1)})},
                             {"plainData", fnd::Value(fnd::Data{})}};
    const fnd::Dictionary out = RUZAnalyticsConnector::simplifiedParametersFromEventParameters(parameters);
    // The VZAValue array, the plain array and the plain data are dropped, while the bool counts as
    // a plain number; the remaining keys keep their input order.
    EXPECT_EQ((std::vector<std::string>{"i", "d", "s", "plainNumber", "plainBool", "plainString"}),
              out.keys());
    EXPECT_EQ(fnd::Value::Kind::Int, out["i"].kind());
    EXPECT_EQ(fnd::Value::Kind::Double, out["d"].kind());
    EXPECT_EQ(fnd::Value::Kind::String, out["s"].kind());
}

TEST_F(RUZAnalyticsConnectorTest, OneSubscriptionPerConnectorForItsListenersLifetime) {
    const size_t before = VZAAnalyticsEventListeners::shared().listenerCountForTesting();
    // "app" and "zcm" are refused as listener origins and the empty weak_ptr as expired, so there
    // is no subscription yet.
    connector_->registerAnalyticsListener(listener_, "app");
    connector_->registerAnalyticsListener(listener_, "zcm");
    connector_->registerAnalyticsListener(std::weak_ptr<RUZAnalyticsInteropListener>(), "zlx");
    settle();
    EXPECT_FALSE(connector_->logEventListener()) << "no allowed listener, no subscription";

    auto second = std::make_shared<RUZAnalyticsConnectorTestListener>();
    connector_->registerAnalyticsListener(listener_, "zlx");
    connector_->registerAnalyticsListener(listener_, "crash");
    // Same origin again: the first zlx listener is replaced, and "zlx" stays ahead of "crash".
    connector_->registerAnalyticsListener(second, "zlx");
    settle();
    const auto token = connector_->logEventListener();
    ASSERT_TRUE(token);
    // Three registrations, one facade listener.
    EXPECT_EQ(before + 1, VZAAnalyticsEventListeners::shared().listenerCountForTesting());
    EXPECT_EQ((std::vector<std::string>{"zlx", "crash"}), connector_->listenerOrigins());
    notify("zlx", "_ae");
    settle();
    EXPECT_TRUE(listener_->names().empty()) << "the second zlx listener replaced the first";
    EXPECT_EQ(std::vector<std::string>{"_ae"}, second->names());

    // Removing one of two origins keeps the token; removing the last ends the subscription, and
    // the facade count returns to its starting value.
    connector_->unregisterAnalyticsListenerWithOrigin("zlx");
    settle();
    EXPECT_EQ(token, connector_->logEventListener()) << "crash still listens";
    connector_->unregisterAnalyticsListenerWithOrigin("crash");
    settle();
    EXPECT_FALSE(connector_->logEventListener());
    EXPECT_EQ(before, VZAAnalyticsEventListeners::shared().listenerCountForTesting());

    // A later registration subscribes again, and per this test the new token compares greater than
    // the old one.
    connector_->registerAnalyticsListener(listener_, "ziam");
    settle();
    ASSERT_TRUE(connector_->logEventListener());
    EXPECT_GT(*connector_->logEventListener(), *token) << "subscribed again under a new token";
    // Dropping the only owner runs the destructor, which removes the subscription.
    connector_.reset();
    settle();
    EXPECT_EQ(before, VZAAnalyticsEventListeners::shared().listenerCountForTesting())
        << "a connector's end ends its subscription";
}

TEST_F(RUZAnalyticsConnectorTest, UnregisteringWithoutAListenerHandsTheFacadeNoToken) {
    VZAMonitorCapture capture;
    // With no subscription the empty token reaches the facade, which reports code 25013.
    connector_->unregisterAnalyticsListenerWithOrigin("zlx");
    settle();
    EXPECT_TRUE(capture.containsCode(25013));
}

// Components register and unregister on threads of their own while events are delivered
// and while listeners themselves (un)register from inside their call.
TEST_F(RUZAnalyticsConnectorTest, RegisteringAndUnregisteringDuringDelivery) {
    auto inner = std::make_shared<RUZAnalyticsConnectorTestListener>();
    // The zlx listener registers and at once unregisters a "ziam" listener from inside its own
    // call on the main queue.
    listener_->onHeard = [this, inner](const std::string&) {
        connector_->registerAnalyticsListener(inner, "ziam");
        connector_->unregisterAnalyticsListenerWithOrigin("ziam");
    };
    connector_->registerAnalyticsListener(listener_, "zlx");
    settle();
    const size_t subscribed = VZAAnalyticsEventListeners::shared().listenerCountForTesting();
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    std::vector<std::shared_ptr<RUZAnalyticsConnectorTestListener>> others;
    // A connector whose only listener comes and goes subscribes and unsubscribes each time.
    auto churning = RUZAnalyticsConnector::make();
    auto churned = std::make_shared<RUZAnalyticsConnectorTestListener>();
    threads.emplace_back([&] {
        for (int i = 0; i < 200 && !stop; ++i) {
            churning->registerAnalyticsListener(churned, "crash");
            churning->unregisterAnalyticsListenerWithOrigin("crash");
        }
    });
    // Two threads churn "crash" and "ziam" listeners on the same connector that holds the zlx
    // listener.
    for (const char* origin : {"crash", "ziam"}) {
        auto other = std::make_shared<RUZAnalyticsConnectorTestListener>();
        others.push_back(other);
        threads.emplace_back([this, other, origin, &stop] {
            for (int i = 0; i < 200 && !stop; ++i) {
                connector_->registerAnalyticsListener(other, origin);
                connector_->unregisterAnalyticsListenerWithOrigin(origin);
            }
        });
    }
    // Fifty rounds of one zlx event and one app event, each round run to idle on the virtual clock
    // while the threads keep churning.
    for (int i = 0; i < 50; ++i) {
        notify("zlx", "_ae");
        notify("app", "tune_loaded");
        clock_.runUntilIdle();
    }
    // Ends the loops early if they have not yet reached 200 iterations.
    stop = true;
    for (auto& t : threads) t.join();
    settle();
    // The zlx listener never left: it heard every one of its events and every app event.
    const auto names = listener_->names();
    // Exactly 50 of each: zlx never unregisters, so the connector's subscription never lapses
    // during the run.
    EXPECT_EQ(50, std::count(names.begin(), names.end(), "_ae"));
    EXPECT_EQ(50, std::count(names.begin(), names.end(), "tune_loaded"));
    // No crash or ziam events were sent, so the churned listeners can only have heard app events,
    // possibly none.
    for (const auto& other : others)
        for (const auto& name : other->names()) EXPECT_EQ("tune_loaded", name) << "only app events";
    // Every churned origin was unregistered, leaving only zlx.
    EXPECT_EQ(std::vector<std::string>{"zlx"}, connector_->listenerOrigins());
    for (const auto& name : churned->names()) EXPECT_EQ("tune_loaded", name);
    EXPECT_FALSE(churning->logEventListener());
    // The churning connector's last unregister ended its subscription, so the count is back to
    // what the zlx subscription alone left.
    EXPECT_EQ(subscribed, VZAAnalyticsEventListeners::shared().listenerCountForTesting())
        << "every subscription of the churning connector ended";
}

TEST_F(RUZAnalyticsConnectorTest, MaxUserPropertiesAnswersTheLimitOrZeroAfterTenSecondsOnTheConnectorQueue) {
    std::atomic<int64_t> answered{-1};
    // Called from its own thread because the call blocks until the answer arrives on the connector
    // queue, which the clock must run.
    std::thread caller([&] { answered = connector_->maxUserProperties("zlx"); });
    EXPECT_TRUE(clock_.runUntil([&] { return answered >= 0; }));
    caller.join();
    // The answer is the per-origin limit defined by the user-property keeper.
    EXPECT_EQ(VZAUserPropertyKeeper::kMaxUserPropertiesPerOrigin, answered.load());

    // On the connector queue the answer can never arrive: it is queued behind the wait.
    std::atomic<int64_t> blocked{-1};
    RUZAnalyticsConnector::connectorQueue().async([&] { blocked = connector_->maxUserProperties("zlx"); });
    // At 9.9 virtual seconds the wait is still pending; once past 10 it times out and returns 0.
    clock_.advance(9.9);
    EXPECT_EQ(-1, blocked.load());
    clock_.advance(0.2);
    settle();
    EXPECT_EQ(0, blocked.load());
}

TEST_F(RUZAnalyticsConnectorTest, UserPropertiesComeInOnlyByTheRules) {
    // Six attempts. Kept: crash_count from zlx, _ln from ziam and _cc6 from zlx. Refused: _ln from
    // zlx, anything from app, and _ltv_EUR.
    connector_->setUserPropertyWithOrigin("zlx", "crash_count", fnd::Value(int64_t{3}));
    connector_->setUserPropertyWithOrigin("ziam", "_ln", fnd::Value("campaign"));
    connector_->setUserPropertyWithOrigin("zlx", "_ln", fnd::Value("refused"));
    connector_->setUserPropertyWithOrigin("app", "by_app", fnd::Value("refused"));
    connector_->setUserPropertyWithOrigin("zlx", "_ltv_EUR", fnd::Value(int64_t{5}));
    connector_->setUserPropertyWithOrigin("zlx", "_cc6", fnd::Value("kept"));
    settle();
    std::optional<fnd::Dictionary> properties;
    VZAAnalytics::userPropertiesIncludingInternal(true, RUZAnalyticsConnector::connectorQueue(),
                                                  [&](fnd::Dictionary p) { properties = std::move(p); });
    ASSERT_TRUE(clock_.runUntil([&] { return properties.has_value(); }));
    EXPECT_TRUE(properties->contains("crash_count"));
    EXPECT_TRUE(properties->contains("_ln"));
    // Still "campaign", so zlx's attempt to set _ln changed nothing.
    EXPECT_EQ("campaign", (*properties)["_ln"].string());
    EXPECT_TRUE(properties->contains("_cc6"));
    for (const char* name : {"by_app", "_ltv_EUR"}) EXPECT_FALSE(properties->contains(name)) << name;

    std::optional<fnd::Dictionary> publicOnly;
    // The public read leaves _ln out and runs its callback on the connector queue.
    connector_->getUserPropertiesWithCallback([&](fnd::Dictionary p) {
        EXPECT_TRUE(RUZAnalyticsConnector::connectorQueue().isCurrent());
        publicOnly = std::move(p);
    });
    ASSERT_TRUE(clock_.runUntil([&] { return publicOnly.has_value(); }));
    EXPECT_TRUE(publicOnly->contains("crash_count"));
    EXPECT_FALSE(publicOnly->contains("_ln"));
}

TEST_F(RUZAnalyticsConnectorTest, ConditionalUserPropertiesGoToTheSharedController) {
    // The empty dictionary is ignored, so the full one is the only property set.
    connector_->setConditionalUserProperty({});
    connector_->setConditionalUserProperty({{"name", fnd::Value("promo_tier")},
                                            {"origin", fnd::Value("ziam")},
                                            {"value", fnd::Value("gold")},
                                            {"triggerEventName", fnd::Value("purchase_done")},
                                            {"triggerTimeout", fnd::Value(3600.0)},
                                            {"timeToLive", fnd::Value(86400.0)}});
    settle();
    std::vector<fnd::Dictionary> listed;
    auto list = [&] {
        std::atomic<bool> done{false};
        // Read on a thread of its own while the test thread drives the clock until the call
        // returns.
        std::thread reader([&] {
            listed = connector_->conditionalUserProperties("ziam", "promo");
            done = true;
        });
        EXPECT_TRUE(clock_.runUntil([&] { return done.load(); }));
        reader.join();
    };
    list();
    ASSERT_EQ(1u, listed.size());
    EXPECT_EQ("promo_tier", listed[0]["name"].string());
    EXPECT_EQ("gold", listed[0]["value"].string());

    // Cleared with an empty event name and no parameters; the next listing comes back empty.
    connector_->clearConditionalUserProperty("promo_tier", "ziam", "", {});
    settle();
    list();
    EXPECT_TRUE(listed.empty());
}

TEST_F(RUZAnalyticsConnectorTest, TheContainerMakesANewConnectorOnEveryRequest) {
    ZIZOravuderoContainer container(nullptr, true, {"RUZAnalyticsConnector"});
    auto first = ZIZOravuderoType::instanceForProtocol<RUZAnalyticsInterop>(RUZAnalyticsInterop::protocol(),
                                                                            container);
    auto second = ZIZOravuderoType::instanceForProtocol<RUZAnalyticsInterop>(RUZAnalyticsInterop::protocol(),
                                                                             container);
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    // Two requests give two distinct connectors, because the creation never asks to be kept.
    EXPECT_NE(first, second);
    EXPECT_TRUE(std::dynamic_pointer_cast<RUZAnalyticsConnector>(first));
    // load() registered the library, so its name and version appear in the user agent.
    EXPECT_NE(std::string::npos, VIROzo::ruzoduveUserAgent().find("ruzo-analytics/8.0.0"));
}

}  // namespace
