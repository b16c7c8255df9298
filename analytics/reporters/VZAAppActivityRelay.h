#pragma once
// VZAAppActivityRelay — hands the app's activity and its screen changes to the reporters
// that time them: the running controller's session reporter (engagement "_e", "_ab",
// session starts) and the shared ad-exposure reporter (exposure pieces).
//
// What a caller may rely on:
// - The screen view reporter is the one source of these calls: appDidBecomeActive() after
//   it counts the app as active, appWillResignActiveWithScreen() while it still does (so
//   the engagement and the exposures up to the resign are logged) and screenDidChange()
//   for every change of the current screen while the app is active. Screens are given by
//   their "_si", "_sc" and "_sn" parameters; null means none.
// - Every call runs on the main thread and reaches the session reporter first, then the
//   ad-exposure reporter. Without a controller (or before its components exist) only the
//   ad-exposure reporter hears of it.
// - Until a screen view reporter forwards activity itself (screenReporterForwardsActivity()),
//   followApplicationNotifications() lets the relay follow the application's
//   did-become-active and will-resign-active notifications on its own, the resign with the
//   current screen's parameters. It must be started before the screen view reporter
//   observes the same notifications, so that the relay's resign runs while the app still
//   counts as active. Once a screen view reporter has claimed the forwarding the relay never
//   follows the notifications again.

#include <functional>
#include <memory>
#include <mutex>

#include "analytics/model/VZAValue.h"
#include "platform/foundation/NotificationCenter.h"

class VZAAdExposureReporter;
class VZASessionReporter;

class VZAAppActivityRelay {
  public:
    // Who hears the calls. Empty members take the running controller's session reporter, the
    // shared ad-exposure reporter and the screen view reporter's current screen.
    struct Targets {
        std::function<std::shared_ptr<VZASessionReporter>()> sessionReporter;
        std::function<std::shared_ptr<VZAAdExposureReporter>()> adExposureReporter;
        std::function<VZAParameters()> currentScreenParameters;
    };

    static VZAAppActivityRelay& shared();
    explicit VZAAppActivityRelay(Targets targets = {});
    ~VZAAppActivityRelay();
    VZAAppActivityRelay(const VZAAppActivityRelay&) = delete;
    VZAAppActivityRelay& operator=(const VZAAppActivityRelay&) = delete;

    // Main thread: the screen view reporter's calls.
    void appDidBecomeActive();
    void appWillResignActiveWithScreen(const VZAParameters* screen);
    void screenDidChange(const VZAParameters* from, const VZAParameters* to);

    // Follows the application's activity notifications until a screen view reporter claims
    // the forwarding. Idempotent.
    void followApplicationNotifications();
    // The screen view reporter forwards activity from now on: the relay stops following.
    void screenReporterForwardsActivity();
    bool isFollowingApplicationNotifications() const;

  private:
    void stopFollowing();

    Targets targets_;
    mutable std::mutex mutex_;
    bool claimedByScreenReporter_ = false;
    fnd::NotificationCenter::Token becomeActive_, resignActive_;
};
