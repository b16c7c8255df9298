/*
 * Forwards app activation, resignation and screen changes on the main thread, to the session
 * reporter first and then the ad-exposure reporter. Each call resolves its targets anew through
 * `Targets`, so a session reporter that appears later is picked up and a missing one is skipped.
 * Until a screen view reporter claims the forwarding, the relay can subscribe to the application's
 * activity notifications itself. A mutex guards the claim flag and the observer tokens.
 */
#include "analytics/reporters/VZAAppActivityRelay.h"

#include "analytics/engine/VZAAppNotifications.h"
#include "analytics/engine/VZAMeasurement.h"
#include "analytics/reporters/VZAAdExposureReporter.h"
#include "analytics/reporters/VZAScreenViewReporter.h"
#include "analytics/reporters/VZASessionReporter.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Assert.h"

namespace {

void VZAAppActivityRelayAssertMain() {
    LK_ASSERT(dispatch::Queue::main().isCurrent(), "App activity reaches the reporters on the main thread");
}

}  // namespace

VZAAppActivityRelay& VZAAppActivityRelay::shared() {
    // Lives for the process: notification observers may still run during exit.
    static auto* relay = new VZAAppActivityRelay();
    return *relay;
}

VZAAppActivityRelay::VZAAppActivityRelay(Targets targets) : targets_(std::move(targets)) {
    if (!targets_.sessionReporter)
        targets_.sessionReporter = []() -> std::shared_ptr<VZASessionReporter> {
            auto measurement = VZAMeasurement::sharedInstance();
            return measurement ? measurement->sessionReporter() : nullptr;
        };
    if (!targets_.adExposureReporter)
        targets_.adExposureReporter = [] { return VZAAdExposureReporter::sharedInstance(); };
    if (!targets_.currentScreenParameters)
        targets_.currentScreenParameters = [] {
            return VZAScreenViewReporter::sharedInstance().screenParameters();
        };
}

VZAAppActivityRelay::~VZAAppActivityRelay() {
    stopFollowing();
}

// Resolved per call rather than cached at construction.
void VZAAppActivityRelay::appDidBecomeActive() {
    VZAAppActivityRelayAssertMain();
    if (auto session = targets_.sessionReporter()) session->handleAppDidBecomeActive();
    if (auto exposure = targets_.adExposureReporter()) exposure->handleAppDidBecomeActive();
}

void VZAAppActivityRelay::appWillResignActiveWithScreen(const VZAParameters* screen) {
    VZAAppActivityRelayAssertMain();
    if (auto session = targets_.sessionReporter()) session->handleAppWillResignActiveWithScreen(screen);
    if (auto exposure = targets_.adExposureReporter()) exposure->handleAppWillResignActiveWithScreen(screen);
}

void VZAAppActivityRelay::screenDidChange(const VZAParameters* from, const VZAParameters* to) {
    VZAAppActivityRelayAssertMain();
    // The session reporter times engagement per screen only from a screen to another; the
    // exposure reporter hears of the first screen too (it cuts nothing then).
    if (from)
        if (auto session = targets_.sessionReporter()) session->handleScreenDidChangeFromScreen(from, to);
    if (auto exposure = targets_.adExposureReporter()) exposure->handleScreenDidChangeFromScreen(from, to);
}

void VZAAppActivityRelay::followApplicationNotifications() {
    std::lock_guard lock(mutex_);
    // A non-null become-active token means the relay is already following, so repeated calls
    // register nothing more. A claim blocks following for good.
    if (claimedByScreenReporter_ || becomeActive_) return;
    auto& center = fnd::NotificationCenter::defaultCenter();
    // The observers capture `this`; the destructor's `stopFollowing` removes them.
    becomeActive_ = center.addObserver(kVZAApplicationDidBecomeActiveNotification, nullptr,
                                       [this](const fnd::Notification&) { appDidBecomeActive(); });
    resignActive_ = center.addObserver(kVZAApplicationWillResignActiveNotification, nullptr,
                                       [this](const fnd::Notification&) {
                                           const VZAParameters screen = targets_.currentScreenParameters();
                                           // An empty screen is passed as null, and the
                                           // ad-exposure reporter then reads the current screen
                                           // itself.
                                           appWillResignActiveWithScreen(screen.empty() ? nullptr : &screen);
                                       });
}

void VZAAppActivityRelay::screenReporterForwardsActivity() {
    {
        std::lock_guard lock(mutex_);
        // Set before the observers are removed, so a concurrent or later
        // `followApplicationNotifications` returns early.
        claimedByScreenReporter_ = true;
    }
    stopFollowing();
}

bool VZAAppActivityRelay::isFollowingApplicationNotifications() const {
    std::lock_guard lock(mutex_);
    return becomeActive_ != nullptr;
}

void VZAAppActivityRelay::stopFollowing() {
    fnd::NotificationCenter::Token becomeActive, resignActive;
    {
        std::lock_guard lock(mutex_);
        // Taken out under the lock and removed after it is released, so the notification center is
        // called without the mutex held.
        becomeActive = std::move(becomeActive_);
        resignActive = std::move(resignActive_);
        // Reset explicitly because a moved-from object is not guaranteed to be empty.
        becomeActive_.reset();
        resignActive_.reset();
    }
    auto& center = fnd::NotificationCenter::defaultCenter();
    center.removeObserver(becomeActive);
    center.removeObserver(resignActive);
}
