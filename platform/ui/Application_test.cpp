/*
 * Tests the shared Application: lifecycle transitions, termination, touch cancelling, media keys,
 * window stacking and key status, dirty-view redrawing, main-loop frames, launch screenshots, URL
 * opening and status-bar orientation. The ApplicationLife fixture records delegate callbacks and
 * the application's notifications in one log, so a test can assert how they interleave.
 * Application::shared() outlives each test, so TearDown shuts it down. A VirtualClock drives time:
 * timers, queued work and frames happen only when a test advances or drains it. The orientation
 * test restores the screen size and portrait orientation when it finishes.
 */
#include "platform/ui/Application.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/DeviceOrientation.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/Animation.h"
#include "platform/ui/GraphicsContext.h"
#include "platform/ui/InputSimulator.h"
#include "platform/ui/Screen.h"
#include "platform/ui/TouchDispatcher.h"
#include "platform/ui/Window.h"

namespace ui {
namespace {

using Log = std::vector<std::string>;

// Each callback appends a fixed tag to the log that log points to, so log must be set before
// launch. Remote-control entries carry the command's integer value, and the tests build their
// expected strings the same way.
struct RecordingDelegate : ApplicationDelegate {
    Log* log;
    bool didFinishLaunching(Application&, const fnd::Dictionary&) override {
        log->push_back("delegate:launch");
        return true;
    }
    void didBecomeActive(Application&) override { log->push_back("delegate:active"); }
    void willResignActive(Application&) override { log->push_back("delegate:resign"); }
    void didEnterBackground(Application&) override { log->push_back("delegate:background"); }
    void willEnterForeground(Application&) override { log->push_back("delegate:foreground"); }
    void willTerminate(Application&) override { log->push_back("delegate:terminate"); }
    void didReceiveMemoryWarning(Application&) override { log->push_back("delegate:memory"); }
    void remoteControlReceived(const Event& e) override {
        log->push_back("remote:" + std::to_string(static_cast<int>(e.remoteControlCommand())));
    }
};

class ApplicationLife : public ::testing::Test {
protected:
    void SetUp() override {
        delegate = std::make_shared<RecordingDelegate>();
        delegate->log = &log;
        // The observers take &app as sender, so only the shared application's notifications are
        // logged; each lands right after the delegate tag for the same step.
        for (const char* name :
             {kApplicationDidFinishLaunchingNotification, kApplicationDidBecomeActiveNotification,
              kApplicationWillResignActiveNotification, kApplicationDidEnterBackgroundNotification,
              kApplicationWillEnterForegroundNotification, kApplicationWillTerminateNotification,
              kApplicationDidReceiveMemoryWarningNotification})
            tokens.push_back(fnd::NotificationCenter::defaultCenter().addObserver(
                name, &app, [this](const fnd::Notification& n) { log.push_back(n.name); }));
    }
    void TearDown() override {
        // The observers are removed because their lambdas capture this, and the fixture is
        // destroyed after the test.
        for (auto& t : tokens) fnd::NotificationCenter::defaultCenter().removeObserver(t);
        app.shutdown();
    }
    // Tests advance or drain this clock to run timers, queued work and main-loop frames.
    dispatch::VirtualClock clock;
    Application& app = Application::shared();
    std::shared_ptr<RecordingDelegate> delegate;
    std::vector<fnd::NotificationCenter::Token> tokens;
    Log log;
};

TEST_F(ApplicationLife, StatesPassThroughEachStepWithDelegateFirst) {
    app.launch(delegate);
    // Launch logs the launch step, then the active step, with the delegate call ahead of its
    // notification each time.
    EXPECT_EQ(log, (Log{"delegate:launch", kApplicationDidFinishLaunchingNotification, "delegate:active",
                        kApplicationDidBecomeActiveNotification}));
    EXPECT_EQ(app.state(), Application::State::Active);
    struct Case {
        Application::State to;
        Log expected;
    } cases[] = {
        {Application::State::Background,
         {"delegate:resign", kApplicationWillResignActiveNotification, "delegate:background",
          kApplicationDidEnterBackgroundNotification}},
        {Application::State::Active,
         {"delegate:foreground", kApplicationWillEnterForegroundNotification, "delegate:active",
          kApplicationDidBecomeActiveNotification}},
        {Application::State::Inactive, {"delegate:resign", kApplicationWillResignActiveNotification}},
        {Application::State::Inactive, {}},
        {Application::State::Active, {"delegate:active", kApplicationDidBecomeActiveNotification}},
    };
    for (const Case& c : cases) {
        log.clear();
        app.setState(c.to);
        EXPECT_EQ(log, c.expected);
        EXPECT_EQ(app.state(), c.to);
    }
}

TEST_F(ApplicationLife, TerminateResignsFirstAndHappensOnce) {
    app.launch(delegate);
    log.clear();
    // The second terminate adds nothing: the resign and terminate steps appear once.
    app.terminate();
    app.terminate();
    EXPECT_EQ(log, (Log{"delegate:resign", kApplicationWillResignActiveNotification, "delegate:terminate",
                        kApplicationWillTerminateNotification}));
    EXPECT_TRUE(app.isTerminating());
    log.clear();
    // A memory warning is still delivered after termination has begun.
    app.simulateMemoryWarning();
    EXPECT_EQ(log, (Log{"delegate:memory", kApplicationDidReceiveMemoryWarningNotification}));
    // terminate() stopped the main loop while it was not running: that stop ends the next
    // run at once. This is that run, so no later test's loop inherits the stop.
    EXPECT_FALSE(dispatch::RunLoop::main().runUntil(dispatch::Clock::now() + 1));
}

TEST_F(ApplicationLife, ResigningActiveCancelsTouchesInProgress) {
    app.launch(delegate);
    auto window = std::make_shared<Window>(Rect{0, 0, 100, 100});
    window->makeKeyAndVisible();
    struct Recorder : View {
        Log* log;
        void touchesCancelled(const TouchSet&, const Event&) override { log->push_back("view:cancelled"); }
    };
    auto v = std::make_shared<Recorder>();
    v->log = &log;
    v->setFrame({0, 0, 100, 100});
    window->addSubview(v);
    // A touch begun at (50, 50) falls on the Recorder, which fills the whole window.
    TouchDispatcher::shared().touchBegan(0, {50, 50}, clock.now());
    log.clear();
    app.setState(Application::State::Inactive);
    // Only the front entry is checked, because the resign callback and notification follow it; the
    // cancel must come before them.
    EXPECT_EQ(log.front(), "view:cancelled");
    EXPECT_FALSE(TouchDispatcher::shared().hasActiveTouches());
}

TEST_F(ApplicationLife, RemoteControlAndMediaKeysReachTheDelegateOnlyWhenReceiving) {
    app.launch(delegate);
    InputSimulator input(&clock);
    log.clear();
    // No entry is expected before beginReceivingRemoteControlEvents; afterwards the play/pause and
    // next keys arrive in order as TogglePlayPause and NextTrack.
    input.key(Key::MediaPlayPause);
    EXPECT_TRUE(log.empty());
    app.beginReceivingRemoteControlEvents();
    input.key(Key::MediaPlayPause);
    input.key(Key::MediaNext);
    EXPECT_EQ(log, (Log{"remote:" + std::to_string(static_cast<int>(RemoteControlCommand::TogglePlayPause)),
                        "remote:" + std::to_string(static_cast<int>(RemoteControlCommand::NextTrack))}));
}

TEST_F(ApplicationLife, WindowsStackByLevelThenOrderAndOneIsKey) {
    auto normal = std::make_shared<Window>(Rect{0, 0, 10, 10});
    auto panel = std::make_shared<Window>(Rect{0, 0, 10, 10});
    panel->setLevel(kWindowLevelStatusBar);
    auto later = std::make_shared<Window>(Rect{0, 0, 10, 10});
    // windows() lists from back to front, so a larger index is nearer the front. The status-bar
    // level puts panel above later even though it was created earlier.
    auto list = app.windows();
    // pos indexes the current snapshot, so list must be fetched again after any reordering.
    auto pos = [&](Window* w) { return std::find(list.begin(), list.end(), w) - list.begin(); };
    EXPECT_LT(pos(normal.get()), pos(later.get()));
    EXPECT_GT(pos(panel.get()), pos(later.get()));
    normal->makeKeyAndVisible();  // brought to the front of its level
    list = app.windows();
    EXPECT_GT(pos(normal.get()), pos(later.get()));
    EXPECT_LT(pos(normal.get()), pos(panel.get()));
    EXPECT_TRUE(normal->isKeyWindow());
    // A window may decline to become key and hand it on.
    struct Deferring : Window {
        using Window::Window;
        std::weak_ptr<Window> other;
        // Calling the base class's becomeKeyWindow on the other window makes it key instead, so
        // this window never becomes key.
        void becomeKeyWindow() override { other.lock()->Window::becomeKeyWindow(); }
    };
    auto deferring = std::make_shared<Deferring>(Rect{0, 0, 10, 10});
    deferring->other = later;
    deferring->makeKeyAndVisible();
    EXPECT_TRUE(later->isKeyWindow());
    EXPECT_FALSE(deferring->isKeyWindow());
    size_t before = app.windows().size();
    // Dropping the last strong reference removes the window from the list. It was key, so
    // afterwards no window is key.
    later.reset();
    EXPECT_EQ(app.windows().size(), before - 1);
    EXPECT_EQ(app.keyWindow(), nullptr);
}

// A view that counts how often it draws.
struct CountingView : View {
    using View::View;
    int draws = 0;
    void draw(GraphicsContext& ctx, const Rect&) override {
        ++draws;
        ctx.setFillColor(Color::red());
        ctx.fillRect(bounds());
    }
};

TEST_F(ApplicationLife, OnlyDirtyViewsRedrawEachFrame) {
    app.launch(delegate);
    auto window = std::make_shared<Window>(Rect{0, 0, 200, 200});
    window->makeKeyAndVisible();
    auto a = std::make_shared<CountingView>(Rect{0, 0, 50, 50});
    auto b = std::make_shared<CountingView>(Rect{60, 0, 50, 50});
    window->addSubview(a);
    window->addSubview(b);
    auto plain = std::make_shared<View>(Rect{120, 0, 50, 50});
    window->addSubview(plain);
    // The first render draws each CountingView once; the plain View keeps the default draw, which
    // leaves it without a backing store.
    app.renderNow();
    EXPECT_EQ(a->draws, 1);
    EXPECT_EQ(b->draws, 1);
    EXPECT_FALSE(plain->drawsContent());  // the default draw() made no backing store
    EXPECT_EQ(plain->backingStore(), nullptr);
    // A render with nothing marked dirty draws nothing.
    app.renderNow();
    EXPECT_EQ(a->draws, 1);
    a->setNeedsDisplay();
    // Moving b keeps its size, so only a, marked with setNeedsDisplay, is drawn again.
    b->setCenter({200, 100});  // a move reuses what was drawn
    app.renderNow();
    EXPECT_EQ(a->draws, 2);
    EXPECT_EQ(b->draws, 1);
    b->setFrame({60, 0, 80, 50});  // a new size redraws
    app.renderNow();
    EXPECT_EQ(b->draws, 2);
    // What is on screen shows the drawing.
    auto shot = app.screenshot();
    // Pixel (10, 10) lies inside a, which fills its bounds red.
    EXPECT_EQ(shot->pixel(10, 10), Color::red());
}

TEST_F(ApplicationLife, TheMainLoopDrawsAfterChangesAndDuringAnimations) {
    app.launch(delegate);
    auto window = std::make_shared<Window>(Rect{0, 0, 200, 200});
    window->makeKeyAndVisible();
    auto v = std::make_shared<View>(Rect{0, 0, 10, 10});
    window->addSubview(v);
    // This first advance lets frames left over from launch and the new window run, so the count
    // taken after it is a settled baseline.
    clock.advance(1);
    uint64_t frames = app.frameCount();
    clock.advance(1);
    EXPECT_EQ(app.frameCount(), frames);  // nothing changed: no frames
    v->setBackgroundColor(Color::blue());
    clock.runUntilIdle();
    EXPECT_EQ(app.frameCount(), frames + 1);
    frames = app.frameCount();
    Animation::animate(0.5, [&] { v->setCenter({100, 100}); });
    clock.advance(0.6);
    // About one frame per refresh interval while the animation runs.
    double fps = Screen::main().maximumFramesPerSecond();
    // The count must be near the animation's frames, e.g. at 60 fps between 24 (0.5 × 60 × 0.8)
    // and 38 (0.6 × 60 + 2).
    EXPECT_GE(app.frameCount() - frames, static_cast<uint64_t>(0.5 * fps * 0.8));
    EXPECT_LE(app.frameCount() - frames, static_cast<uint64_t>(0.6 * fps) + 2);
}

TEST_F(ApplicationLife, ScreenshotIsWrittenOnceTheFirstFrameIsDrawnWhenAsked) {
    // The process id in the name keeps test processes running at the same time from sharing a
    // file.
    auto path = std::filesystem::temp_directory_path() / ("lk_ui_shot_" + std::to_string(::getpid()) + ".png");
    std::filesystem::remove(path);
    ::setenv("LARKSPAN_SCREENSHOT", path.c_str(), 1);
    app.launch(delegate);
    auto window = std::make_shared<Window>();
    window->setBackgroundColor(Color::green());
    window->makeKeyAndVisible();
    app.renderNow();
    ::unsetenv("LARKSPAN_SCREENSHOT");
    ASSERT_TRUE(std::filesystem::exists(path));
    auto img = Image::fromFile(path.string());
    ASSERT_TRUE(img.ok());
    // The image is in pixels: a screen 1024 points wide at scale 2 gives 2048.
    EXPECT_EQ(img.value()->pixelWidth(), static_cast<int>(Screen::main().bounds().width() * Screen::main().scale()));
    EXPECT_EQ(img.value()->pixel(5, 5), Color::green());
    std::filesystem::remove(path);
}

TEST_F(ApplicationLife, OpenURLUsesTheOpenerAndReportsBack) {
    std::vector<std::string> opened;
    app.setURLOpener([&](const std::string& url) {
        opened.push_back(url);
        // rfind at position 0 is a prefix test: only "https:" URLs report success.
        return url.rfind("https:", 0) == 0;
    });
    std::vector<bool> results;
    app.openURL("https://example.invalid/help", [&](bool ok) { results.push_back(ok); });
    app.openURL("bogus:", [&](bool ok) { results.push_back(ok); });
    // Both completions are checked only after runUntilIdle has drained any queued work.
    clock.runUntilIdle();
    EXPECT_EQ(opened.size(), 2u);
    EXPECT_EQ(results, (std::vector<bool>{true, false}));
    // The opener is cleared because its lambda captures this test's locals.
    app.setURLOpener({});
}

// The status bar's orientation is the shared device orientation's interface orientation:
// the screen's aspect turns both, and setting one reads back in the other.
TEST(ApplicationOrientation, TheStatusBarFollowsTheSharedOrientation) {
    using O = fnd::DeviceOrientation;
    auto& app = Application::shared();
    auto& shared = O::shared();
    const Rect before = Screen::main().bounds();
    const double scale = Screen::main().scale();
    struct Case {
        Size screen;
        int64_t statusBar;
        int64_t device;
    };
    // A landscape 1024×768 screen gives status-bar LandscapeRight and device LandscapeLeft; a
    // portrait screen gives Portrait for both.
    const Case cases[] = {{{1024, 768}, InterfaceOrientationLandscapeRight, O::DeviceLandscapeLeft},
                          {{768, 1024}, InterfaceOrientationPortrait, O::DevicePortrait}};
    for (const auto& c : cases) {
        Screen::main().configure(c.screen, scale);
        EXPECT_EQ(app.statusBarOrientation(), c.statusBar) << c.screen.width;
        EXPECT_EQ(shared.deviceOrientation(), c.device) << c.screen.width;
    }
    int posted = 0;
    auto token = fnd::NotificationCenter::defaultCenter().addObserver(
        fnd::kApplicationDidChangeStatusBarOrientationNotification, static_cast<const void*>(nullptr),
        [&](const fnd::Notification&) { ++posted; });
    // Setting interface LandscapeLeft reads back as device LandscapeRight, the mirror of the
    // screen-driven case above.
    app.setStatusBarOrientation(InterfaceOrientationLandscapeLeft);
    EXPECT_EQ(shared.interfaceOrientation(), InterfaceOrientationLandscapeLeft);
    EXPECT_EQ(shared.deviceOrientation(), O::DeviceLandscapeRight);
    EXPECT_EQ(posted, 1);
    app.setStatusBarOrientation(InterfaceOrientationLandscapeLeft);
    EXPECT_EQ(posted, 1);  // no change, no notice
    fnd::NotificationCenter::defaultCenter().removeObserver(token);
    Screen::main().configure(before.size, scale);
    // The screen size and orientation are restored because both are shared with every later test.
    app.setStatusBarOrientation(InterfaceOrientationPortrait);
}

}  // namespace
}  // namespace ui
