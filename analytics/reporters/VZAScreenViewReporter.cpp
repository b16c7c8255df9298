/*
 * Tracks which screen the user is looking at and logs a "_vs" event on each change of screen.
 * Screens arrive from three places: the appearance hooks on the main thread (through a
 * per-key-window stack of trackable controllers), setScreenName, and trackScreenWithParameters.
 * Each path ends by swapping currentScreen_ on the serial queue_, then telling the outlet's
 * screenDidChange and logging through logViewScreenEvent. Empty outlet members are filled with
 * defaults that route to the analytics facade, the session reporter and the ad-exposure reporter.
 * Application notifications flip the atomic appActive_ and appInitialized_ flags, and a change
 * held while the app is inactive is logged at the next activation.
 */
#include "analytics/reporters/VZAScreenViewReporter.h"

#include <mutex>
#include <optional>
#include <vector>

#include "analytics/config/VZAMeasurementSettings.h"
#include "analytics/engine/VZAAppNotifications.h"
#include "analytics/engine/VZAControllerCalls.h"
#include "analytics/engine/VZAFacadeCalls.h"
#include "analytics/engine/VZAMonitor.h"
#include "analytics/model/VZADataTypeValidator.h"
#include "analytics/model/VZAEventParameterRules.h"
#include "analytics/model/VZANumericUtil.h"
#include "analytics/reporters/VZAAdExposureReporter.h"
#include "analytics/reporters/VZAScreenClassName.h"
#include "analytics/reporters/VZASessionReporter.h"
#include "analytics/reporters/VZATopTrackedViewController.h"
#include "platform/dispatch/Queue.h"
#include "platform/ui/Application.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"

namespace {

// Longest default screen class name kept; setCurrentViewController cuts longer names to this many
// characters, so a 150-character class is reported as its first 100.
constexpr size_t kVZAScreenViewMaxClassNameLength = 100;

// Holder of the process-wide reporter; the mutex guards both lazy creation and replacement of
// `reporter`.
struct VZAScreenViewShared {
    std::mutex mutex;
    std::shared_ptr<VZAScreenViewReporter> reporter;
};

// Allocated with new and never deleted, so the holder is never destroyed, even while static
// destructors run.
VZAScreenViewShared& VZAScreenViewSharedState() {
    static auto* shared = new VZAScreenViewShared();
    return *shared;
}

// The running controller's session reporter, or null when no controller exists; every caller skips
// the session step on null.
std::shared_ptr<VZASessionReporter> VZAScreenViewSessionReporter() {
    auto& controller = VZAControllerCalls::shared();
    if (!controller.hasController()) return nullptr;
    return controller.sessionReporter();
}

// Fills each empty outlet member with the default route and leaves members a caller supplied (as
// the tests do) untouched; firstInstanceID is not defaulted here.
VZAScreenViewReporter::Outlet VZAScreenViewDefaults(VZAScreenViewReporter::Outlet outlet) {
    if (!outlet.logEvent)
        outlet.logEvent = [](const std::string& origin, const std::string& name,
                             const VZAParameters& parameters, std::optional<double> timestamp) {
            // A timestamp marks an app-logged view, which is logged as an internal event at that
            // time; without one, the event goes out as non-public.
            if (timestamp)
                VZAFacadeCalls::shared().logInternalEventAt(origin, name, *timestamp, parameters);
            else
                VZAFacadeCalls::shared().logNonPublicEvent(origin, name, parameters);
        };
    if (!outlet.screenDidChange)
        outlet.screenDidChange = [](const VZAParameters* from, const VZAParameters& to) {
            // The session reporter's timers and engagement belong to the main thread, and an
            // app-logged screen view reaches here on the reporter's queue: the other reporters
            // hear of the change on the main thread, in the order of the changes.
            auto tell = [](const VZAParameters* previous, const VZAParameters& next) {
                // The session reporter is told only when there is a previous screen, while the
                // ad-exposure reporter is told of every change, the first one included.
                if (previous)
                    if (auto session = VZAScreenViewSessionReporter())
                        session->handleScreenDidChangeFromScreen(previous, &next);
                VZAAdExposureReporter::sharedInstance()->handleScreenDidChangeFromScreen(previous, &next);
            };
            // Already on main: the change is delivered inline, so the order of delivery matches
            // the order of the changes.
            if (dispatch::Queue::main().isCurrent()) {
                tell(from, to);
                return;
            }
            // `from` points into the caller's frame, so it is copied into an optional before the
            // hop to the main queue; `to` is captured by value.
            std::optional<VZAParameters> previous;
            if (from) previous = *from;
            dispatch::Queue::main().async(
                [tell, previous = std::move(previous), to] { tell(previous ? &*previous : nullptr, to); });
        };
    // Activation is forwarded to the session reporter (when there is one) and to the ad-exposure
    // reporter.
    if (!outlet.appDidBecomeActive)
        outlet.appDidBecomeActive = [] {
            if (auto session = VZAScreenViewSessionReporter()) session->handleAppDidBecomeActive();
            VZAAdExposureReporter::sharedInstance()->handleAppDidBecomeActive();
        };
    // On resign, both reporters get the current screen's parameters, or null when
    // handleApplicationWillResignActive passes none.
    if (!outlet.appWillResignActive)
        outlet.appWillResignActive = [](const VZAParameters* screen) {
            if (auto session = VZAScreenViewSessionReporter())
                session->handleAppWillResignActiveWithScreen(screen);
            VZAAdExposureReporter::sharedInstance()->handleAppWillResignActiveWithScreen(screen);
        };
    if (!outlet.measurementEnabled)
        outlet.measurementEnabled = [] {
            auto& controller = VZAControllerCalls::shared();
            return controller.hasController() && controller.controllerIsEnabled();
        };
    // Answers 0, which makes logViewScreenEvent drop "_et", unless a controller exists, the
    // running settings enable efficient engagement reporting and a session reporter is present;
    // otherwise the session reporter cuts its engagement time.
    if (!outlet.cutEngagementTimeMillis)
        outlet.cutEngagementTimeMillis = []() -> int64_t {
            if (!VZAControllerCalls::shared().hasController()) return 0;
            if (!VZAMeasurementSettings::running()->efficientEngagementReportingEnabled()) return 0;
            auto session = VZAScreenViewSessionReporter();
            return session ? session->cutFreerideEngagementTimeMillis() : 0;
        };
    return outlet;
}

// A parameter as the text it holds: empty when absent or null, the plain value otherwise
// (which the screen-value check refuses unless it is a string of 1 to 100 characters).
std::optional<fnd::Value> VZAScreenViewParameter(const VZAParameters& parameters, std::string_view name) {
    const VZAObject* object = parameters.find(name);
    if (!object) return std::nullopt;
    const fnd::Value& plain = VZAObjectPlain(*object);
    // A value that is present but null counts the same as an absent one, so the caller neither
    // validates it nor sets the field.
    if (plain.isNull()) return std::nullopt;
    return plain;
}

// An absent value passes; a present one must pass the screen-value check. The failure code the
// check writes is not used.
bool VZAScreenViewValid(const std::optional<std::string>& text) {
    int failure = 0;
    return !text || VZADataTypeValidator::isValidScreenParameterValue(fnd::Value(*text), &failure);
}

// Absent text is shown as empty in monitor lines.
std::string VZAScreenViewText(const std::optional<std::string>& text) {
    return text.value_or("");
}

}  // namespace

// Creation happens under the mutex, so concurrent first calls all get the same instance.
std::shared_ptr<VZAScreenViewReporter> VZAScreenViewReporter::sharedInstance() {
    auto& shared = VZAScreenViewSharedState();
    std::lock_guard lock(shared.mutex);
    if (!shared.reporter) shared.reporter = create();
    return shared.reporter;
}

std::shared_ptr<VZAScreenViewReporter> VZAScreenViewReporter::setSharedInstanceForTesting(
    std::shared_ptr<VZAScreenViewReporter> reporter) {
    // A null argument is replaced by a fresh default reporter before the lock is taken, so the
    // shared slot never ends up empty.
    if (!reporter) reporter = create();
    auto& shared = VZAScreenViewSharedState();
    std::lock_guard lock(shared.mutex);
    auto previous = std::exchange(shared.reporter, std::move(reporter));
    if (previous) {
        // Its work is done and it hears of the app no more.
        previous->stopObserving();
        // Work already queued on the replaced reporter is drained before that reporter is handed
        // back to the caller.
        previous->waitForQueueForTesting();
    }
    return previous;
}

// Notifications are observed only once the shared_ptr owns the object, because
// observeNotifications needs weak_from_this(), which is empty during construction.
std::shared_ptr<VZAScreenViewReporter> VZAScreenViewReporter::create(Outlet outlet) {
    std::shared_ptr<VZAScreenViewReporter> reporter(
        new VZAScreenViewReporter(VZAScreenViewDefaults(std::move(outlet))));
    reporter->observeNotifications();
    return reporter;
}

VZAScreenViewReporter::VZAScreenViewReporter(Outlet outlet)
    : outlet_(std::move(outlet)), queue_(dispatch::Queue::serial("VZAScreenViewReporter")) {
    // The counter starts at firstInstanceID or at a random value, and incrementScreenInstanceID
    // returns one more than the stored value. With kFirstID 1000, the first screen gets 1001.
    instanceID_.store(outlet_.firstInstanceID ? *outlet_.firstInstanceID : VZANumericUtil::randomInt64());
}

// Removes the observers; the handlers hold only a weak pointer, so a notification already in
// flight finds the reporter gone and does nothing.
VZAScreenViewReporter::~VZAScreenViewReporter() {
    stopObserving();
}

void VZAScreenViewReporter::stopObserving() {
    auto& center = fnd::NotificationCenter::defaultCenter();
    // Each token is reset after removal, so a later call (setSharedInstanceForTesting, then the
    // destructor) finds empty tokens and removes nothing twice.
    for (auto* token : {&windowResigned_, &becameActive_, &willResign_}) {
        if (*token) center.removeObserver(*token);
        token->reset();
    }
}

void VZAScreenViewReporter::observeNotifications() {
    auto& center = fnd::NotificationCenter::defaultCenter();
    std::weak_ptr<VZAScreenViewReporter> weak = weak_from_this();
    // Turns a member function into a handler that holds only a weak pointer, so the notification
    // center never keeps the reporter alive; a null sender means any sender.
    auto handler = [weak](void (VZAScreenViewReporter::*method)()) {
        return [weak, method](const fnd::Notification&) {
            if (auto self = weak.lock()) ((*self).*method)();
        };
    };
    // When a window resigns key, the reporter re-reads the top of the key window's stack.
    windowResigned_ = center.addObserver(ui::kWindowDidResignKeyNotification, nullptr,
                                         handler(&VZAScreenViewReporter::handleWindowDidResign));
    becameActive_ = center.addObserver(kVZAApplicationDidBecomeActiveNotification, nullptr,
                                       handler(&VZAScreenViewReporter::handleApplicationDidBecomeActive));
    willResign_ = center.addObserver(kVZAApplicationWillResignActiveNotification, nullptr,
                                     handler(&VZAScreenViewReporter::handleApplicationWillResignActive));
}

// Also marks the app as initialized, so setAppActive(false) makes isInactive() true.
void VZAScreenViewReporter::setAppActive(bool active) {
    appInitialized_.store(true);
    appActive_.store(active);
}

// Returns the new value: a stored 1000 becomes 1001, and 1001 is returned.
int64_t VZAScreenViewReporter::incrementScreenInstanceID() {
    // Wraps like the counter's two's-complement arithmetic; fetch_add does so without UB.
    return static_cast<int64_t>(static_cast<uint64_t>(instanceID_.fetch_add(1)) + 1);
}

void VZAScreenViewReporter::waitForQueueForTesting() const {
    // On the serial queue, an empty sync task returns only after every task queued before it has
    // run.
    queue_.sync([] {});
}

// --- reading the current screen

void VZAScreenViewReporter::getScreenName(std::optional<std::string>* name,
                                          std::optional<std::string>* screenClass) const {
    // When both are null, nothing is read and the queue is not entered.
    if (!name && !screenClass) return;
    // Read on the queue, where currentScreen_ is written; with no current screen, both results are
    // empty optionals.
    queue_.sync([&] {
        if (name) *name = currentScreen_ ? currentScreen_->name() : std::nullopt;
        if (screenClass) *screenClass = currentScreen_ ? currentScreen_->className() : std::nullopt;
    });
}

VZAParameters VZAScreenViewReporter::screenParameters() const {
    // An inactive app answers empty before the queue is touched.
    if (isInactive()) return {};
    VZAParameters parameters;
    queue_.sync([&] {
        // Nothing is set until a screen exists; after that "_si" is always set, while "_sc" and
        // "_sn" are left out when absent or empty.
        if (!allowScreenParameters_.load() || !currentScreen_) return;
        parameters.set("_si", VZAValue(currentScreen_->instanceID()));
        if (auto cls = currentScreen_->className(); cls && !cls->empty())
            parameters.set("_sc", VZAValue(*cls));
        if (auto name = currentScreen_->name(); name && !name->empty())
            parameters.set("_sn", VZAValue(*name));
    });
    return parameters;
}

// --- screens from the view controllers

void VZAScreenViewReporter::viewControllerDidAppear(ui::ViewController& viewController) {
    // Main thread. Keeps the key window's stack up to date: a reappearing controller is moved to
    // the top, a trackable one is pushed, and the top trackable entry becomes the current screen.
    auto stack = VZAKeyWindowStack();
    bool tracked = false;
    if (stack) {
        ui::Window* key = ui::Application::shared().keyWindow();
        auto root = ui::ViewController::rootViewController(*key);
        // The key window's root reappearing while the stack's bottom holds another controller
        // means the root was replaced, so a fresh stack replaces the old one for that window.
        if (root.get() == &viewController && !stack->entries.empty() &&
            stack->entries.front().lock().get() != &viewController) {
            // A new root starts a new stack for the key window.
            stack = std::make_shared<VZAScreenStack>();
            VZASetWindowStack(*key, stack);
        }
        // Removing the controller first makes the push below move an existing entry to the top
        // instead of duplicating it.
        if (size_t index = VZAIndexOfViewController(viewController, *stack); index != kVZAStackNotFound)
            stack->entries.erase(stack->entries.begin() + static_cast<ptrdiff_t>(index));
        // Untracked controllers are removed but never pushed, so they cannot become the screen;
        // the delegate still hears of them with tracked false.
        tracked = VZAIsTrackableViewController(viewController);
        if (tracked)
            stack->entries.push_back(
                std::dynamic_pointer_cast<ui::ViewController>(viewController.weak_from_this().lock()));
        VZACompactStack(*stack);
        auto top = VZATopTrackedViewController(*stack);
        if (top && VZAIsTrackableViewController(*top)) setCurrentViewController(top.get());
    }
    // The delegate hears of every appearance, including those with no stack, for which tracked
    // stays false.
    if (auto delegate = ruzoduvePerfDelegate()) delegate->viewControllerDidAppear(viewController, tracked);
}

void VZAScreenViewReporter::viewControllerDidDisappear(ui::ViewController& viewController) {
    // Removes the disappearing controller and re-selects the top trackable entry; when that entry
    // is already current, setCurrentViewController changes nothing.
    if (auto stack = VZAKeyWindowStack()) {
        const size_t index = VZAIndexOfViewController(viewController, *stack);
        // The bottom entry stays: the window's first screen is what shows when all else is gone.
        if (index != 0 && index != kVZAStackNotFound)
            stack->entries.erase(stack->entries.begin() + static_cast<ptrdiff_t>(index));
        VZACompactStack(*stack);
        auto top = VZATopTrackedViewController(*stack);
        if (top && VZAIsTrackableViewController(*top)) setCurrentViewController(top.get());
    }
    if (auto delegate = ruzoduvePerfDelegate()) delegate->viewControllerDidDisappear(viewController);
}

void VZAScreenViewReporter::applyTopTrackedViewController() {
    // Runs when the key window changes; an empty or missing stack leaves the current screen as it
    // is.
    auto stack = VZAKeyWindowStack();
    if (!stack || stack->entries.empty()) return;
    auto top = VZATopTrackedViewController(*stack);
    if (top && VZAIsTrackableViewController(*top)) setCurrentViewController(top.get());
}

void VZAScreenViewReporter::setCurrentViewController(ui::ViewController* viewController) {
    auto& monitor = *VZAMonitor::shared();
    if (!viewController) {
        monitor.logWithLevel(3, 31005, "Received nil view controller");
        return;
    }
    // The shared reference is taken on the calling thread and stored as the weak current
    // controller on the queue.
    std::string className = VZAScreenClassNameOfViewController(*viewController);
    auto held = std::dynamic_pointer_cast<ui::ViewController>(viewController->weak_from_this().lock());
    const bool measuring = outlet_.measurementEnabled();
    queue_.sync([&] {
        // The same controller again changes nothing. With measurement off, this check is skipped
        // and the later same-screen test returns instead, without a log line.
        if (measuring && currentViewController_.lock().get() == viewController) {
            auto screen = VZAViewControllerScreen(*viewController);
            monitor.logWithLevel(7, 31006, "View controller already tracked. Class, ID", className,
                                 screen ? fnd::Value(screen->instanceID()) : fnd::Value());
            return;
        }
        // For example, a 150-character name is cut to its first 100 characters and logged as
        // 31007.
        if (className.size() > kVZAScreenViewMaxClassNameLength) {
            std::string trimmed = className.substr(0, kVZAScreenViewMaxClassNameLength);
            monitor.logWithLevel(
                7, 31007, "Trimmed name of default screen class. Original screen class, trimmed screen class",
                className, trimmed);
            className = std::move(trimmed);
        }
        int failure = 0;
        // A name that fails the check leaves the current screen and controller as they were.
        if (!VZADataTypeValidator::isValidScreenParameterValue(fnd::Value(className), &failure)) {
            monitor.logWithLevel(3, 31008, "Received invalid default screen class", className);
            return;
        }
        // A controller keeps the screen attached to it, so returning to it reuses its instance ID;
        // only a first appearance takes a new ID.
        auto screen = VZAViewControllerScreen(*viewController);
        if (!screen) {
            screen = std::make_shared<VZAScreen>(std::nullopt, className, incrementScreenInstanceID());
            VZASetViewControllerScreen(*viewController, screen);
        }
        currentViewController_ = held;
        // The current controller is updated even when its screen is already current; nothing else
        // follows.
        if (screen == currentScreen_) return;
        if (measuring)
            monitor.logWithLevel(7, 31010, "Tracking view controller. Class, ID", className,
                                 screen->instanceID());
        auto previous = currentScreen_ ? currentScreen_->copy() : nullptr;
        currentScreen_ = screen;
        postScreenDidChangeNotification(previous, screen);
        // Automatic screens are logged only when screen reporting is enabled, while the change
        // notification is posted regardless.
        if (VZAIsScreenReportingEnabled()) logViewScreenEvent(previous, screen, nullptr);
    });
}

// --- screens the app sets or logs

void VZAScreenViewReporter::setScreenName(std::optional<std::string> name,
                                          std::optional<std::string> screenClass) {
    auto& monitor = *VZAMonitor::shared();
    // When screen reporting is switched off, the app's screen name is refused outright.
    if (!VZAIsScreenReportingEnabled()) {
        monitor.logWithLevel(3, 31000,
                             "Ignoring call to setScreenName:screenClass:. Screen reporting is disabled.");
        return;
    }
    if (!VZAScreenViewValid(name)) {
        monitor.logWithLevel(3, 31001, "Received invalid screen name", VZAScreenViewText(name));
        return;
    }
    if (!VZAScreenViewValid(screenClass)) {
        monitor.logWithLevel(3, 31002, "Received invalid screen class", VZAScreenViewText(screenClass));
        return;
    }
    // The stack belongs to the main thread: read it here, then change the screen on the queue.
    auto stack = VZAKeyWindowStack();
    std::shared_ptr<ui::ViewController> controller;
    // The top entry of the key window's stack receives the screen; with no stack, or an empty one,
    // no controller has appeared yet (31003).
    if (stack && !stack->entries.empty()) controller = stack->entries.back().lock();
    if (!controller) {
        monitor.logWithLevel(
            3, 31003, "setScreenName:screenClass: must be called after a view controller has appeared");
        return;
    }
    // Without a class, the top controller's class name is used, so the duplicate check compares
    // against the class that would actually be set.
    const std::optional<std::string> classUsed =
        screenClass ? screenClass
                    : std::optional<std::string>(VZAScreenClassNameOfViewController(*controller));
    queue_.sync([&] {
        // A duplicate needs both the name and the resolved class to equal the current screen's;
        // setting "Mixer" twice on the player logs only once.
        if (currentScreen_ && currentScreen_->name() == name && currentScreen_->className() == classUsed) {
            monitor.logWithLevel(7, 31004, "Ignoring duplicate screen name and screen class",
                                 VZAScreenViewText(name), VZAScreenViewText(classUsed));
            return;
        }
        // The screen always gets a new instance ID and replaces the controller's own screen, so it
        // comes back when that controller reappears.
        auto screen = std::make_shared<VZAScreen>(name, classUsed, incrementScreenInstanceID());
        screen->setManuallySet(true);
        VZASetViewControllerScreen(*controller, screen);
        currentViewController_ = controller;
        monitor.logWithLevel(7, 31009, "Set screen name and screen class", VZAScreenViewText(name),
                             VZAScreenViewText(classUsed));
        auto previous = currentScreen_;
        currentScreen_ = screen;
        postScreenDidChangeNotification(previous, screen);
        // No reporting-enabled check here: that check already passed at entry.
        logViewScreenEvent(previous, screen, nullptr);
    });
}

void VZAScreenViewReporter::trackScreenWithParameters(const VZAParameters& parameters, double timestamp) {
    auto& monitor = *VZAMonitor::shared();
    // Refused only after the app has resigned; before the first activation, the event is still
    // logged.
    if (isInactive()) {
        monitor.logWithLevel(3, 31026, "Cannot log screen view event when the app is not active");
        return;
    }
    int failure = 0;
    std::optional<std::string> name, screenClass;
    // Each value given must pass the screen-value check, and a refused value drops the whole
    // event.
    if (auto value = VZAScreenViewParameter(parameters, "screen_name")) {
        if (!VZADataTypeValidator::isValidScreenParameterValue(*value, &failure)) {
            monitor.logWithLevel(3, 31027, "Received invalid name for screen", *value);
            return;
        }
        name = value->stringValue();
    }
    if (auto value = VZAScreenViewParameter(parameters, "screen_class")) {
        if (!VZADataTypeValidator::isValidScreenParameterValue(*value, &failure)) {
            monitor.logWithLevel(3, 31028, "Received invalid class for screen", *value);
            return;
        }
        screenClass = value->stringValue();
    }
    // With no class given, the main thread uses the key window root's class; any other thread uses
    // the current screen's class, and only when screen reporting is enabled.
    if (!screenClass) {
        if (dispatch::Queue::main().isCurrent()) {
            if (ui::Window* key = ui::Application::shared().keyWindow())
                if (auto root = ui::ViewController::rootViewController(*key))
                    screenClass = VZAScreenClassNameOfViewController(*root);
        } else if (VZAIsScreenReportingEnabled()) {
            queue_.sync([&] {
                if (currentScreen_) screenClass = currentScreen_->className();
            });
        }
    }
    auto screen = std::make_shared<VZAScreen>(name, screenClass, incrementScreenInstanceID());
    // Marking the screen as manually tracked makes logViewScreenEvent use origin "app" and this
    // timestamp.
    screen->setManuallyTracked(true);
    screen->setEventTimestamp(timestamp);
    monitor.logWithLevel(7, 31029, "Logging screen view with screen name and screen class",
                         VZAScreenViewText(name), VZAScreenViewText(screenClass));
    std::shared_ptr<VZAScreen> previous;
    // The swap is synchronous, so a screenParameters() call right after sees the new screen; the
    // notification and the event follow later on the queue.
    queue_.sync([&] {
        previous = currentScreen_;
        currentScreen_ = screen;
    });
    std::weak_ptr<VZAScreenViewReporter> weak = weak_from_this();
    // The task captures the parameters by value and the reporter weakly, so a replaced reporter is
    // not kept alive by pending work.
    queue_.async([weak, previous, screen, parameters] {
        auto self = weak.lock();
        if (!self) return;
        self->postScreenDidChangeNotification(previous, screen);
        // If normalization fails, no extra parameters are kept. screen_name and screen_class are
        // removed because they travel as "_sn" and "_sc", while keys such as "level" stay.
        VZAParameters extra =
            VZANormalizeEventParameters(parameters, "screen_view", true, false).value_or(VZAParameters());
        extra.remove("screen_name");
        extra.remove("screen_class");
        self->logViewScreenEvent(previous, screen, &extra);
    });
}

// --- on the queue

void VZAScreenViewReporter::postScreenDidChangeNotification(const std::shared_ptr<VZAScreen>& previous,
                                                            const std::shared_ptr<VZAScreen>& screen) {
    // Nothing is posted while appActive_ is false, including before the first activation. Unlike a
    // held "_vs", such a change is never replayed at activation.
    if (!appActive_.load() || !screen) return;
    const VZAParameters to = VZACurrentScreenParameters(*screen);
    if (previous) {
        const VZAParameters from = VZACurrentScreenParameters(*previous);
        outlet_.screenDidChange(&from, to);
    } else {
        outlet_.screenDidChange(nullptr, to);
    }
}

void VZAScreenViewReporter::logViewScreenEvent(const std::shared_ptr<VZAScreen>& previous,
                                               const std::shared_ptr<VZAScreen>& screen,
                                               const VZAParameters* parameters) {
    if (!screen) return;
    // Returns before previousScreen_ is updated, so at activation currentScreen_ differs from it
    // and the held change is logged then.
    if (isInactive()) {
        VZAMonitor::shared()->logWithLevel(7, 31013, "Screen view event not logged. App is not active.");
        return;
    }
    // The caller's extra parameters come first; the screen keys set afterwards overwrite any key
    // of the same name.
    VZAParameters event = parameters ? *parameters : VZAParameters();
    for (const auto& [key, value] : VZACurrentScreenParameters(*screen)) event.set(key, value);
    if (previous) {
        for (const auto& [key, value] : VZAPreviousScreenParameters(*previous)) event.set(key, value);
        // Engagement is cut only when there is a previous screen, and a cut below 1 is left out:
        // 250 is sent as "_et", 0 is not.
        if (const int64_t engagement = outlet_.cutEngagementTimeMillis(); engagement >= 1)
            event.set("_et", VZAValue(engagement));
    }
    // With reporting switched off, the other callers do not log, so the mark lands on app-logged
    // views.
    if (!VZAIsScreenReportingEnabled()) event.set("_mst", VZAValue(int64_t(1)));
    // Recorded as the last logged screen; the next event takes its "_p*" keys from here, and
    // activation compares against it.
    previousScreen_ = screen;
    if (screen->isManuallyTracked())
        outlet_.logEvent("app", "_vs", event, screen->eventTimestamp());
    else
        outlet_.logEvent("auto", "_vs", event, std::nullopt);
}

// --- delegate

void VZAScreenViewReporter::setRuzoduvePerfDelegate(std::shared_ptr<VZAScreenViewReporterDelegate> delegate) {
    std::lock_guard lock(delegateMutex_);
    // A non-null delegate is refused while the held one is still alive. Null always clears the
    // slot, and a delegate already destroyed can be replaced.
    if (delegate && delegate_.lock()) {
        VZAMonitor::shared()->logWithLevel(3, 31016, "Tried to override screen reporter delegate");
        return;
    }
    delegate_ = delegate;
}

std::shared_ptr<VZAScreenViewReporterDelegate> VZAScreenViewReporter::ruzoduvePerfDelegate() const {
    std::lock_guard lock(delegateMutex_);
    // The reference is weak, so this returns null once the delegate's owner has released it.
    return delegate_.lock();
}

// --- notifications (main thread)

void VZAScreenViewReporter::handleWindowDidResign() {
    applyTopTrackedViewController();
}

void VZAScreenViewReporter::handleApplicationDidBecomeActive() {
    // The flags are set before the queue task, so the replayed logViewScreenEvent does not see the
    // app as inactive.
    appActive_.store(true);
    appInitialized_.store(true);
    outlet_.appDidBecomeActive();
    std::weak_ptr<VZAScreenViewReporter> weak = weak_from_this();
    // The comparison runs on the queue, where both screen fields are written.
    queue_.async([weak] {
        auto self = weak.lock();
        if (!self) return;
        // A change of screen held back while the app was away is logged now.
        if (self->currentScreen_ != self->previousScreen_ && VZAIsScreenReportingEnabled())
            self->logViewScreenEvent(self->previousScreen_, self->currentScreen_, nullptr);
    });
}

void VZAScreenViewReporter::handleApplicationWillResignActive() {
    std::shared_ptr<VZAScreen> screen;
    // The current screen is passed only when reporting is enabled, the app was active and screen
    // parameters are allowed; otherwise the outlet gets null.
    if (VZAIsScreenReportingEnabled() && appActive_.load() && allowScreenParameters_.load())
        queue_.sync([&] { screen = currentScreen_; });
    if (screen) {
        const VZAParameters parameters = VZACurrentScreenParameters(*screen);
        outlet_.appWillResignActive(&parameters);
    } else {
        outlet_.appWillResignActive(nullptr);
    }
    // Cleared after the outlet call; once the app has been initialized, isInactive() then holds
    // until the next activation.
    appActive_.store(false);
}

bool VZAScreenViewReporterIsAppActive() {
    // Creates the shared reporter if none exists yet.
    return VZAScreenViewReporter::sharedInstance()->isAppActive();
}
