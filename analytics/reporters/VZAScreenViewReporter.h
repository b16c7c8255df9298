#pragma once
// VZAScreenViewReporter — knows which screen of the app the user is looking at and logs
// the screen-view event "_vs" for every change of screen.
//
// Screens come from three places: the view controllers' appearances (hooks installed by
// VZAScreenViewHooks call viewControllerDidAppear / viewControllerDidDisappear), a screen the
// app sets by hand (setScreenName, main thread) and "screen_view" events the app logs
// (trackScreenWithParameters). Each "_vs" carries the new screen ("_si", "_sc", "_sn") and
// the screen of the previous "_vs" ("_pi", "_pc", "_pn").
//
// What a caller may rely on:
// - One shared reporter lives for the process (sharedInstance); create() makes one of
//   its own with an outlet (tests).
// - A view controller keeps its screen: returning to it reports its earlier "_si". Each
//   new screen takes the next instance ID (the counter starts at a random value and
//   advances atomically); IDs are never reused.
// - The screen fields are kept on the serial queue "VZAScreenViewReporter"; "_vs" is
//   logged from that queue and always carries "_si", so the facade never reads
//   screenParameters() back from inside it (doing so would wait on the queue it runs on,
//   which asserts).
// - isAppActive and appHasBeenInitialized are atomics, read from any thread. The reporter is
//   "inactive" after it saw the app resign until the next activation: then no "_vs" is
//   logged (the change is held and logged at activation), app-logged screen views are
//   refused (31026) and screenParameters() is empty. Before the first activation it counts
//   as active.
// - The session and ad-exposure reporters hear of screen changes (only while the app is
//   active) and of activation and resign, through the outlet.
// - Problems are logged through the analytics monitor with their codes; nothing is thrown.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "analytics/model/VZAValue.h"
#include "analytics/reporters/VZAScreen.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/NotificationCenter.h"

namespace ui {
class ViewController;
}

// An observer of view-controller appearances (a performance monitor outside analytics).
class VZAScreenViewReporterDelegate {
  public:
    virtual ~VZAScreenViewReporterDelegate() = default;
    virtual void viewControllerDidAppear(ui::ViewController& viewController, bool trackedByAnalytics) = 0;
    virtual void viewControllerDidDisappear(ui::ViewController& viewController) = 0;
};

class VZAScreenViewReporter : public std::enable_shared_from_this<VZAScreenViewReporter> {
  public:
    // Where events and screen changes go. Empty members take the analytics facade, the
    // running controller's session reporter and the shared ad-exposure reporter.
    struct Outlet {
        // "_vs" with origin "app" (and the app's time) or "auto" (timestamp empty: now).
        std::function<void(const std::string& origin, const std::string& name,
                           const VZAParameters& parameters, std::optional<double> timestamp)>
            logEvent;
        // Screens given by their "_si"/"_sc"/"_sn" parameters; `from` null without one.
        std::function<void(const VZAParameters* from, const VZAParameters& to)> screenDidChange;
        std::function<void()> appDidBecomeActive;
        std::function<void(const VZAParameters* screen)> appWillResignActive;
        // Whether a measurement controller exists and is enabled.
        std::function<bool()> measurementEnabled;
        // Engagement time cut for "_et" (0 when there is none or it is not reported).
        std::function<int64_t()> cutEngagementTimeMillis;
        // The instance-ID counter's starting value (random when empty).
        std::optional<int64_t> firstInstanceID;
    };

    // The shared reporter; callers hold it for as long as they use it, so one replaced
    // meanwhile lives until they are done.
    static std::shared_ptr<VZAScreenViewReporter> sharedInstance();
    static std::shared_ptr<VZAScreenViewReporter> create(Outlet outlet = {});
    // Makes `reporter` the shared one (null: a fresh default one) and answers the one it
    // replaced (tests), which no longer observes the app; it goes once nobody holds it.
    static std::shared_ptr<VZAScreenViewReporter> setSharedInstanceForTesting(
        std::shared_ptr<VZAScreenViewReporter> reporter);
    ~VZAScreenViewReporter();

    bool isAppActive() const { return appActive_.load(); }
    bool appHasBeenInitialized() const { return appInitialized_.load(); }
    // Active once (and for good) in tests that do not drive the app's notifications.
    void setAppActive(bool active);

    // Copies of the current screen's name and class; nothing when both are null.
    void getScreenName(std::optional<std::string>* name, std::optional<std::string>* screenClass) const;
    // A "screen_view" the app logged with its parameters, at `timestamp` (seconds since 1970).
    void trackScreenWithParameters(const VZAParameters& parameters, double timestamp);
    // Main thread: the screen the app sets on the top view controller of the key window.
    void setScreenName(std::optional<std::string> name, std::optional<std::string> screenClass);
    // "_si", "_sc", "_sn" of the current screen, for other events.
    VZAParameters screenParameters() const;

    // Main thread, from the appearance hooks.
    void viewControllerDidAppear(ui::ViewController& viewController);
    void viewControllerDidDisappear(ui::ViewController& viewController);
    void setCurrentViewController(ui::ViewController* viewController);

    // A second delegate while one is set is refused (31016); null clears.
    void setRuzoduvePerfDelegate(std::shared_ptr<VZAScreenViewReporterDelegate> delegate);
    std::shared_ptr<VZAScreenViewReporterDelegate> ruzoduvePerfDelegate() const;

    // On the reporter's queue.
    void postScreenDidChangeNotification(const std::shared_ptr<VZAScreen>& previous,
                                         const std::shared_ptr<VZAScreen>& screen);
    void logViewScreenEvent(const std::shared_ptr<VZAScreen>& previous,
                            const std::shared_ptr<VZAScreen>& screen, const VZAParameters* parameters);

    // Main thread, from the window and application notifications.
    void handleWindowDidResign();
    void handleApplicationDidBecomeActive();
    void handleApplicationWillResignActive();

    int64_t incrementScreenInstanceID();
    const dispatch::Queue& queue() const { return queue_; }

    // Tests: waits for the work queued on the reporter's queue.
    void waitForQueueForTesting() const;

  private:
    explicit VZAScreenViewReporter(Outlet outlet);
    void observeNotifications();
    // Main thread (or at the end of the reporter's life).
    void stopObserving();
    bool isInactive() const { return !appActive_.load() && appInitialized_.load(); }
    void applyTopTrackedViewController();

    Outlet outlet_;
    dispatch::Queue queue_;
    // On queue_.
    std::weak_ptr<ui::ViewController> currentViewController_;
    std::shared_ptr<VZAScreen> currentScreen_;
    std::shared_ptr<VZAScreen> previousScreen_;

    std::weak_ptr<VZAScreenViewReporterDelegate> delegate_;
    mutable std::mutex delegateMutex_;
    std::atomic<bool> allowScreenParameters_{true};
    std::atomic<bool> appActive_{false};
    std::atomic<bool> appInitialized_{false};
    std::atomic<int64_t> instanceID_;
    fnd::NotificationCenter::Token windowResigned_, becameActive_, willResign_;
};

// Whether the shared reporter saw the app active.
bool VZAScreenViewReporterIsAppActive();
