#pragma once
// ui::Application — the one application object: its life (active, inactive, background,
// terminating) with the matching notifications, the ordered list of windows and the key
// window, keys and remote-control commands, opening URLs, and the screen's frames.
//
// The main loop: run() launches the delegate, shows the display (a desktop window, or
// offscreen when there is no display or SDL_VIDEODRIVER is "offscreen"/"dummy"), and runs
// dispatch::RunLoop::main(). Input arrives through the display host's event source;
// before the loop waits, the application lays out and draws what changed and presents
// it, at most at the screen's refresh rate. Tests use launch() instead and drive the loop
// with the dispatch VirtualClock (see InputSimulator).
//
// Life cycle, as the desktop drives it: window focus gained → active; focus lost →
// inactive; minimised → background; restored → foreground, then active when focused;
// window closed → resign active, then terminate (will-terminate, the loop stops).
//
// Notifications (posted on fnd::NotificationCenter::defaultCenter(), object = &shared()):
// the k...Notification names below. Main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/MemoryPressureGauge.h"
#include "platform/foundation/Value.h"
#include "platform/ui/ApplicationDelegate.h"
#include "platform/ui/Event.h"
#include "platform/ui/Image.h"
#include "platform/ui/Responder.h"

typedef struct _cairo_surface cairo_surface_t;

namespace ui {

class Window;
class DisplayHost;
class MemoryPressureMonitor;

inline constexpr const char* kApplicationDidFinishLaunchingNotification = "ui.ApplicationDidFinishLaunching";
inline constexpr const char* kApplicationDidBecomeActiveNotification = "ui.ApplicationDidBecomeActive";
inline constexpr const char* kApplicationWillResignActiveNotification = "ui.ApplicationWillResignActive";
inline constexpr const char* kApplicationDidEnterBackgroundNotification = "ui.ApplicationDidEnterBackground";
inline constexpr const char* kApplicationWillEnterForegroundNotification = "ui.ApplicationWillEnterForeground";
inline constexpr const char* kApplicationWillTerminateNotification = "ui.ApplicationWillTerminate";
inline constexpr const char* kApplicationDidReceiveMemoryWarningNotification =
    "ui.ApplicationDidReceiveMemoryWarning";
// Posted before the user's input is delivered: a touch beginning, a key, the wheel, a
// remote-control command. Work that slows down while nothing happens wakes on it.
inline constexpr const char* kApplicationWillReceiveInputNotification = "ui.ApplicationWillReceiveInput";

// Interface orientations, with the platform's numbers.
enum InterfaceOrientation : int64_t {
    InterfaceOrientationUnknown = 0,
    InterfaceOrientationPortrait = 1,
    InterfaceOrientationPortraitUpsideDown = 2,
    InterfaceOrientationLandscapeRight = 3,
    InterfaceOrientationLandscapeLeft = 4,
};

class Application : public Responder {
public:
    enum class State { Active, Inactive, Background };

    static Application& shared();

    // --- life
    State state() const { return state_; }
    // Moves to `state`, passing through the states between (background → active goes
    // through will-enter-foreground), calling the delegate and posting notifications.
    void setState(State state);
    // Resigns active if needed, tells the delegate and observers the app will terminate,
    // and stops the main loop. Once only.
    void terminate();
    bool isTerminating() const { return terminating_; }
    // Brings the app's window to the front (restoring it when minimised) and makes the app
    // active: what the desktop asks for when the user picks the app in its media controls,
    // or a second launch hands it a file.
    void raise();
    // The memory warning: the delegate's didReceiveMemoryWarning, then
    // kApplicationDidReceiveMemoryWarningNotification. On the desktop the kernel's memory
    // pressure raises it (watchMemoryPressure); tests call it directly.
    void simulateMemoryWarning();
    // Raises the memory warning whenever `sources` show memory under pressure (see
    // MemoryPressureMonitor), in place of the sources watched before. run() watches the
    // system's; shutdown() stops watching.
    void watchMemoryPressure(fnd::MemoryPressureGauge::Sources sources);

    std::shared_ptr<ApplicationDelegate> delegate() const { return delegate_; }
    // Observable under "delegate" (old and new values). Reads which of the optional
    // callbacks (ApplicationDelegateSelectors.h) the delegate's runtime class answers now;
    // a delegate whose class changes later is re-read by setting it again.
    void setDelegate(std::shared_ptr<ApplicationDelegate> d);
    bool delegateAnswers(std::string_view selector) const;

    // --- callbacks the outside world raises on the delegate
    // A URL handed to the app: to the delegate's "application:openURL:options:" when it
    // answers it, else "application:openURL:sourceApplication:annotation:" (the source
    // from options[kOpenURLSourceKey]), else its openURL(). True when handled.
    bool deliverOpenURL(const std::string& url, const fnd::Dictionary& options);
    // A user activity to continue; false when the delegate does not take it.
    bool continueUserActivity(const fnd::Dictionary& activity,
                              std::function<void(const std::vector<std::shared_ptr<fnd::Object>>&)> restoration = {});
    // Events of a background URL session: the delegate gets the completion handler to
    // call once the session has delivered them. Without a delegate answering it the
    // completion runs at once. False when nobody took them.
    bool handleEventsForBackgroundURLSession(const std::string& identifier, std::function<void()> completion);

    std::shared_ptr<fnd::Object> objectForKey(const std::string& key) const override;
    // The application's class in the runtime ("Application": its shared instance and its
    // delegate by selector). Idempotent.
    static void registerRuntimeClass();

    // Launches and runs until terminate(); returns the process exit status.
    int run(std::shared_ptr<ApplicationDelegate> delegate, fnd::Dictionary launchOptions = {});
    // Launch without running the loop: sets the delegate, connects to the main loop, opens
    // the display (headless unless `withDisplay`), calls didFinishLaunching and becomes
    // active. Returns what didFinishLaunching returned.
    bool launch(std::shared_ptr<ApplicationDelegate> delegate, fnd::Dictionary launchOptions = {},
                bool withDisplay = false);
    // Closes the display and forgets the delegate, windows' key status and state (tests).
    void shutdown();

    // --- windows
    // Every window alive, back to front (by level, then by when it was shown).
    std::vector<Window*> windows() const;
    Window* keyWindow() const { return keyWindow_; }
    void setKeyWindow(Window* window);

    // --- events
    // A key from the keyboard: media keys become remote-control commands; Tab moves the
    // accessibility focus, Up/Down increment/decrement the focused element, Return or
    // Space activates it; the rest go to the first responder. An Escape that nobody along
    // the chain took cancels the key window's front-most presented controller
    // (ViewController::cancelPresentation).
    void sendKey(const KeyEvent& key);
    // Delivers a remote-control command along the responder chain (first responder, key
    // window, application, delegate) while remote-control events are being received.
    void sendRemoteControl(RemoteControlCommand command);
    void beginReceivingRemoteControlEvents() { remoteControl_ = true; }
    void endReceivingRemoteControlEvents() { remoteControl_ = false; }
    bool isReceivingRemoteControlEvents() const { return remoteControl_; }
    Responder* firstResponder() const;
    void setFirstResponder(Responder* responder);
    // Posts kApplicationWillReceiveInputNotification (the input paths call it).
    void postInput();
    // Scroll wheel over the screen: delivered to the scroll view under the point.
    void sendWheel(Point screenPoint, double dx, double dy);

    // --- system services
    bool isIdleTimerDisabled() const { return idleTimerDisabled_; }
    // A disabled idle timer keeps the screen on: through the screen keeper when one is set
    // (the desktop's screen-saver service), else through the display's own switch.
    void setIdleTimerDisabled(bool on);
    // Who keeps the screen on (true) or lets it go (false); empty: the display's switch.
    void setScreenKeeper(std::function<void(bool keepOn)> keeper) { screenKeeper_ = std::move(keeper); }
    // The display's own screen-saver switch (SDL's), what a keeper falls back to. The
    // display lets the screen saver run unless this (or the idle timer without a keeper)
    // says otherwise; the last word applies to a display opened later too.
    void setDisplayKeepsScreenOn(bool on);
    bool displayKeepsScreenOn() const { return displayKeepsScreenOn_; }
    // Opens a URL outside the app (xdg-open) unless an opener is set (tests); the completion
    // gets whether it could be handed over.
    void openURL(const std::string& url, std::function<void(bool)> completion = {});
    void setURLOpener(std::function<bool(const std::string&)> opener) { urlOpener_ = std::move(opener); }

    // --- orientation
    // How the interface is turned: the interface orientation of
    // fnd::DeviceOrientation::shared() (on a desktop, the screen's aspect), so both always
    // agree. Setting it turns that one, the device with it (tests, and a platform that
    // knows better); a change posts the status-bar orientation notification.
    int64_t statusBarOrientation() const;
    void setStatusBarOrientation(int64_t orientation);

    // --- frames
    void setNeedsRender();
    bool needsRender() const { return needsRender_; }
    // Lays out, draws and composites every visible window now (and presents it).
    void renderNow();
    // The screen as last composited (compositing first when something changed).
    ImagePtr screenshot();
    uint64_t frameCount() const { return frames_; }
    DisplayHost* displayHost() const { return host_.get(); }

    Responder* nextResponder() const override;

    // --- bookkeeping for windows
    void windowCreated(Window* w);
    void windowDestroyed(Window* w);
    uint64_t nextWindowOrder() { return ++windowOrder_; }

    ~Application() override;

private:
    Application();
    void connectToRunLoop();
    void beforeWaiting();
    void step(State to);
    void post(const char* name);

    State state_ = State::Inactive;
    bool launched_ = false;
    bool terminating_ = false;
    std::shared_ptr<ApplicationDelegate> delegate_;
    std::set<std::string, std::less<>> answered_;  // optional callbacks the delegate answered
    std::vector<Window*> windows_;
    Window* keyWindow_ = nullptr;
    uint64_t windowOrder_ = 0;
    std::weak_ptr<fnd::Object> firstResponder_;
    bool remoteControl_ = false;
    bool idleTimerDisabled_ = false;
    bool displayKeepsScreenOn_ = false;
    std::function<void(bool)> screenKeeper_;
    std::function<bool(const std::string&)> urlOpener_;

    bool needsRender_ = true;
    bool connected_ = false;
    bool frameTimerPending_ = false;
    double lastFrameTime_ = -1e9;
    uint64_t frames_ = 0;
    cairo_surface_t* screen_ = nullptr;
    std::shared_ptr<DisplayHost> host_;
    bool screenshotWritten_ = false;
    std::shared_ptr<MemoryPressureMonitor> memoryPressure_;
};

}  // namespace ui
