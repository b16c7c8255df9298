// The player's delegate behind the SDK's app-delegate proxy, and view-controller
// appearance hooks seeing the player's screens.

#include "app/ApplicationRelays.h"
#include "app/testing/AppFixture.h"
#include "platform/net/Session.h"
#include "platform/runtime/Runtime.h"
#include "platform/ui/ApplicationDelegateSelectors.h"
#include "platform/ui/ApplicationMain.h"
#include "platform/ui/Label.h"
#include "platform/ui/SingleInstance.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/testing/SelfSpawn.h"
#include "ruzoduve/utilities/VDUAppDelegateSwizzler.h"
#include "ruzoduve/utilities/VDUSwizzler.h"
#include "platform/foundation/testing/LoadAllowance.h"

namespace {

namespace sel = ui::selectors;

// An interceptor as an SDK component registers it: it sees opened URLs and says whether
// it handled them.
class Interceptor : public fnd::Object {
  public:
    // Every Interceptor constructor calls this, so the classExists guard keeps the runtime class
    // registered only once per process. The class declares the application-delegate protocol and
    // implements two of its callbacks.
    static void registerRuntimeClass() {
        if (rt::classExists("TestInterceptor")) return;
        rt::registerClass({"TestInterceptor", "", {sel::kApplicationDelegateProtocol}, sizeof(Interceptor)});
        // Records "url from source" and runs onCall before answering, so a test can look at other
        // state at the exact moment the interceptor runs. With answer false, it reports the URL as
        // not handled.
        rt::addMethod(rt::classNamed("TestInterceptor"), sel::kOpenURLSourceApplication,
                      rt::makeImp<sel::OpenURLSourceApplication>(
                          [](fnd::Object& self, fnd::Object&, const std::string& url,
                             const std::string& source, const fnd::Value&) {
                              auto& me = dynamic_cast<Interceptor&>(self);
                              me.seen.push_back(url + " from " + source);
                              if (me.onCall) me.onCall();
                              return me.answer;
                          }));
        // Records the session identifier and calls done at once, so the completion is never left
        // pending.
        rt::addMethod(rt::classNamed("TestInterceptor"), sel::kHandleEventsForBackgroundURLSession,
                      rt::makeImp<sel::HandleEventsForBackgroundURLSession>(
                          [](fnd::Object& self, fnd::Object&, const std::string& id,
                             const std::function<void()>& done) {
                              dynamic_cast<Interceptor&>(self).seen.push_back("events " + id);
                              done();
                          }));
    }
    Interceptor() {
        registerRuntimeClass();
        // Switching the object's runtime class is what makes the runtime send the registered
        // selectors to this instance.
        rt::setClass(*this, rt::classNamed("TestInterceptor"));
    }
    std::vector<std::string> seen;
    std::function<void()> onCall;
    bool answer = false;
};

class AppDelegateProxy : public apptest::AppFixture {
  protected:
    // The swizzler state and its interceptors are reset before launch(), so each test proxies a
    // freshly launched delegate. TearDown resets them again so that nothing carries into the next
    // test.
    void SetUp() override {
        AppFixture::SetUp();
        VDUAppDelegateSwizzler::resetForTesting();
        VDUAppDelegateSwizzler::clearInterceptors();
        launch();
    }
    void TearDown() override {
        VDUAppDelegateSwizzler::resetForTesting();
        VDUAppDelegateSwizzler::clearInterceptors();
        AppFixture::TearDown();
    }
    // Holds the tone files the tests hand over as opened songs.
    apptest::TempDirectory songs;
};

TEST_F(AppDelegateProxy, InterceptorSeesAnOpenedSongFirstAndTheSongLoadsAsBefore) {
    fnd::LogCapture log;
    auto interceptor = std::make_shared<Interceptor>();
    bool delegateRanFirst = true;
    // The hook reads the log at the moment the interceptor runs. delegateRanFirst becomes true
    // only if the delegate's openURL had already logged by then.
    interceptor->onCall = [&] { delegateRanFirst = log.contains("LarkspanAppDelegate.openURL"); };
    ASSERT_TRUE(VDUAppDelegateSwizzler::registerAppDelegateInterceptor(interceptor));
    VDUAppDelegateSwizzler::proxyOriginalDelegate();

    // Proxying keeps the same delegate object and changes its runtime class to one whose name
    // starts with "VDU_LarkspanAppDelegate-".
    EXPECT_EQ(ui::Application::shared().delegate(), delegate) << "the same object, proxied in place";
    EXPECT_TRUE(delegate->className().starts_with("VDU_LarkspanAppDelegate-"));
    // The proxy must not add the newer openURL callback that the player lacks. The description
    // must still be the delegate's own, beginning "<LarkspanAppDelegate: 0x".
    EXPECT_FALSE(rt::respondsTo(*delegate, sel::kOpenURLOptions))
        << "the player answers only the older callback";
    EXPECT_TRUE(rt::respondsTo(*delegate, sel::kContinueUserActivity));
    auto description = rt::method<sel::Description>(*delegate, sel::kDescription);
    ASSERT_TRUE(description);
    EXPECT_EQ(description(*delegate), delegate->description());
    EXPECT_TRUE(description(*delegate).starts_with("<LarkspanAppDelegate: 0x"));

    std::string path = songs.file("Handed over.wav");
    ASSERT_TRUE(apptest::writeTone(path, 12.0));
    std::string url = fnd::URL::fileURL(path).absoluteString();
    // The URL is delivered with "second launch" as its source, so the interceptor records exactly
    // that suffix.
    ui::deliverOpenedURLs({url}, "second launch");
    EXPECT_EQ(interceptor->seen, std::vector<std::string>{url + " from second launch"});
    // false here means the interceptor ran before the delegate logged. The log check that follows
    // shows the delegate still ran afterwards.
    EXPECT_FALSE(delegateRanFirst);
    EXPECT_TRUE(log.contains("LarkspanAppDelegate.openURL"));
    // The loaded song's title is the file name without its ".wav" extension.
    finishLoading();
    ASSERT_TRUE(engine().songLoaded.load());
    EXPECT_EQ(screen().titleLabel->text(), "Handed over");
}

TEST_F(AppDelegateProxy, AfterANewDelegateOnlyItIsCalled) {
    auto interceptor = std::make_shared<Interceptor>();
    VDUAppDelegateSwizzler::registerAppDelegateInterceptor(interceptor);
    VDUAppDelegateSwizzler::proxyOriginalDelegate();
    auto replacement = std::make_shared<LarkspanAppDelegate>();
    // Once the application gets a different delegate, the interceptor must not be called and the
    // observer must stop observing.
    ui::Application::shared().setDelegate(replacement);
    fnd::LogCapture log;
    ui::deliverOpenedURLs({"file:///nowhere/none.wav"}, "launch");
    EXPECT_TRUE(interceptor->seen.empty());
    EXPECT_TRUE(log.contains("LarkspanAppDelegate.openURL"));
    EXPECT_FALSE(VDUAppDelegateObserver::sharedInstance().isObserving());
    // The fixture's delegate is put back for the tests and TearDown that follow.
    ui::Application::shared().setDelegate(delegate);
}

TEST_F(AppDelegateProxy, AppearanceHooksSeeThePlayerAndSettingsScreensInOrder) {
    using Appearance = void(fnd::Object&, bool);
    rt::Class* base = rt::classNamed(ui::ViewController::kRuntimeClassName);
    ASSERT_TRUE(base);
    std::vector<std::string> seen;
    // The current implementations are kept so that each hook can call the previous one first, and
    // so that the base class can be restored afterwards.
    rt::Imp appear = VDUSwizzler::currentImplementationForClass(base, "viewDidAppear:", false);
    rt::Imp disappear = VDUSwizzler::currentImplementationForClass(base, "viewDidDisappear:", false);
    ASSERT_TRUE(appear && disappear);
    auto hook = [&seen](rt::Imp previous, std::string what) {
        return std::function<Appearance>([&seen, previous, what](fnd::Object& vc, bool animated) {
            (*previous->function<Appearance>())(vc, animated);
            seen.push_back(what + " " + vc.className());
        });
    };
    ASSERT_TRUE(VDUSwizzler::swizzleClass<Appearance>(base, "viewDidAppear:", false, hook(appear, "appear")));
    ASSERT_TRUE(VDUSwizzler::swizzleClass<Appearance>(base, "viewDidDisappear:", false,
                                                      hook(disappear, "disappear")));

    relaunch();
    controller().onShowSettings(nullptr);
    // Advancing the fixture's clock by one second gives the settings presentation time to run
    // before the screen is looked up.
    clock.advance(1.0);
    auto settings = controller().settingsScreen();
    ASSERT_TRUE(settings);
    controller().dismissViewController(false);
    clock.advance(1.0);
    // The original implementations are restored before comparing, so the hooks stop recording.
    rt::replaceMethod(base, "viewDidAppear:", appear);
    rt::replaceMethod(base, "viewDidDisappear:", disappear);
    std::vector<std::string> expected = {"appear LarkspanViewController", "appear ToolsViewController",
                                         "disappear ToolsViewController"};
    std::vector<std::string> relevant;
    // Other controllers may appear too, so only the player screen and the settings screen are
    // kept. They are expected in the order appear, appear, disappear.
    for (const auto& s : seen)
        if (s.find("LarkspanViewController") != std::string::npos ||
            s.find("ToolsViewController") != std::string::npos)
            relevant.push_back(s);
    EXPECT_EQ(relevant, expected);
}

// A background session's events reach the proxied delegate's interceptors through the
// application.
TEST_F(AppDelegateProxy, BackgroundSessionEventsReachTheInterceptor) {
    // Relays connect the session's background events to the application, and through it to the
    // proxied delegate.
    installApplicationRelays();
    auto interceptor = std::make_shared<Interceptor>();
    VDUAppDelegateSwizzler::registerAppDelegateInterceptor(interceptor);
    VDUAppDelegateSwizzler::proxyOriginalDelegate();
    auto session =
        net::Session::make(net::SessionConfiguration::backgroundConfiguration("org.larkspan.test.bg"));
    ASSERT_TRUE(net::Session::raiseBackgroundEvents("org.larkspan.test.bg"));
    // The event reaches the interceptor only once the fixture's clock has run its pending work.
    clock.runUntilIdle();
    EXPECT_EQ(interceptor->seen, std::vector<std::string>{"events org.larkspan.test.bg"});
    // The relay is cleared and the session cancelled, so neither outlives this test.
    net::Session::setBackgroundEventsRelay(nullptr);
    session->invalidateAndCancel();
}

// A second launch hands a song over the single-instance socket: a registered interceptor
// sees the URL first and the song loads as before.
TEST_F(AppDelegateProxy, SecondLaunchHandsASongToTheProxiedDelegate) {
    apptest::TempDirectory runtime;
    std::unique_ptr<ui::SingleInstance> primary;
    // The socket lives under a fresh temporary directory, so this process must become the primary
    // instance. Its handler passes the received URLs on as opened URLs.
    auto role = ui::SingleInstance::acquireAt(runtime.path() + "/larkspan/lktest-proxy.socket", {}, &primary);
    ASSERT_TRUE(role);
    ASSERT_EQ(*role, ui::SingleInstance::Role::Primary);
    primary->setHandler(ui::receiveHandedOverURLs);

    fnd::LogCapture log;
    auto interceptor = std::make_shared<Interceptor>();
    bool delegateRanFirst = true;
    interceptor->onCall = [&] { delegateRanFirst = log.contains("LarkspanAppDelegate.openURL"); };
    VDUAppDelegateSwizzler::registerAppDelegateInterceptor(interceptor);
    VDUAppDelegateSwizzler::proxyOriginalDelegate();

    std::string path = songs.file("Second launch.wav");
    ASSERT_TRUE(apptest::writeTone(path, 12.0));
    // The child gets the same temporary directory as XDG_RUNTIME_DIR and the song path as its
    // argument, so its socket path matches the primary's.
    pid_t pid =
        lktest::spawnSelf("ProxySecondLaunchChild.Main",
                          {{"XDG_RUNTIME_DIR", runtime.path()}, {"LK_CHILD_PROXY_LAUNCH", "1"}}, {path});
    ASSERT_GT(pid, 0);
    // Bounded wait in real time for the other process; the player's timers keep the
    // virtual clock busy, so the loop is polled rather than left to wait.
    auto deadline = std::chrono::steady_clock::now() + lktest::allowingForLoad(30);
    while (interceptor->seen.empty() && std::chrono::steady_clock::now() < deadline) {
        clock.runUntilIdle();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // An exit status of 0 means the child handed the URL over and returned.
    EXPECT_EQ(lktest::waitExit(pid), 0);
    EXPECT_EQ(interceptor->seen,
              std::vector<std::string>{fnd::URL::fileURL(path).absoluteString() + " from second launch"});
    EXPECT_FALSE(delegateRanFirst);
    finishLoading();
    ASSERT_TRUE(engine().songLoaded.load());
    EXPECT_EQ(screen().titleLabel->text(), "Second launch");
}

// The child: the entry point, which must hand over and return without running the app.
TEST(ProxySecondLaunchChild, Main) {
    // The test is skipped unless the parent set the environment variable, so a normal test run
    // never starts a second app.
    if (!std::getenv("LK_CHILD_PROXY_LAUNCH")) GTEST_SKIP() << "runs as a child process only";
    std::vector<std::string> args = ::testing::internal::GetArgvs();
    // argv starts with the program name and drops gtest flags, so applicationMain sees only the
    // song path. "lktest-proxy" matches the name of the socket file the parent acquired.
    std::vector<char*> argv{const_cast<char*>("larkspan")};
    for (size_t i = 1; i < args.size(); ++i)
        if (args[i].rfind("--gtest", 0) != 0) argv.push_back(args[i].data());
    int status = ui::applicationMain(int(argv.size()), argv.data(), std::make_shared<LarkspanAppDelegate>(),
                                     ui::ApplicationMainOptions{"lktest-proxy"});
    EXPECT_EQ(status, 0);
}

}  // namespace
