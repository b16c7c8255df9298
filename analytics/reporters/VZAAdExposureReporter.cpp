/*
 * Times how long ad units stay visible and logs the pieces as internal events of origin "az".
 * Begin and end keep a per-unit open count, a per-unit start time and the start of the span during
 * which any unit is open, all of it touched only on the serial queue `queue_`. Screen changes,
 * engagement-timer ticks and resigning cut every open piece at the current time and restart it
 * there. Activation restarts the pieces without logging them. Every event goes out through the
 * `Outlet`, whose empty members are filled with process-wide defaults in the constructor.
 */
#include "analytics/reporters/VZAAdExposureReporter.h"

#include <cmath>

#include "analytics/engine/VZAFacadeCalls.h"
#include "analytics/engine/VZAMonitor.h"
#include "analytics/reporters/VZAScreenViewReporter.h"
#include "analytics/reporters/VZASessionReporter.h"
#include "platform/dispatch/Clock.h"

namespace {

// Checked before the unit is looked up, so at the cap even another begin of an already open unit
// is refused.
constexpr size_t kVZAAdExposureReporterMaxAdUnits = 100;

VZAMonitor& VZAAdExposureReporterMonitor() {
    return *VZAMonitor::shared();
}

// Milliseconds of a piece, truncated toward zero.
int64_t VZAAdExposureReporterMillis(double start, double end) {
    // Truncation decides the 1 s threshold, e.g. 0.9999 s gives 999.9, which truncates to 999 ms
    // and is refused.
    return static_cast<int64_t>((end - start) * 1000);
}

}  // namespace

std::shared_ptr<VZAAdExposureReporter> VZAAdExposureReporter::sharedInstance() {
    // Created once, on the first call, with an all-default `Outlet`.
    static const std::shared_ptr<VZAAdExposureReporter> instance = create();
    return instance;
}

std::shared_ptr<VZAAdExposureReporter> VZAAdExposureReporter::create(Outlet outlet) {
    // The constructor is private, so the object is built with new here rather than through
    // make_shared.
    std::shared_ptr<VZAAdExposureReporter> reporter(new VZAAdExposureReporter(std::move(outlet)));
    std::weak_ptr<VZAAdExposureReporter> weak = reporter;
    // The observer captures only a weak pointer, so the notification center does not keep the
    // reporter alive; the destructor removes it. It is registered after construction because the
    // weak pointer needs the owning shared_ptr to exist.
    reporter->engagementObserver_ = fnd::NotificationCenter::defaultCenter().addObserver(
        kVZASessionReporterEngagementTimerDidFire, nullptr, [weak](const fnd::Notification&) {
            if (auto self = weak.lock()) self->handleEngagementTimer();
        });
    return reporter;
}

VZAAdExposureReporter::VZAAdExposureReporter(Outlet outlet)
    : outlet_(std::move(outlet)), queue_(dispatch::Queue::serial("VZAAdExposureReporter")) {
    if (!outlet_.logInternalEvent)
        outlet_.logInternalEvent = [](const std::string& origin, const std::string& name,
                                      const VZAParameters& parameters) {
            VZAFacadeCalls::shared().logInternalEvent(origin, name, parameters);
        };
    if (!outlet_.currentScreenParameters)
        outlet_.currentScreenParameters = [] {
            return VZAScreenViewReporter::sharedInstance()->screenParameters();
        };
    if (!outlet_.isAppActive)
        outlet_.isAppActive = [] { return VZAScreenViewReporter::sharedInstance()->isAppActive(); };
    if (!outlet_.currentTime) outlet_.currentTime = [] { return bootRelativeTime(); };
    // Provisional only: the first begin on an empty reporter overwrites it.
    adExposureStartTime_ = currentTime();
}

VZAAdExposureReporter::~VZAAdExposureReporter() {
    fnd::NotificationCenter::defaultCenter().removeObserver(engagementObserver_);
}

double VZAAdExposureReporter::bootRelativeTime() {
    const double boot = dispatch::Clock::bootDate().unixSeconds();
    // A boot date at or before the epoch counts as unknown.
    if (std::floor(boot) <= 0) return -1;
    // Truncated to whole microseconds, e.g. 12.3456789 s since boot becomes 12.345678.
    return std::floor((dispatch::Clock::date().unixSeconds() - boot) * 1e6) / 1e6;
}

double VZAAdExposureReporter::currentTime() const {
    return outlet_.currentTime();
}

void VZAAdExposureReporter::beginAdUnitExposure(const std::string& adUnitID) {
    if (adUnitID.empty()) {
        VZAAdExposureReporterMonitor().logWithLevel(
            5, 1000, "Ignoring call to begin ad unit exposure. Received empty ad unit ID");
        return;
    }
    // Read before the hand-over, so the recorded start is the moment of the call, not the moment
    // the queue gets to it.
    const double time = currentTime();
    std::weak_ptr<VZAAdExposureReporter> weak = weak_from_this();
    queue_.async([weak, adUnitID, time] {
        auto self = weak.lock();
        // A begin still pending when the reporter is destroyed is dropped.
        if (!self) return;
        if (self->adUnitCounts_.size() >= kVZAAdExposureReporterMaxAdUnits) {
            VZAAdExposureReporterMonitor().logWithLevel(
                5, 1002, "Reached limit on ad units. Ignoring ad unit with ID", adUnitID);
            return;
        }
        // The first unit to open starts the span that "_xa" measures.
        if (self->adUnitCounts_.empty()) self->adExposureStartTime_ = time;
        // Only the first begin of a unit records its start; later begins just raise the count and
        // keep the original start.
        auto [count, inserted] = self->adUnitCounts_.try_emplace(adUnitID, 0);
        if (inserted) self->adUnitStartTimes_[adUnitID] = time;
        ++count->second;
    });
}

void VZAAdExposureReporter::endAdUnitExposure(const std::string& adUnitID) {
    if (adUnitID.empty()) {
        VZAAdExposureReporterMonitor().logWithLevel(
            5, 1003, "Ignoring call to end ad unit exposure. Received empty ad unit ID");
        return;
    }
    const double time = currentTime();
    const VZAParameters parameters = outlet_.currentScreenParameters();
    // Runs after any begins still pending on the serial queue. Capturing by reference is fine
    // because sync waits for the block.
    queue_.sync([&] {
        auto count = adUnitCounts_.find(adUnitID);
        if (count == adUnitCounts_.end()) {
            VZAAdExposureReporterMonitor().logWithLevel(5, 1004, "Unknown ad unit. Ignoring ad unit with ID",
                                                        adUnitID);
            return;
        }
        // A unit begun n times logs only on its n-th end; earlier ends just lower the count.
        if (count->second >= 2) {
            --count->second;
            return;
        }
        // The unit's event goes out before the whole exposure's, and before its start time is
        // erased.
        logAdUnitExposureEventOnSerialQueue(adUnitID, time, parameters);
        adUnitCounts_.erase(count);
        adUnitStartTimes_.erase(adUnitID);
        // The last unit to close ends the whole span, e.g. units open from 100 s to 104 s give an
        // "_xa" of 4000 ms.
        if (adUnitCounts_.empty()) {
            logAdExposureEventOnSerialQueue(time, parameters);
            adExposureStartTime_ = time;
        }
    });
}

void VZAAdExposureReporter::logAdUnitExposureEventOnSerialQueue(const std::string& adUnitID, double endTime,
                                                                const VZAParameters& parameters) {
    auto& monitor = VZAAdExposureReporterMonitor();
    // Checks run in this order, so with reporting off the monitor records 1007 even for a short
    // piece.
    if (!isReportingEnabled()) {
        monitor.logWithLevel(5, 1007, "Ad unit exposure not logged. Reporting is disabled.");
        return;
    }
    if (adUnitID.empty()) {
        monitor.logWithLevel(5, 1008, "Ad unit exposure not logged. Received empty ad unit ID");
        return;
    }
    if (!outlet_.isAppActive()) {
        monitor.logWithLevel(8, 1011, "Ad unit exposure not logged. App is not active.");
        return;
    }
    auto start = adUnitStartTimes_.find(adUnitID);
    const int64_t millis =
        VZAAdExposureReporterMillis(start == adUnitStartTimes_.end() ? endTime : start->second, endTime);
    // 999 ms is refused and 1000 ms is logged.
    if (millis <= 999) {
        monitor.logWithLevel(8, 1009, "Ad unit exposure not logged. Exposure time was less than 1 sec");
        return;
    }
    VZAParameters event = parameters;
    event.set("_ai", VZAValue(adUnitID));
    event.set("_xt", VZAValue(millis));
    outlet_.logInternalEvent("az", "_xu", event);
}

void VZAAdExposureReporter::logAdExposureEventOnSerialQueue(double endTime, const VZAParameters& parameters) {
    auto& monitor = VZAAdExposureReporterMonitor();
    if (!isReportingEnabled()) {
        monitor.logWithLevel(5, 1005, "Ad exposure not logged. Reporting is disabled.");
        return;
    }
    if (!outlet_.isAppActive()) {
        monitor.logWithLevel(8, 1010, "Ad exposure not logged. App is not active.");
        return;
    }
    // Measured from the last cut or activation, not necessarily from the first begin.
    const int64_t millis = VZAAdExposureReporterMillis(adExposureStartTime_, endTime);
    if (millis <= 999) {
        monitor.logWithLevel(8, 1006, "Ad exposure not logged. Exposure time was less than 1 sec");
        return;
    }
    VZAParameters event = parameters;
    event.set("_xt", VZAValue(millis));
    outlet_.logInternalEvent("az", "_xa", event);
}

void VZAAdExposureReporter::updateStartTimesOnSerialQueue(double time) {
    // With nothing open the span start is left alone; the next first begin sets it.
    if (adUnitCounts_.empty()) return;
    for (auto& [id, start] : adUnitStartTimes_) start = time;
    adExposureStartTime_ = time;
}

// The pieces restart at `endTime` whether or not they were logged, so a refused piece is not
// carried into the next one.
void VZAAdExposureReporter::logExposureEventsOnSerialQueue(double endTime, const VZAParameters& parameters) {
    for (const auto& [id, count] : adUnitCounts_)
        logAdUnitExposureEventOnSerialQueue(id, endTime, parameters);
    // With no open units nothing is logged.
    if (!adUnitCounts_.empty()) logAdExposureEventOnSerialQueue(endTime, parameters);
    updateStartTimesOnSerialQueue(endTime);
}

void VZAAdExposureReporter::logExposureEventsWithScreenParameters(const VZAParameters& parameters) {
    const double time = currentTime();
    queue_.sync([&] { logExposureEventsOnSerialQueue(time, parameters); });
}

void VZAAdExposureReporter::handleScreenDidChangeFromScreen(const VZAParameters* from, const VZAParameters*) {
    // Null means there was no previous screen, so nothing is cut.
    if (!from) return;
    logExposureEventsWithScreenParameters(*from);
}

void VZAAdExposureReporter::handleEngagementTimer() {
    // A tick has no screen change, so the piece is attributed to the screen currently shown.
    logExposureEventsWithScreenParameters(outlet_.currentScreenParameters());
}

void VZAAdExposureReporter::handleAppDidBecomeActive() {
    const double time = currentTime();
    // Restarting at activation drops the time since the last cut, which is the time spent in the
    // background, e.g. resigning at 105 s and activating at 160 s starts the next piece at 160 s.
    queue_.sync([&] { updateStartTimesOnSerialQueue(time); });
}

void VZAAdExposureReporter::handleAppWillResignActiveWithScreen(const VZAParameters* screen) {
    // A null or empty screen falls back to the current screen's parameters.
    const VZAParameters parameters = screen && !screen->empty() ? *screen : outlet_.currentScreenParameters();
    const double time = currentTime();
    queue_.sync([&] { logExposureEventsOnSerialQueue(time, parameters); });
}
