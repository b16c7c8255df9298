/*
 * Checks how Application picks among a delegate's optional callbacks through the runtime. Each
 * test registers two delegate classes, and each class answers only some of the callbacks. It then
 * gives a RuntimeDelegate one of those classes, or none, and sets it on the shared application.
 * The method bodies and the C++ override append to one log, so every expectation compares what the
 * application returned with which bodies ran, in order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/runtime/Runtime.h"
#include "platform/ui/Application.h"
#include "platform/ui/ApplicationDelegateSelectors.h"
#include "platform/ui/ApplicationMain.h"

namespace ui {
namespace {

namespace sel = selectors;
using Log = std::vector<std::string>;

// A function-local static, so the captureless method bodies and the tests write to the same log;
// SetUp and the URL cases clear it before each run.
Log& calls() {
    static Log log;
    return log;
}

// A delegate whose runtime class answers the callbacks given to it.
struct RuntimeDelegate : ApplicationDelegate {
    // Reached only when the runtime class answers neither URL selector, as with a delegate given
    // no class; it logs "virtual " plus the URL and reports the URL handled.
    bool openURL(Application&, const std::string& url, const fnd::Dictionary&) override {
        calls().push_back("virtual " + url);
        return true;
    }
};

// Registers a class adopting the delegate protocol and adds a logging body for just the listed
// selectors, so the answered set the application reads at setDelegate is known exactly.
void registerDelegateClass(const std::string& name, std::vector<const char*> selectors) {
    rt::registerClass({name, "", {sel::kApplicationDelegateProtocol}, 0});
    rt::Class* c = rt::classNamed(name);
    for (std::string s : selectors) {
        if (s == sel::kOpenURLOptions)
            rt::addMethod(
                c, sel::kOpenURLOptions,
                rt::makeImp<sel::OpenURLOptions>(
                    [](fnd::Object&, fnd::Object&, const std::string& url, const fnd::Dictionary& o) {
                        // Logs the URL together with the source read from the options, so "options
                        // a: launch" shows the dictionary reached this callback unchanged.
                        calls().push_back("options " + url + " " + o.find(kOpenURLSourceKey)->stringValue());
                        return true;
                    }));
        if (s == sel::kOpenURLSourceApplication)
            rt::addMethod(c, sel::kOpenURLSourceApplication,
                          rt::makeImp<sel::OpenURLSourceApplication>(
                              [](fnd::Object&, fnd::Object&, const std::string& url,
                                 const std::string& source, const fnd::Value&) {
                                  calls().push_back("source " + url + " " + source);
                                  // Returns false, so the SourceOpener case expects deliverOpenURL
                                  // to report unhandled with only this call logged: the chosen
                                  // callback's result is returned and nothing else is tried.
                                  return false;
                              }));
        if (s == sel::kContinueUserActivity)
            rt::addMethod(c, sel::kContinueUserActivity,
                          rt::makeImp<sel::ContinueUserActivity>([](fnd::Object&, fnd::Object&,
                                                                    const fnd::Dictionary& a,
                                                                    const sel::RestorationHandler& restore) {
                              calls().push_back("activity " + a.find("activityType")->stringValue());
                              // Runs the application's restoration handler before returning, so
                              // the test can check `restored` right after the call.
                              restore({});
                              return true;
                          }));
        if (s == sel::kHandleEventsForBackgroundURLSession)
            rt::addMethod(
                c, sel::kHandleEventsForBackgroundURLSession,
                rt::makeImp<sel::HandleEventsForBackgroundURLSession>(
                    [](fnd::Object&, fnd::Object&, const std::string& id, const std::function<void()>& done) {
                        calls().push_back("events " + id);
                        // Completes at once, so the completion counter rises in the same call that
                        // delivers the events.
                        done();
                    }));
    }
}

class ApplicationDelegateCallbacks : public ::testing::Test {
  protected:
    void SetUp() override {
        // Forgets every registered class, so both delegate classes are registered afresh for each
        // test.
        rt::resetForTesting();
        calls().clear();
        registerDelegateClass("BothOpeners", {sel::kOpenURLOptions, sel::kOpenURLSourceApplication});
        registerDelegateClass("SourceOpener", {sel::kOpenURLSourceApplication, sel::kContinueUserActivity,
                                               sel::kHandleEventsForBackgroundURLSession});
    }
    void TearDown() override {
        // The shared application outlives each test, so its delegate is cleared before the runtime
        // is reset.
        app.setDelegate(nullptr);
        rt::resetForTesting();
    }
    std::shared_ptr<RuntimeDelegate> make(const char* cls) {
        auto d = std::make_shared<RuntimeDelegate>();
        // With no class name the delegate keeps no runtime class, and only its virtual openURL can
        // answer.
        if (cls) rt::setClass(*d, rt::classNamed(cls));
        return d;
    }
    Application& app = Application::shared();
};

TEST_F(ApplicationDelegateCallbacks, OpenedURLGoesToTheRichestCallbackTheDelegateAnswers) {
    struct Case {
        const char* cls;
        bool handled;
        const char* call;
    } cases[] = {
        {"BothOpeners", true, "options a: launch"},
        {"SourceOpener", false, "source a: launch"},
        {nullptr, true, "virtual a:"},  // no runtime class: the C++ override
    };
    for (const auto& c : cases) {
        calls().clear();
        app.setDelegate(make(c.cls));
        EXPECT_EQ(app.deliverOpenURL("a:", {{kOpenURLSourceKey, "launch"}}), c.handled) << c.call;
        EXPECT_EQ(calls(), Log{c.call});
    }
}

TEST_F(ApplicationDelegateCallbacks, CallbacksAnsweredAreReadWhenTheDelegateIsSet) {
    auto d = make("SourceOpener");
    app.setDelegate(d);
    EXPECT_FALSE(app.delegateAnswers(sel::kOpenURLOptions));
    // The class changes later (as a proxy does): nothing changes until it is set again.
    rt::setClass(*d, rt::classNamed("BothOpeners"));
    // Still goes to the source-application callback, because the answered set was read when the
    // delegate was set as a SourceOpener.
    app.deliverOpenURL("b:", {{kOpenURLSourceKey, "x"}});
    app.setDelegate(nullptr);
    app.setDelegate(d);
    EXPECT_TRUE(app.delegateAnswers(sel::kOpenURLOptions));
    app.deliverOpenURL("c:", {{kOpenURLSourceKey, "x"}});
    EXPECT_EQ(calls(), (Log{"source b: x", "options c: x"}));
}

TEST_F(ApplicationDelegateCallbacks, DelegateIsObservableWithOldAndNewValues) {
    auto first = make("SourceOpener");
    auto second = make("BothOpeners");
    app.setDelegate(first);
    std::vector<std::pair<fnd::Object*, fnd::Object*>> changes;
    auto token = app.observe(
        sel::kDelegateKey, fnd::ObservingOptions::New | fnd::ObservingOptions::Old,
        [&](const fnd::KeyValueChange& c) { changes.emplace_back(c.oldObject.get(), c.newObject.get()); });
    app.setDelegate(second);
    app.setDelegate(second);  // the same one: no change
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].first, first.get());
    EXPECT_EQ(changes[0].second, second.get());
    // Through the runtime, as SDK code reaches the application.
    auto shared = rt::classMethod<sel::SharedApplication>(sel::kApplicationClass, sel::kSharedApplication);
    ASSERT_TRUE(shared);
    auto appObject = (*shared)();
    EXPECT_EQ(appObject.get(), &app);
    EXPECT_EQ(rt::method<sel::Delegate>(*appObject, sel::kDelegate)(*appObject), second);
    // Setting the delegate through the runtime replaces the one the application holds, so
    // delegate() returns the first one again.
    rt::method<sel::SetDelegate>(*appObject, sel::kSetDelegate)(*appObject, first);
    EXPECT_EQ(app.delegate(), first);
}

TEST_F(ApplicationDelegateCallbacks, UserActivitiesAndBackgroundEvents) {
    int done = 0;
    app.setDelegate(make("BothOpeners"));
    // BothOpeners answers neither callback, so both calls return false, and the background-session
    // completion still runs once.
    EXPECT_FALSE(app.continueUserActivity({{"activityType", "browsing"}}));
    EXPECT_FALSE(app.handleEventsForBackgroundURLSession("bg", [&] { ++done; }));
    EXPECT_EQ(done, 1) << "nobody takes them: finished at once";

    // SourceOpener answers both callbacks, so each call returns true and the completion count
    // reaches two through the delegate's body.
    app.setDelegate(make("SourceOpener"));
    bool restored = false;
    EXPECT_TRUE(
        app.continueUserActivity({{"activityType", "browsing"}}, [&](const auto&) { restored = true; }));
    EXPECT_TRUE(restored);
    EXPECT_TRUE(app.handleEventsForBackgroundURLSession("bg", [&] { ++done; }));
    EXPECT_EQ(done, 2);
    EXPECT_EQ(calls(), (Log{"activity browsing", "events bg"}));
}

}  // namespace
}  // namespace ui
