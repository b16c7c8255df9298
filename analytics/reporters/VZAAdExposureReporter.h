#pragma once
// VZAAdExposureReporter — how long ads stay on screen. Callers report when an ad unit
// becomes visible and when it goes away; the reporter times each open ad unit and the span
// during which any ad unit is open, and logs "_xu" (one unit, its ID in "_ai") and "_xa"
// (the exposure as a whole), both with the time in ms in "_xt" plus the parameters of the
// screen the exposure happened on, as internal events of origin "az".
//
// What a caller may rely on:
// - Time is seconds since the host booted (the wall clock less the boot time, -1 when the
//   boot time is unknown), so a changed wall clock does not distort an exposure.
// - Exposures are cut into pieces at every screen change (with the old screen's
//   parameters), at each tick of the engagement timer and when the app resigns; the
//   background is never counted, since activation restarts the pieces. A piece is logged
//   only when it lasts at least 1000 ms, the app is active and reporting is on; it ends
//   either way.
// - At most 100 ad units are open at once (others are refused, 1002). A unit begun n times
//   is open until it has been ended n times.
// - Any thread. The state belongs to the serial queue "VZAAdExposureReporter"; begin hands
//   its work over, every other call waits for the queue. Times and screen parameters are
//   read on the calling thread first.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "analytics/model/VZAValue.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/NotificationCenter.h"

class VZAAdExposureReporter : public std::enable_shared_from_this<VZAAdExposureReporter> {
  public:
    // What the reporter reads and where its events go. Empty members take the analytics
    // facade, the screen view reporter and the host's boot-relative clock.
    struct Outlet {
        std::function<void(const std::string& origin, const std::string& name,
                           const VZAParameters& parameters)>
            logInternalEvent;
        std::function<VZAParameters()> currentScreenParameters;
        std::function<bool()> isAppActive;
        std::function<double()> currentTime;
    };

    static std::shared_ptr<VZAAdExposureReporter> sharedInstance();
    // A reporter of its own (the shared one lives for the process), observing the session
    // reporter's engagement timer.
    static std::shared_ptr<VZAAdExposureReporter> create(Outlet outlet = {});
    ~VZAAdExposureReporter();

    void beginAdUnitExposure(const std::string& adUnitID);
    void endAdUnitExposure(const std::string& adUnitID);

    // Screens are given by their parameters ("_si", "_sc", "_sn").
    void handleScreenDidChangeFromScreen(const VZAParameters* from, const VZAParameters* to);
    void handleAppDidBecomeActive();
    void handleAppWillResignActiveWithScreen(const VZAParameters* screen);
    void handleEngagementTimer();

    bool isReportingEnabled() const { return reportingEnabled_.load(); }
    void setReportingEnabled(bool enabled) { reportingEnabled_.store(enabled); }

    double currentTime() const;
    // The host's seconds since boot with microsecond resolution; -1 when unknown.
    static double bootRelativeTime();

  private:
    explicit VZAAdExposureReporter(Outlet outlet);
    void logExposureEventsWithScreenParameters(const VZAParameters& parameters);
    // Queue only.
    void updateStartTimesOnSerialQueue(double time);
    void logExposureEventsOnSerialQueue(double endTime, const VZAParameters& parameters);
    void logAdExposureEventOnSerialQueue(double endTime, const VZAParameters& parameters);
    void logAdUnitExposureEventOnSerialQueue(const std::string& adUnitID, double endTime,
                                             const VZAParameters& parameters);

    Outlet outlet_;
    std::map<std::string, int> adUnitCounts_;
    std::map<std::string, double> adUnitStartTimes_;
    double adExposureStartTime_ = 0;
    dispatch::Queue queue_;
    std::atomic<bool> reportingEnabled_{true};
    fnd::NotificationCenter::Token engagementObserver_;
};
