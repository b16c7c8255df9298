/*
 * Holds the one process-wide application object. It drives the Inactive/Active/Background
 * lifecycle, telling the delegate and posting a notification at each step. launch() and run()
 * start the display, signal handling and memory-pressure watching, and shutdown() resets them for
 * a later launch. Delegate calls for optional selectors go through the runtime, with a cached set
 * of the selectors the delegate answers. Key, remote-control and wheel input are routed to
 * responders and windows. Frames are paced by a run-loop observer: setNeedsRender() wakes the
 * loop, and beforeWaiting() draws at most once per screen frame interval while a render is needed
 * or an animation is on screen.
 */
#include "platform/ui/Application.h"

#include <cairo.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/Timer.h"
#include "platform/foundation/DeviceOrientation.h"
#include "platform/foundation/FirstFrameGate.h"
#include "platform/foundation/LaunchTrace.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/runtime/Runtime.h"
#include "platform/ui/ApplicationDelegateSelectors.h"
#include "platform/ui/ApplicationMain.h"
#include "platform/ui/Accessibility.h"
#include "platform/ui/Animation.h"
#include "platform/ui/DisplayHost.h"
#include "platform/ui/MemoryPressureMonitor.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Renderer.h"
#include "platform/ui/Screen.h"
#include "platform/ui/TouchDispatcher.h"
#include "platform/ui/Window.h"

// Passed to posix_spawnp so the spawned opener inherits this process's environment.
extern char** environ;

namespace ui {

namespace {

// A self-pipe: the signal handler only writes one byte, and the run loop sees the read end and
// calls terminate() on the main thread.
int signalPipe[2] = {-1, -1};

void onTerminationSignal(int) {
    fnd::LaunchTrace::mark("quit-signal");
    char c = 1;
    if (signalPipe[1] >= 0) (void)!write(signalPipe[1], &c, 1);
}

// Returns None for any key that is not a media key, so sendKey goes on with its normal handling.
RemoteControlCommand commandFor(Key key) {
    switch (key) {
        case Key::MediaPlay: return RemoteControlCommand::Play;
        case Key::MediaPause: return RemoteControlCommand::Pause;
        case Key::MediaPlayPause: return RemoteControlCommand::TogglePlayPause;
        case Key::MediaStop: return RemoteControlCommand::Stop;
        case Key::MediaNext: return RemoteControlCommand::NextTrack;
        case Key::MediaPrevious: return RemoteControlCommand::PreviousTrack;
        default: return RemoteControlCommand::None;
    }
}

}  // namespace

Application& Application::shared() {
    // Never destroyed: windows and views may outlive static destruction order. Held by a
    // shared_ptr so that the application can hand out weak references to itself.
    static auto* holder = new std::shared_ptr<Application>(new Application());
    return **holder;
}

Application::Application() = default;

// Releases the cairo surface that renderNow() draws into.
Application::~Application() {
    if (screen_) cairo_surface_destroy(screen_);
}

// ---------------------------------------------------------------- life

void Application::post(const char* name) { fnd::NotificationCenter::defaultCenter().post(name, this); }

// Moves along one edge only (Inactive↔Active, Inactive↔Background) and ignores any other pair. On
// the way up the state changes before the callbacks; on the way down the callbacks run first. Open
// touches are cancelled before resigning active.
void Application::step(State to) {
    auto d = delegate_;
    if (state_ == State::Inactive && to == State::Active) {
        state_ = State::Active;
        if (d) d->didBecomeActive(*this);
        post(kApplicationDidBecomeActiveNotification);
    } else if (state_ == State::Active && to == State::Inactive) {
        TouchDispatcher::shared().cancelAll(dispatch::Clock::now());
        if (d) d->willResignActive(*this);
        post(kApplicationWillResignActiveNotification);
        state_ = State::Inactive;
    } else if (state_ == State::Inactive && to == State::Background) {
        state_ = State::Background;
        if (d) d->didEnterBackground(*this);
        post(kApplicationDidEnterBackgroundNotification);
    } else if (state_ == State::Background && to == State::Inactive) {
        if (d) d->willEnterForeground(*this);
        post(kApplicationWillEnterForegroundNotification);
        state_ = State::Inactive;
    }
}

// Moves toward the target one step at a time, at most four steps. Example: Background to Active
// takes two, through Inactive; Active to Background also takes two.
void Application::setState(State target) {
    for (int guard = 0; state_ != target && guard < 4; ++guard) {
        if (target == State::Active)
            step(state_ == State::Background ? State::Inactive : State::Active);
        else if (target == State::Inactive)
            step(State::Inactive);
        else
            step(state_ == State::Active ? State::Inactive : State::Background);
    }
}

// Runs only once. It resigns active if needed, tells the delegate, posts the notification and
// stops the main loop; run() then goes on to shutdown().
void Application::terminate() {
    if (terminating_) return;
    terminating_ = true;
    fnd::LaunchTrace::mark("quit-terminate");
    if (state_ == State::Active) step(State::Inactive);
    fnd::LaunchTrace::mark("quit-resigned");
    if (delegate_) delegate_->willTerminate(*this);
    post(kApplicationWillTerminateNotification);
    fnd::LaunchTrace::mark("quit-will-terminate-posted");
    dispatch::RunLoop::main().stop();
}

void Application::raise() {
    if (host_) host_->raise();
    setState(State::Active);
}

// Delegate first, then observers: the same order a real pressure event uses through
// watchMemoryPressure().
void Application::simulateMemoryWarning() {
    if (delegate_) delegate_->didReceiveMemoryWarning(*this);
    post(kApplicationDidReceiveMemoryWarningNotification);
}

// Any earlier monitor is stopped first, so only one watches at a time.
void Application::watchMemoryPressure(fnd::MemoryPressureGauge::Sources sources) {
    if (memoryPressure_) memoryPressure_->stop();
    memoryPressure_ = std::make_shared<MemoryPressureMonitor>(std::move(sources), [] {
        fnd::log(fnd::LogLevel::Notice, "Memory is under pressure: memory warning");
        Application::shared().simulateMemoryWarning();
    });
    memoryPressure_->start();
}

// Installs the observer only once, however often the app is launched; beforeWaiting() then runs on
// every loop pass.
void Application::connectToRunLoop() {
    if (connected_) return;
    connected_ = true;
    dispatch::RunLoop::main().addObserver(dispatch::RunLoop::BeforeWaiting,
                                          [this](dispatch::RunLoop::Activity) { beforeWaiting(); });
}

// Order: delegate, run-loop observer, display (opened once and kept across launches),
// didFinishLaunching, the notification, then Active and a first render. The delegate's result is
// returned, but the app becomes active either way.
bool Application::launch(std::shared_ptr<ApplicationDelegate> delegate, fnd::Dictionary launchOptions,
                         bool withDisplay) {
    setDelegate(std::move(delegate));
    terminating_ = false;
    connectToRunLoop();
    if (withDisplay && !host_) {
        host_ = DisplayHost::open("Larkspan");
        if (host_) {
            dispatch::RunLoop::main().addEventSource(host_);
            host_->setScreenSaverEnabled(!displayKeepsScreenOn_);
        }
        fnd::LaunchTrace::mark("display-opened");
    }
    bool ok = true;
    if (delegate_) ok = delegate_->didFinishLaunching(*this, launchOptions);
    fnd::LaunchTrace::mark("did-finish-launching-returned");
    // The launch options travel with the notification, so observers see the URL the app was
    // opened with.
    fnd::NotificationCenter::defaultCenter().post(kApplicationDidFinishLaunchingNotification, this, launchOptions);
    launched_ = true;
    setState(State::Active);
    setNeedsRender();
    return ok;
}

// Always returns 0 once the loop ends and the app has shut down.
int Application::run(std::shared_ptr<ApplicationDelegate> delegate, fnd::Dictionary launchOptions) {
    // SIGTERM and SIGINT end the app the orderly way (will-terminate runs).
    if (signalPipe[0] < 0 && pipe(signalPipe) == 0) {
        fnd::LaunchTrace::enabled();  // read now: the handler marks the signal's arrival
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = onTerminationSignal;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGTERM, &sa, nullptr);
        sigaction(SIGINT, &sa, nullptr);
        // Reads up to 16 bytes per wakeup. Several signals may arrive together, but terminate()
        // acts only once.
        dispatch::RunLoop::main().addFd(signalPipe[0], [] {
            char buf[16];
            (void)!read(signalPipe[0], buf, sizeof buf);
            Application::shared().terminate();
        });
    }
    // Work that would slow the first frame waits for it (opened in renderNow, or below).
    fnd::FirstFrameGate::close();
    launch(std::move(delegate), std::move(launchOptions), true);
    watchMemoryPressure(fnd::MemoryPressureGauge::system());
    // A delegate that terminated during launch skips the loop altogether.
    if (!terminating_) dispatch::RunLoop::main().run();
    // Opened again here in case no frame was ever drawn, so work held behind the gate is not left
    // waiting.
    fnd::FirstFrameGate::open();
    fnd::LaunchTrace::mark("quit-loop-ended");
    shutdown();
    fnd::LaunchTrace::mark("quit-shut-down");
    return 0;
}

// Returns the object to a state from which launch() can run again.
void Application::shutdown() {
    if (host_) {
        dispatch::RunLoop::main().removeEventSource(host_);
        host_.reset();
    }
    TouchDispatcher::shared().reset();
    if (memoryPressure_) memoryPressure_->stop();
    memoryPressure_.reset();
    setDelegate(nullptr);
    state_ = State::Inactive;
    launched_ = false;
    remoteControl_ = false;
    // Frame pacing starts afresh: the next launch may run on another clock (a test's
    // virtual one after the real one), where the last frame's time and a frame timer
    // still waiting on the old clock mean nothing.
    lastFrameTime_ = -1e9;
    frameTimerPending_ = false;
}

// ---------------------------------------------------------------- delegate

namespace sel = selectors;

// Runs at most once. The sharedApplication method can use shared_from_this because shared() keeps
// the object in a shared_ptr.
void Application::registerRuntimeClass() {
    if (rt::classExists(sel::kApplicationClass)) return;
    if (!rt::registerClass({sel::kApplicationClass, "", {}, sizeof(Application)})) return;
    rt::Class* cls = rt::classNamed(sel::kApplicationClass);
    rt::addClassMethod<sel::SharedApplication>(sel::kApplicationClass, sel::kSharedApplication,
                                               []() -> std::shared_ptr<fnd::Object> {
                                                   return Application::shared().shared_from_this();
                                               });
    rt::addMethod(cls, sel::kDelegate, rt::makeImp<sel::Delegate>([](fnd::Object& self) -> std::shared_ptr<fnd::Object> {
                      auto* app = dynamic_cast<Application*>(&self);
                      return app ? app->delegate() : nullptr;
                  }));
    rt::addMethod(cls, sel::kSetDelegate,
                  rt::makeImp<sel::SetDelegate>([](fnd::Object& self, const std::shared_ptr<fnd::Object>& d) {
                      auto* app = dynamic_cast<Application*>(&self);
                      if (!app) return;
                      // Only an application delegate can be one; anything else clears it.
                      app->setDelegate(std::dynamic_pointer_cast<ApplicationDelegate>(d));
                  }));
}

// The set of optional selectors the delegate answers is rebuilt on every call. Setting the same
// delegate again only refreshes that set and sends no change notifications.
void Application::setDelegate(std::shared_ptr<ApplicationDelegate> d) {
    registerRuntimeClass();
    std::set<std::string, std::less<>> answered;
    if (d)
        for (const char* s : {sel::kOpenURLOptions, sel::kOpenURLSourceApplication, sel::kContinueUserActivity,
                              sel::kHandleEventsForBackgroundURLSession})
            if (rt::respondsTo(*d, s)) answered.insert(s);
    if (d == delegate_) {
        answered_ = std::move(answered);
        return;
    }
    willChange(sel::kDelegateKey);
    auto old = std::move(delegate_);  // released after the change is announced
    delegate_ = std::move(d);
    answered_ = std::move(answered);
    didChange(sel::kDelegateKey);
}

bool Application::delegateAnswers(std::string_view selector) const { return answered_.count(selector) > 0; }

std::shared_ptr<fnd::Object> Application::objectForKey(const std::string& key) const {
    if (key == sel::kDelegateKey) return delegate_;
    return Responder::objectForKey(key);
}

// The form taking an options dictionary is preferred, then the form taking a source application,
// then the delegate's own openURL. The source is passed only when the options hold a string under
// the source key; otherwise it is empty.
bool Application::deliverOpenURL(const std::string& url, const fnd::Dictionary& options) {
    auto d = delegate_;
    if (!d) return false;
    if (delegateAnswers(sel::kOpenURLOptions))
        if (auto fn = rt::method<sel::OpenURLOptions>(*d, sel::kOpenURLOptions)) return fn(*d, *this, url, options);
    if (delegateAnswers(sel::kOpenURLSourceApplication))
        if (auto fn = rt::method<sel::OpenURLSourceApplication>(*d, sel::kOpenURLSourceApplication)) {
            const fnd::Value* source = options.find(kOpenURLSourceKey);
            std::string sourceApplication = source && source->isString() ? source->stringValue() : std::string();
            return fn(*d, *this, url, sourceApplication, fnd::Value());
        }
    return d->openURL(*this, url, options);
}

// A missing restoration callback is replaced by one that does nothing, so the delegate can always
// call it.
bool Application::continueUserActivity(
    const fnd::Dictionary& activity, std::function<void(const std::vector<std::shared_ptr<fnd::Object>>&)> restoration) {
    auto d = delegate_;
    if (!d || !delegateAnswers(sel::kContinueUserActivity)) return false;
    auto fn = rt::method<sel::ContinueUserActivity>(*d, sel::kContinueUserActivity);
    if (!fn) return false;
    if (!restoration) restoration = [](const std::vector<std::shared_ptr<fnd::Object>>&) {};
    return fn(*d, *this, activity, restoration);
}

// When the delegate cannot take the events, the completion runs at once so the caller is not left
// waiting, and false is returned.
bool Application::handleEventsForBackgroundURLSession(const std::string& identifier, std::function<void()> completion) {
    auto d = delegate_;
    std::function<sel::HandleEventsForBackgroundURLSession> fn;
    if (d && delegateAnswers(sel::kHandleEventsForBackgroundURLSession))
        fn = rt::method<sel::HandleEventsForBackgroundURLSession>(*d, sel::kHandleEventsForBackgroundURLSession);
    if (!fn) {
        if (completion) completion();
        return false;
    }
    fn(*d, *this, identifier, completion ? completion : [] {});
    return true;
}

// ---------------------------------------------------------------- windows

std::vector<Window*> Application::windows() const {
    // Sorted by level, then order index. The sort is stable, so equal keys keep their creation
    // order; sendWheel walks the list from the end.
    std::vector<Window*> out = windows_;
    std::stable_sort(out.begin(), out.end(), [](Window* a, Window* b) {
        if (a->level() != b->level()) return a->level() < b->level();
        return a->orderIndex() < b->orderIndex();
    });
    return out;
}

void Application::windowCreated(Window* w) { windows_.push_back(w); }

// The key window is cleared if it was this window, and a render is requested so the window's area
// is redrawn.
void Application::windowDestroyed(Window* w) {
    windows_.erase(std::remove(windows_.begin(), windows_.end(), w), windows_.end());
    if (keyWindow_ == w) keyWindow_ = nullptr;
    setNeedsRender();
}

// keyWindow_ is updated before the old window resigns and before either notification is posted.
void Application::setKeyWindow(Window* window) {
    if (window == keyWindow_) return;
    Window* old = keyWindow_;
    keyWindow_ = window;
    if (old) old->resignKeyWindow();
    auto& center = fnd::NotificationCenter::defaultCenter();
    if (old) center.post(kWindowDidResignKeyNotification, old);
    if (window) center.post(kWindowDidBecomeKeyNotification, window);
}

// ---------------------------------------------------------------- events

Responder* Application::firstResponder() const {
    // Kept weakly, so a destroyed responder reads as none.
    auto obj = firstResponder_.lock();
    return obj ? static_cast<Responder*>(obj.get()) : nullptr;
}

void Application::setFirstResponder(Responder* responder) {
    firstResponder_ = responder ? responder->weak_from_this() : std::weak_ptr<fnd::Object>();
}

// The delegate follows the application in the responder chain.
Responder* Application::nextResponder() const { return delegate_.get(); }

void Application::postInput() { post(kApplicationWillReceiveInputNotification); }

// Media keys become remote-control commands. Tab moves accessibility focus (Shift moves it
// backwards). Up and Down adjust the focused element, and Return and Space activate it. Any other
// key goes to the first responder, else the key window, else the application. An unhandled Escape
// cancels the top view controller's presentation.
void Application::sendKey(const KeyEvent& key) {
    postInput();
    if (RemoteControlCommand c = commandFor(key.key); c != RemoteControlCommand::None) {
        sendRemoteControl(c);
        return;
    }
    switch (key.key) {
        case Key::Tab: Accessibility::moveFocus(!key.shift); return;
        case Key::Up:
        case Key::Down:
            if (View* v = Accessibility::focusedElement()) {
                if (key.key == Key::Up)
                    v->accessibilityIncrement();
                else
                    v->accessibilityDecrement();
                return;
            }
            break;
        case Key::Return:
        case Key::Space:
            if (View* v = Accessibility::focusedElement()) {
                v->accessibilityActivate();
                return;
            }
            break;
        default: break;
    }
    Responder* r = firstResponder();
    if (!r) r = keyWindow_;
    if (!r) r = this;
    if (r->keyPressed(key) || key.key != Key::Escape) return;
    if (ViewController* top = ViewController::topViewController(keyWindow_)) top->cancelPresentation();
}

// The input notification is posted even when remote control is off and the command is dropped.
void Application::sendRemoteControl(RemoteControlCommand command) {
    postInput();
    if (!remoteControl_) return;
    Event e(Event::Type::RemoteControl, dispatch::Clock::now());
    e.setRemoteControlCommand(command);
    Responder* r = firstResponder();
    if (!r) r = keyWindow_;
    if (!r) r = this;
    r->remoteControlReceived(e);
}

// The topmost visible window with a hit view takes the wheel. Its views are offered the scroll
// from the hit view up through its superviews. Even if none takes it, lower windows never see it.
void Application::sendWheel(Point screenPoint, double dx, double dy) {
    postInput();
    auto all = windows();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        Window* w = *it;
        if (w->isHidden()) continue;
        View* hit = w->hitTest(w->convertPointFromScreen(screenPoint), nullptr);
        if (!hit) continue;
        for (View* v = hit; v; v = v->superview())
            if (v->scrollWheel(dx, dy)) return;
        return;
    }
}

// ---------------------------------------------------------------- services

int64_t Application::statusBarOrientation() const {
    return fnd::DeviceOrientation::shared().interfaceOrientation();
}

// The interface's landscape right goes with the device's landscape left, and the reverse. An
// unknown orientation keeps the current device orientation.
void Application::setStatusBarOrientation(int64_t orientation) {
    using O = fnd::DeviceOrientation;
    auto& shared = O::shared();
    // The device turned the other way round shows the interface so.
    int64_t device = shared.deviceOrientation();
    switch (orientation) {
        case InterfaceOrientationPortrait:
            device = O::DevicePortrait;
            break;
        case InterfaceOrientationPortraitUpsideDown:
            device = O::DevicePortraitUpsideDown;
            break;
        case InterfaceOrientationLandscapeRight:
            device = O::DeviceLandscapeLeft;
            break;
        case InterfaceOrientationLandscapeLeft:
            device = O::DeviceLandscapeRight;
            break;
        default:
            break;
    }
    shared.setOrientations(device, orientation);
}

// An installed screen keeper takes the setting; otherwise it goes to the display host.
void Application::setIdleTimerDisabled(bool on) {
    idleTimerDisabled_ = on;
    if (screenKeeper_)
        screenKeeper_(on);
    else
        setDisplayKeepsScreenOn(on);
}

void Application::setDisplayKeepsScreenOn(bool on) {
    displayKeepsScreenOn_ = on;
    if (host_) host_->setScreenSaverEnabled(!on);
}

// ok reports only whether the opener ran or xdg-open was spawned, not whether the URL opened. A
// detached thread reaps the child process. The completion always arrives later on the main queue.
void Application::openURL(const std::string& url, std::function<void(bool)> completion) {
    bool ok = false;
    if (urlOpener_) {
        ok = urlOpener_(url);
    } else {
        pid_t pid = 0;
        const char* argv[] = {"xdg-open", url.c_str(), nullptr};
        ok = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char* const*>(argv), environ) == 0;
        if (ok) std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
    }
    if (!ok) fnd::logf(fnd::LogLevel::Info, "ui: could not open %s", url.c_str());
    if (completion) dispatch::Queue::main().async([completion, ok] { completion(ok); });
}

// ---------------------------------------------------------------- frames

void Application::setNeedsRender() {
    // Coalesces requests: only the first one after a frame wakes the loop.
    if (needsRender_) return;
    needsRender_ = true;
    if (connected_) dispatch::RunLoop::main().wakeUp();
}

// Example at 60 fps: the interval is about 0.0167 s. If the last frame was at 1.000 and now is
// 1.010, no frame is drawn, and a timer wakes the loop about 0.0067 s later. After a frame,
// another is scheduled one interval on only while animation or a render request remains.
void Application::beforeWaiting() {
    // Frames are the running app's: once it has shut down, a later loop pass (on whatever
    // clock runs it then) neither draws nor leaves a frame timer that the next launch would
    // take as still pending.
    if (!launched_) return;
    bool animating = Animation::anyOnScreen();
    if (!needsRender_ && !animating) return;
    double now = dispatch::Clock::now();
    double interval = 1.0 / Screen::main().maximumFramesPerSecond();
    double next = lastFrameTime_ + interval;
    if (now >= next - 1e-9) {
        renderNow();
        if (!Animation::anyOnScreen() && !needsRender_) return;
        next = now + interval;
    }
    // At most one frame timer waits at a time; its callback only clears the flag, and the wakeup
    // brings the loop back here.
    if (frameTimerPending_) return;
    // Wake for the next frame; the loop pass it causes comes back here.
    frameTimerPending_ = true;
    dispatch::Timer::schedule(std::max(next - now, 0.0), false,
                              [this](dispatch::Timer&) { frameTimerPending_ = false; });
}

void Application::renderNow() {
    Screen& screen = Screen::main();
    double scale = screen.scale();
    // Pixel size is rounded up, with 1e-9 taken off first so that an exact product such as 375 × 2
    // gives 750 and not 751. The surface is rebuilt only when that size changes.
    int pw = static_cast<int>(std::ceil(screen.bounds().width() * scale - 1e-9));
    int ph = static_cast<int>(std::ceil(screen.bounds().height() * scale - 1e-9));
    if (!screen_ || cairo_image_surface_get_width(screen_) != pw || cairo_image_surface_get_height(screen_) != ph) {
        if (screen_) cairo_surface_destroy(screen_);
        screen_ = cairo_image_surface_create(CAIRO_FORMAT_RGB24, pw, ph);
    }
    // Cleared before drawing, so a render requested while drawing schedules another frame.
    needsRender_ = false;
    const bool firstFrame = frames_ == 0;
    if (firstFrame) fnd::LaunchTrace::mark("first-layout-and-draw");
    Renderer::renderScreen(screen_, scale, windows());
    ++frames_;
    if (firstFrame) fnd::LaunchTrace::mark("first-frame-drawn");
    lastFrameTime_ = dispatch::Clock::now();
    if (host_) host_->present(screen_);
    // The gate opens after the first frame has been presented.
    if (firstFrame) fnd::FirstFrameGate::open();
    if (!screenshotWritten_) {
        // Written at most once per process, from the first frame drawn after the variable is found
        // set.
        const char* path = std::getenv("LARKSPAN_SCREENSHOT");
        if (path && *path) {
            screenshotWritten_ = true;
            // The frame just presented, encoded from the screen's own surface: no copy (the
            // next frame draws into it only after this returns).
            const Image shot(cairo_surface_reference(screen_), screen.scale(), Image::Format::RGBA);
            if (auto st = shot.writePNG(path); !st.ok())
                fnd::logf(fnd::LogLevel::Error, "ui: screenshot %s failed: %s", path,
                          st.error().localizedDescription().c_str());
            else
                fnd::logf(fnd::LogLevel::Notice, "ui: screenshot written to %s", path);
            fnd::LaunchTrace::mark("first-frame-written");
        }
    }
}

ImagePtr Application::screenshot() {
    // Draws first if the surface is stale or missing. The copy keeps the returned image unchanged
    // by later frames.
    if (needsRender_ || !screen_) renderNow();
    int w = cairo_image_surface_get_width(screen_), h = cairo_image_surface_get_height(screen_);
    cairo_surface_t* copy = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    cairo_t* cr = cairo_create(copy);
    cairo_set_source_surface(cr, screen_, 0, 0);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_destroy(cr);
    return std::make_shared<Image>(copy, Screen::main().scale(), Image::Format::RGBA);
}

}  // namespace ui
