/*
 * Tests the app delegate proxy against a fake application and callee objects registered with the
 * runtime, each callback appending a line to a shared call log. Each test starts from a fresh
 * swizzler state, an empty interceptor registry and a PlayerDelegate set as the application's
 * delegate. The tests register interceptors, proxy the delegate, then call callbacks through the
 * delegate the application holds. They check the order recorded in the log, the merged answers,
 * the class names and the logged messages.
 */
#include "ruzoduve/utilities/VDUAppDelegateSwizzler.h"

#include <gtest/gtest.h>

#include "platform/ui/ApplicationDelegateSelectors.h"
#include "ruzoduve/core/CoreTestSupport.h"

namespace sel = ui::selectors;

namespace {

// Every callback records "<callee name> <callback tag> <argument>" here in call order; SetUp and
// proxy() clear it so each test sees only its own calls.
std::vector<std::string>& calls() {
    static std::vector<std::string> c;
    return c;
}

// The application as the runtime shows it: a shared instance and an observable delegate.
class FakeApplication : public fnd::Object {
  public:
    std::shared_ptr<fnd::Object> delegate() const { return delegate_; }
    // The will/did change pair around the assignment is what lets the delegate observer notice a
    // replacement; without it AfterANewDelegateOnlyItIsCalled would never see observation stop.
    void setDelegate(std::shared_ptr<fnd::Object> d) {
        willChange("delegate");
        delegate_ = std::move(d);
        didChange("delegate");
    }
    // Observation reads the new value through this key lookup, so only "delegate" yields anything.
    std::shared_ptr<fnd::Object> objectForKey(const std::string& key) const override {
        return key == "delegate" ? delegate_ : nullptr;
    }

  private:
    std::shared_ptr<fnd::Object> delegate_;
};

// A callee (delegate or interceptor) whose bool answers are set per object.
class Callee : public fnd::Object {
  public:
    // answer_ is what every bool callback of this object returns, so a test sets the OR inputs per
    // object.
    explicit Callee(std::string name, bool answer = false) : name_(std::move(name)), answer_(answer) {}
    std::string name_;
    bool answer_;
    // How its fetch for a remote notification goes; a deferred one answers later.
    sel::BackgroundFetchResult fetch_ = sel::BackgroundFetchResult::NoData;
    bool deferFetch_ = false;
};

// Handlers held back by callees with deferFetch_ set; the test answers them later, by hand, to
// check that the app's handler waits.
std::vector<sel::FetchCompletionHandler>& deferredFetches() {
    static std::vector<sel::FetchCompletionHandler> d;
    return d;
}

// A reference dynamic_cast throws std::bad_cast when the object is not a Callee, so a callback
// reached on the wrong object fails loudly.
Callee& as(fnd::Object& o) {
    return dynamic_cast<Callee&>(o);
}

// Registers a callee class with the given callbacks.
void registerCalleeClass(const std::string& name, const std::string& superclass,
                         std::vector<std::string> protocols, std::vector<const char*> selectors) {
    // Instances are Callee objects, so the class is registered with Callee's size; protocols
    // decide whether the delegate or an interceptor counts as conforming.
    rt::registerClass({name, superclass, std::move(protocols), sizeof(Callee)});
    rt::Class* c = rt::classNamed(name);
    // Only the listed selectors get an implementation; a class without one does not respond to it,
    // which is how the tests give the delegate fewer callbacks than an interceptor.
    for (const char* s : selectors) {
        std::string selector = s;
        if (selector == sel::kOpenURLOptions)
            rt::addMethod(
                c, s,
                rt::makeImp<sel::OpenURLOptions>(
                    [](fnd::Object& self, fnd::Object&, const std::string& url, const fnd::Dictionary&) {
                        calls().push_back(as(self).name_ + " options " + url);
                        return as(self).answer_;
                    }));
        else if (selector == sel::kOpenURLSourceApplication)
            rt::addMethod(c, s,
                          rt::makeImp<sel::OpenURLSourceApplication>(
                              [](fnd::Object& self, fnd::Object&, const std::string& url, const std::string&,
                                 const fnd::Value&) {
                                  calls().push_back(as(self).name_ + " source " + url);
                                  return as(self).answer_;
                              }));
        else if (selector == sel::kContinueUserActivity)
            rt::addMethod(c, s,
                          rt::makeImp<sel::ContinueUserActivity>([](fnd::Object& self, fnd::Object&,
                                                                    const fnd::Dictionary&,
                                                                    const sel::RestorationHandler&) {
                              calls().push_back(as(self).name_ + " activity");
                              return as(self).answer_;
                          }));
        else if (selector == sel::kDidRegisterForRemoteNotifications)
            rt::addMethod(c, s,
                          rt::makeImp<sel::DidRegisterForRemoteNotifications>(
                              [](fnd::Object& self, fnd::Object&, const fnd::Data& token) {
                                  // The token is recorded by its byte count: three bytes in the
                                  // push test give "token 3".
                                  calls().push_back(as(self).name_ + " token " + std::to_string(token.size()));
                              }));
        else if (selector == sel::kDidFailToRegisterForRemoteNotifications)
            rt::addMethod(c, s,
                          rt::makeImp<sel::DidFailToRegisterForRemoteNotifications>(
                              [](fnd::Object& self, fnd::Object&, const fnd::Error& error) {
                                  calls().push_back(as(self).name_ + " failed " + std::to_string(error.code()));
                              }));
        else if (selector == sel::kDidReceiveRemoteNotification)
            rt::addMethod(c, s,
                          rt::makeImp<sel::DidReceiveRemoteNotification>(
                              [](fnd::Object& self, fnd::Object&, const fnd::Dictionary& info) {
                                  // The notification is identified by its "id" entry, for example
                                  // "push n1".
                                  calls().push_back(as(self).name_ + " push " + info["id"].string());
                              }));
        else if (selector == sel::kDidReceiveRemoteNotificationWithFetch)
            rt::addMethod(c, s,
                          rt::makeImp<sel::DidReceiveRemoteNotificationWithFetch>(
                              [](fnd::Object& self, fnd::Object&, const fnd::Dictionary& info,
                                 const sel::FetchCompletionHandler& done) {
                                  calls().push_back(as(self).name_ + " fetch " + info["id"].string());
                                  // A deferred callee keeps its handler for the test to call;
                                  // otherwise it answers at once with its fetch_ outcome.
                                  if (as(self).deferFetch_)
                                      deferredFetches().push_back(done);
                                  else
                                      done(as(self).fetch_);
                              }));
        else if (selector == sel::kHandleEventsForBackgroundURLSession)
            rt::addMethod(c, s,
                          rt::makeImp<sel::HandleEventsForBackgroundURLSession>(
                              [](fnd::Object& self, fnd::Object&, const std::string& id,
                                 const std::function<void()>& done) {
                                  calls().push_back(as(self).name_ + " events " + id);
                                  // Each callee calls the handler it was given once, so the count
                                  // of calls shows how many callees ran.
                                  done();
                              }));
    }
}

class AppDelegateSwizzlerTest : public ruzoduve_test::CoreTest {
  protected:
    void SetUp() override {
        CoreTest::SetUp();
        // Proxy state and the registry are static and outlive a test, so both are reset before and
        // after each one.
        VDUAppDelegateSwizzler::resetForTesting();
        VDUAppDelegateSwizzler::clearInterceptors();
        calls().clear();
        app_ = std::make_shared<FakeApplication>();
        rt::registerClass({sel::kApplicationClass, "", {}, 0});
        rt::Class* appClass = rt::classNamed(sel::kApplicationClass);
        // The class method captures the app weakly, so sharedApplication answers null once the
        // fixture's app is gone instead of keeping it alive.
        std::weak_ptr<FakeApplication> weakApp = app_;
        rt::addClassMethod<sel::SharedApplication>(
            sel::kApplicationClass, sel::kSharedApplication,
            [weakApp]() -> std::shared_ptr<fnd::Object> { return weakApp.lock(); });
        rt::addMethod(appClass, sel::kDelegate, rt::makeImp<sel::Delegate>([](fnd::Object& a) {
                          return dynamic_cast<FakeApplication&>(a).delegate();
                      }));
        rt::addMethod(
            appClass, sel::kSetDelegate,
            rt::makeImp<sel::SetDelegate>([](fnd::Object& a, const std::shared_ptr<fnd::Object>& d) {
                // Recording each setDelegate call lets tests see whether proxying reassigned the
                // delegate, nil first, or left it alone.
                calls().push_back(d ? "set delegate" : "set nil");
                dynamic_cast<FakeApplication&>(a).setDelegate(d);
            }));
        rt::setClass(*app_, appClass);

        // PlayerDelegate conforms and implements only two callbacks; Interceptor conforms and
        // implements four; NotADelegate implements one but adopts no protocol, so it is refused
        // both as a delegate and as an interceptor.
        registerCalleeClass("PlayerDelegate", "", {sel::kApplicationDelegateProtocol},
                            {sel::kOpenURLSourceApplication, sel::kHandleEventsForBackgroundURLSession});
        registerCalleeClass("Interceptor", "", {sel::kApplicationDelegateProtocol},
                            {sel::kOpenURLOptions, sel::kOpenURLSourceApplication, sel::kContinueUserActivity,
                             sel::kHandleEventsForBackgroundURLSession});
        registerCalleeClass("NotADelegate", "", {}, {sel::kOpenURLSourceApplication});
        // The delegate answers true, so a bool callback reports true whenever it is reached.
        delegate_ = make("PlayerDelegate", "delegate", true);
        app_->setDelegate(delegate_);
        calls().clear();
    }
    void TearDown() override {
        VDUAppDelegateSwizzler::resetForTesting();
        VDUAppDelegateSwizzler::clearInterceptors();
        CoreTest::TearDown();
    }
    std::shared_ptr<fnd::Object> make(const std::string& cls, const std::string& name, bool answer = false) {
        auto o = std::make_shared<Callee>(name, answer);
        rt::setClass(*o, rt::classNamed(cls));
        return o;
    }
    std::string idOf(const std::shared_ptr<fnd::Object>& interceptor) {
        // Every test that uses this expects registration to succeed, so a refused interceptor
        // fails the test here.
        auto id = VDUAppDelegateSwizzler::registerAppDelegateInterceptor(interceptor);
        EXPECT_TRUE(id);
        return id.value_or("");
    }
    bool openSource(const std::string& url) {
        // Reads the delegate the application holds at call time, so after a replacement the call
        // goes to the new one.
        auto d = app_->delegate();
        auto fn = rt::method<sel::OpenURLSourceApplication>(*d, sel::kOpenURLSourceApplication);
        EXPECT_TRUE(fn);
        // Without an implementation the EXPECT above fails and the helper answers false rather
        // than calling a null function.
        return fn ? fn(*d, *app_, url, "test", fnd::Value()) : false;
    }
    void proxy() {
        // Proxying reassigns the delegate, which logs "set nil" and "set delegate"; clearing keeps
        // those lines out of the test's checks.
        VDUAppDelegateSwizzler::proxyOriginalDelegate();
        calls().clear();
    }

    std::shared_ptr<FakeApplication> app_;
    std::shared_ptr<fnd::Object> delegate_;
};

TEST_F(AppDelegateSwizzlerTest, ProxiedDelegateCallsInterceptorsFirstInRegistrationOrder) {
    auto first = make("Interceptor", "first");
    auto second = make("Interceptor", "second");
    // Both interceptors are registered before proxying; the proxy reads the registry at each
    // callback, so the order of registration is the order of calls.
    idOf(first);
    idOf(second);
    VDUAppDelegateSwizzler::proxyOriginalDelegate();
    // The delegate is set to nil and back so the application takes in the callbacks the subclass
    // adds.
    EXPECT_EQ(calls(), (std::vector<std::string>{"set nil", "set delegate"})) << "reassigned to be re-read";
    calls().clear();
    EXPECT_EQ(app_->delegate(), delegate_) << "the same object";
    // The delegate is the same object but now has the generated class; the suffix is a UUID in its
    // 36-character hyphenated text form.
    EXPECT_TRUE(delegate_->className().starts_with("VDU_PlayerDelegate-"));
    EXPECT_EQ(delegate_->className().size(), std::string("VDU_PlayerDelegate-").size() + 36);
    EXPECT_TRUE(openSource("file:///a.mp3"));
    EXPECT_EQ(calls(), (std::vector<std::string>{"first source file:///a.mp3", "second source file:///a.mp3",
                                                 "delegate source file:///a.mp3"}));
    // The proxy is expected to log a message carrying this code.
    EXPECT_TRUE(logged("I-SWZ001008"));
    EXPECT_EQ(VDUAppDelegateSwizzler::originalDelegate(), delegate_);
}

TEST_F(AppDelegateSwizzlerTest, BoolAnswersAreOred) {
    struct Case {
        bool interceptor, delegate, expected;
    } cases[] = {{false, true, true}, {true, false, true}, {false, false, false}, {true, true, true}};
    auto interceptor = make("Interceptor", "i");
    idOf(interceptor);
    proxy();
    for (const auto& c : cases) {
        as(*interceptor).answer_ = c.interceptor;
        as(*delegate_).answer_ = c.delegate;
        EXPECT_EQ(openSource("x:"), c.expected) << c.interceptor << " " << c.delegate;
    }
}

TEST_F(AppDelegateSwizzlerTest, GainsThreeCallbacksButNotOpenURLOptions) {
    auto interceptor = make("Interceptor", "i", true);
    idOf(interceptor);
    // Before proxying the delegate does not take user activities at all.
    EXPECT_FALSE(rt::respondsTo(*delegate_, sel::kContinueUserActivity));
    proxy();
    // The interceptor implements the options form of open URL, yet the plain proxy does not add it
    // to the delegate.
    EXPECT_FALSE(rt::respondsTo(*delegate_, sel::kOpenURLOptions));
    EXPECT_TRUE(rt::respondsTo(*delegate_, sel::kOpenURLSourceApplication));
    EXPECT_TRUE(rt::respondsTo(*delegate_, sel::kHandleEventsForBackgroundURLSession));
    ASSERT_TRUE(rt::respondsTo(*delegate_, sel::kContinueUserActivity));
    auto activity = rt::method<sel::ContinueUserActivity>(*delegate_, sel::kContinueUserActivity);
    // The delegate has none of its own: the interceptors' OR alone.
    EXPECT_TRUE(activity(*delegate_, *app_, {}, {}));
    as(*interceptor).answer_ = false;
    EXPECT_FALSE(activity(*delegate_, *app_, {}, {}));
    // Each call reached the interceptor once, and the delegate has no activity callback to record.
    EXPECT_EQ(calls(), (std::vector<std::string>{"i activity", "i activity"}));
}

TEST_F(AppDelegateSwizzlerTest, BackgroundEventsReachEveryCalleeWithTheSameHandler) {
    // The interceptor is a temporary: it is destroyed as soon as it is registered, so only j is
    // alive when the callback runs.
    idOf(make("Interceptor", "i"));
    auto kept = make("Interceptor", "j");
    idOf(kept);
    proxy();
    int done = 0;
    auto fn = rt::method<sel::HandleEventsForBackgroundURLSession>(*delegate_,
                                                                   sel::kHandleEventsForBackgroundURLSession);
    ASSERT_TRUE(fn);
    // The same handler goes to every callee; j and the delegate each call it once, giving 2.
    fn(*delegate_, *app_, "bg", [&] { ++done; });
    EXPECT_EQ(calls(), (std::vector<std::string>{"j events bg", "delegate events bg"})) << "i is gone";
    EXPECT_EQ(done, 2);
}

TEST_F(AppDelegateSwizzlerTest, DeadInterceptorIsDroppedWithAWarning) {
    auto interceptor = make("Interceptor", "i");
    std::string id = idOf(interceptor);
    proxy();
    // Releasing the last strong reference leaves a dead weak entry; the registry still counts it
    // until a callback comes across it.
    interceptor.reset();
    EXPECT_EQ(VDUAppDelegateSwizzler::interceptors().count(), 1u);
    openSource("x:");
    EXPECT_TRUE(
        logged("[VodadeUtilities/AppDelegateSwizzler][I-SWZ001010] AppDelegateProxy cannot find interceptor "
               "with ID " +
               id + ". Removing the interceptor."));
    EXPECT_EQ(VDUAppDelegateSwizzler::interceptors().count(), 0u);
    // The dead entry is removed during the callback, and only the delegate was reached.
    EXPECT_EQ(calls(), std::vector<std::string>{"delegate source x:"});
}

TEST_F(AppDelegateSwizzlerTest, SwitchesInTheInfoPlist) {
    struct Case {
        const char* key;
        fnd::Value value;
        bool enabled;
    } cases[] = {
        {"VodadeUtilitiesAppDelegateProxyEnabled", fnd::Value(false), false},
        {"RuzoduveAppDelegateProxyEnabled", fnd::Value(int64_t(0)), false},
        {"VodadeUtilitiesAppDelegateProxyEnabled", fnd::Value("NO"), true},
        {"RuzoduveAppDelegateProxyEnabled", fnd::Value(true), true},
    };
    for (const auto& c : cases) {
        info_ = {{"CFBundleIdentifier", "org.larkspan.player"}, {c.key, c.value}};
        // The bundle's info dictionary is rewritten for each case so the next check reads the new
        // switch.
        writeBundle(std::nullopt);
        EXPECT_EQ(VDUAppDelegateSwizzler::isAppDelegateProxyEnabled(), c.enabled) << c.key;
    }
    info_ = {{"VodadeUtilitiesAppDelegateProxyEnabled", fnd::Value(false)}};
    writeBundle(std::nullopt);
    // With a switch off, proxying logs that it is disabled and neither changes the delegate's
    // class nor reassigns it.
    VDUAppDelegateSwizzler::proxyOriginalDelegate();
    EXPECT_TRUE(logged("[I-SWZ001011] App Delegate Proxy is disabled. "));
    EXPECT_EQ(delegate_->className(), "PlayerDelegate");
    EXPECT_TRUE(calls().empty()) << "not reassigned";
}

TEST_F(AppDelegateSwizzlerTest, NonConformingDelegateIsLeftAlone) {
    auto other = make("NotADelegate", "other");
    // The delegate lacks the application-delegate protocol, so proxying refuses it and its class
    // stays unchanged.
    app_->setDelegate(other);
    VDUAppDelegateSwizzler::proxyOriginalDelegate();
    EXPECT_TRUE(logged("[I-SWZ001014] App Delegate does not conform to UIApplicationDelegate protocol. "));
    EXPECT_EQ(other->className(), "NotADelegate");
}

TEST_F(AppDelegateSwizzlerTest, RemoteNotificationsReachInterceptorsFirstAndFetchOutcomesMerge) {
    using Fetch = sel::BackgroundFetchResult;
    const std::vector<const char*> push = {sel::kDidRegisterForRemoteNotifications,
                                           sel::kDidFailToRegisterForRemoteNotifications,
                                           sel::kDidReceiveRemoteNotification,
                                           sel::kDidReceiveRemoteNotificationWithFetch};
    registerCalleeClass("PushInterceptor", "", {sel::kApplicationDelegateProtocol}, push);
    // The delegate takes only the token and fetch callbacks; the failure and plain push callbacks
    // reach the interceptors alone.
    registerCalleeClass("PushDelegate", "", {sel::kApplicationDelegateProtocol},
                        {sel::kDidRegisterForRemoteNotifications, sel::kDidReceiveRemoteNotificationWithFetch});
    auto delegate = make("PushDelegate", "delegate");
    app_->setDelegate(delegate);
    auto first = make("PushInterceptor", "first");
    auto second = make("PushInterceptor", "second");
    idOf(first);
    idOf(second);
    VDUAppDelegateSwizzler::proxyOriginalDelegateIncludingAPNSMethods();
    calls().clear();
    fnd::Object& d = *app_->delegate();
    // The proxy that includes the remote-notification callbacks gives the delegate all four,
    // including the two it lacks.
    for (const char* selector : push) EXPECT_TRUE(rt::respondsTo(d, selector)) << selector;

    rt::method<sel::DidRegisterForRemoteNotifications>(d, sel::kDidRegisterForRemoteNotifications)(
        d, *app_, fnd::Data{1, 2, 3});
    rt::method<sel::DidFailToRegisterForRemoteNotifications>(d, sel::kDidFailToRegisterForRemoteNotifications)(
        d, *app_, fnd::Error("push", 3010, "no service"));
    rt::method<sel::DidReceiveRemoteNotification>(d, sel::kDidReceiveRemoteNotification)(
        d, *app_, fnd::Dictionary{{"id", "n1"}});
    // Token goes to first, second, then the delegate; failure and push go to the interceptors
    // only, since the delegate has neither.
    EXPECT_EQ(calls(), (std::vector<std::string>{"first token 3", "second token 3", "delegate token 3",
                                                 "first failed 3010", "second failed 3010", "first push n1",
                                                 "second push n1"}));

    struct Case {
        Fetch first, second, delegate, expected;
    } cases[] = {
        {Fetch::Failed, Fetch::NewData, Fetch::Failed, Fetch::NewData},
        {Fetch::Failed, Fetch::Failed, Fetch::NoData, Fetch::NoData},
        {Fetch::Failed, Fetch::Failed, Fetch::Failed, Fetch::Failed},
    };
    auto fetch = rt::method<sel::DidReceiveRemoteNotificationWithFetch>(d, sel::kDidReceiveRemoteNotificationWithFetch);
    for (const auto& c : cases) {
        as(*first).fetch_ = c.first;
        as(*second).fetch_ = c.second;
        as(*delegate).fetch_ = c.delegate;
        std::vector<Fetch> answers;
        // Each call must run the app's handler exactly once with the merged outcome.
        fetch(d, *app_, fnd::Dictionary{{"id", "n2"}}, [&](Fetch f) { answers.push_back(f); });
        EXPECT_EQ(answers, std::vector<Fetch>{c.expected});
    }
    // The app's handler waits for the last callee, and runs once.
    as(*second).deferFetch_ = true;
    as(*first).fetch_ = Fetch::NoData;
    std::vector<Fetch> answers;
    fetch(d, *app_, fnd::Dictionary{{"id", "n3"}}, [&](Fetch f) { answers.push_back(f); });
    // Two of three callees have answered, so the app's handler has not run yet.
    EXPECT_TRUE(answers.empty());
    ASSERT_EQ(deferredFetches().size(), 1u);
    // Second answers NewData, which completes the set and runs the app's handler with NewData; the
    // later Failed call from the same callee changes nothing.
    deferredFetches()[0](Fetch::NewData);
    deferredFetches()[0](Fetch::Failed);
    deferredFetches().clear();
    EXPECT_EQ(answers, std::vector<Fetch>{Fetch::NewData});
}

TEST_F(AppDelegateSwizzlerTest, APlainProxyTakesNoRemoteNotifications) {
    // The plain proxy leaves out the remote-notification callbacks, so the delegate still answers
    // none of them.
    proxy();
    EXPECT_FALSE(rt::respondsTo(*app_->delegate(), sel::kDidReceiveRemoteNotificationWithFetch));
    EXPECT_FALSE(rt::respondsTo(*app_->delegate(), sel::kDidRegisterForRemoteNotifications));
}

TEST_F(AppDelegateSwizzlerTest, NoDelegateIsReportedLikeANonConformingOne) {
    // Passing no delegate goes down the same refusal path and logs the same message.
    VDUAppDelegateSwizzler::proxyAppDelegate(nullptr);
    EXPECT_TRUE(logged("[I-SWZ001014] App Delegate does not conform to UIApplicationDelegate protocol. "));
}

TEST_F(AppDelegateSwizzlerTest, ProxyingHappensOnceAndNeverInAnExtension) {
    pretendAppExtension();
    // Inside an extension the call does nothing, and it does not use up the once-per-process
    // proxying.
    VDUAppDelegateSwizzler::proxyOriginalDelegate();
    EXPECT_EQ(delegate_->className(), "PlayerDelegate");
    VDUAppEnvironmentUtil::resetProbes();
    // Once the process no longer counts as an extension, the delegate is proxied; a third call
    // leaves the generated class as it is.
    VDUAppDelegateSwizzler::proxyOriginalDelegate();
    std::string proxied = delegate_->className();
    EXPECT_NE(proxied, "PlayerDelegate");
    VDUAppDelegateSwizzler::proxyOriginalDelegate();
    EXPECT_EQ(delegate_->className(), proxied);
}

TEST_F(AppDelegateSwizzlerTest, DescriptionKeepsTheRealClass) {
    proxy();
    auto description = rt::method<sel::Description>(*delegate_, sel::kDescription);
    ASSERT_TRUE(description);
    char expected[64];
    // The expected text is the real class name with the object's address, as %p prints it.
    std::snprintf(expected, sizeof expected, "<PlayerDelegate: %p>", static_cast<void*>(delegate_.get()));
    EXPECT_EQ(description(*delegate_), expected);
}

TEST_F(AppDelegateSwizzlerTest, AfterANewDelegateOnlyItIsCalled) {
    auto interceptor = make("Interceptor", "i");
    idOf(interceptor);
    proxy();
    // Proxying starts watching the application's delegate.
    EXPECT_TRUE(VDUAppDelegateObserver::sharedInstance().isObserving());
    auto next = make("PlayerDelegate", "next", true);
    // Setting a new delegate makes the proxy forget the old one and stop watching.
    app_->setDelegate(next);
    EXPECT_FALSE(VDUAppDelegateObserver::sharedInstance().isObserving());
    EXPECT_FALSE(VDUAppDelegateSwizzler::originalDelegate());
    calls().clear();
    EXPECT_TRUE(openSource("x:"));
    // The new delegate was never proxied, so the interceptor is not called; the new delegate
    // answers on its own.
    EXPECT_EQ(calls(), std::vector<std::string>{"next source x:"});
}

TEST_F(AppDelegateSwizzlerTest, InheritedCallbackStillRunsBehindTheProxy) {
    // DerivedDelegate has no callbacks of its own; it inherits PlayerDelegate's.
    registerCalleeClass("DerivedDelegate", "PlayerDelegate", {}, {});
    auto derived = make("DerivedDelegate", "derived", true);
    app_->setDelegate(derived);
    auto interceptor = make("Interceptor", "i");
    idOf(interceptor);
    proxy();
    EXPECT_TRUE(openSource("x:"));
    // The proxy finds the inherited implementation and calls it after the interceptor.
    EXPECT_EQ(calls(), (std::vector<std::string>{"i source x:", "derived source x:"}));
}

TEST_F(AppDelegateSwizzlerTest, RegistrationAndRemoval) {
    auto interceptor = make("Interceptor", "i");
    std::string id = idOf(interceptor);
    // IDs begin with "VDU_0x"; registering the same object twice gives back the same ID and one
    // entry.
    EXPECT_TRUE(id.starts_with("VDU_0x"));
    EXPECT_EQ(idOf(interceptor), id) << "the same object, the same ID";
    EXPECT_EQ(VDUAppDelegateSwizzler::interceptors().count(), 1u);

    // A null and a non-conforming interceptor both give nullopt and log their reasons.
    EXPECT_FALSE(VDUAppDelegateSwizzler::registerAppDelegateInterceptor(nullptr));
    EXPECT_FALSE(VDUAppDelegateSwizzler::registerAppDelegateInterceptor(make("NotADelegate", "n")));
    // Unregistering no ID and an ID never handed out each log a message and leave the registry
    // alone.
    VDUAppDelegateSwizzler::unregisterAppDelegateInterceptorWithID(std::nullopt);
    VDUAppDelegateSwizzler::unregisterAppDelegateInterceptorWithID(std::string("VDU_0x1"));
    EXPECT_TRUE(logged("[I-SWZ001000] AppDelegateProxy cannot add nil interceptor."));
    EXPECT_TRUE(
        logged("[I-SWZ001001] AppDelegateProxy interceptor does not conform to UIApplicationDelegate"));
    EXPECT_TRUE(logged("[I-SWZ001003] AppDelegateProxy cannot unregister empty interceptor ID."));
    EXPECT_TRUE(
        logged("[I-SWZ001004] AppDelegateProxy cannot unregister interceptor that was not registered. "
               "Interceptor ID VDU_0x1"));
    // Unregistering the real ID empties the registry.
    VDUAppDelegateSwizzler::unregisterAppDelegateInterceptorWithID(id);
    EXPECT_EQ(VDUAppDelegateSwizzler::interceptors().count(), 0u);
}

TEST_F(AppDelegateSwizzlerTest, ProxyKeyAndApplicationLookUp) {
    EXPECT_EQ(VDUAppDelegateSwizzler::correctAppDelegateProxyKey(), "VodadeUtilitiesAppDelegateProxyEnabled");
    EXPECT_EQ(VDUAppDelegateSwizzler::correctAlternativeWhenAppDelegateProxyNotCreated(), "");
    // The application is found through its class and shared-instance method; in an extension the
    // lookup gives null.
    EXPECT_EQ(VDUAppDelegateSwizzler::sharedApplication(), app_);
    pretendAppExtension();
    EXPECT_FALSE(VDUAppDelegateSwizzler::sharedApplication());
}

}  // namespace
