/*
 * Tracks user sessions and engagement time and turns them into internal analytics events: "_s" for
 * a session start, "_e" for engagement, and "_ab" for the app going to the background. Every
 * outside dependency goes through an Outlet of callbacks: event logging, user properties, whether
 * the app is active, remote settings and uptime. The app lifecycle handlers and the screen-change
 * handler run on the main thread and drive two main-queue timers. One timer delays a pending
 * session start and the other emits periodic engagement events. Session number, pending-start
 * flag, last activity time and engagement before start live in the shared persisted config;
 * engagement start points are atomic uptimes.
 */
#include "analytics/reporters/VZASessionReporter.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "analytics/config/VZAMeasurementSettings.h"
#include "analytics/engine/VZAFacadeCalls.h"
#include "analytics/engine/VZAMonitor.h"
#include "analytics/model/VZAPersistedConfig.h"
#include "analytics/reporters/VZAScreenViewReporter.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Assert.h"
#include "platform/foundation/NotificationCenter.h"

namespace {

// A function-local static, so the mutex exists before any caller uses it, whatever the static
// initialization order.
std::mutex& VZASessionReporterOutletMutex() {
    static std::mutex mutex;
    return mutex;
}
// Allocated with new and never deleted, so the default outlet is never destroyed at exit while a
// reporter might still copy it.
VZASessionReporter::Outlet& VZASessionReporterDefaultOutlet() {
    static VZASessionReporter::Outlet& outlet = *new VZASessionReporter::Outlet;
    return outlet;
}

// Engagement cap in seconds; an "_e" event reports at most 3,600,000 milliseconds.
constexpr double kVZASessionReporterEngagementCap = 3600;

void VZASessionReporterAssertMain() {
    LK_ASSERT(dispatch::Queue::main().isCurrent(), "The session reporter's timers belong to the main thread");
}

}  // namespace

// Replaces the default outlet under the mutex; only reporters constructed afterwards pick up its
// callbacks.
void VZASessionReporter::setDefaultOutlet(Outlet outlet) {
    std::lock_guard lock(VZASessionReporterOutletMutex());
    VZASessionReporterDefaultOutlet() = std::move(outlet);
}

// The outlet must be complete before config(), currentUptime() and shouldStartNewSession() run
// further down, since each calls through it.
VZASessionReporter::VZASessionReporter(std::shared_ptr<VZAPersistedConfig> persistedConfig, Outlet outlet)
    : persistedConfig_(std::move(persistedConfig)),
      outlet_(std::move(outlet)),
      sessionStartTimer_(dispatch::Queue::main(), "Session timer"),
      userEngagementTimer_(dispatch::Queue::main(), "Engagement timer") {
    // Copied under the lock so that setDefaultOutlet on another thread cannot change it while the
    // gaps are filled.
    Outlet fallback;
    {
        std::lock_guard lock(VZASessionReporterOutletMutex());
        fallback = VZASessionReporterDefaultOutlet();
    }
    // Each callback is chosen in order: the one passed in, then the default outlet's, then a
    // built-in one backed by the shared singletons.
    if (!outlet_.logInternalEvent) outlet_.logInternalEvent = fallback.logInternalEvent;
    if (!outlet_.logInternalEvent)
        outlet_.logInternalEvent = [](const std::string& origin, const std::string& name,
                                      const VZAParameters& parameters) {
            VZAFacadeCalls::shared().logInternalEvent(origin, name, parameters);
        };
    if (!outlet_.setInternalUserProperty) outlet_.setInternalUserProperty = fallback.setInternalUserProperty;
    if (!outlet_.setInternalUserProperty)
        // Through the facade, in turn with the app's calls; no value removes the property.
        outlet_.setInternalUserProperty = [](const std::string& name, std::optional<VZAValue> value,
                                             const std::string& origin) {
            VZAFacadeCalls::shared().setInternalUserProperty(value ? value->boxed() : fnd::Value(), name,
                                                             origin);
        };
    if (!outlet_.isAppActive) outlet_.isAppActive = fallback.isAppActive;
    if (!outlet_.isAppActive)
        outlet_.isAppActive = [] { return VZAScreenViewReporter::sharedInstance()->isAppActive(); };
    if (!outlet_.remoteConfig) outlet_.remoteConfig = fallback.remoteConfig;
    if (!outlet_.remoteConfig) outlet_.remoteConfig = [] { return VZAMeasurementSettings::running(); };
    if (!outlet_.uptime) outlet_.uptime = fallback.uptime;
    if (!outlet_.uptime) outlet_.uptime = [] { return currentSystemUptime(); };

    // Both intervals start from the remote defaults; only the timeout has a setter in this class.
    auto remote = config();
    minimumSessionInterval_ = remote->sessionDefaultMinimumInterval();
    timeoutSessionInterval_ = remote->sessionDefaultTimeoutInterval();
    const double now = currentUptime();
    engagementStartUptime_ = now;
    freerideEngagementStartUptime_ = now;
    // Marks a start as pending only if the app is active and the last recorded activity is older
    // than the timeout.
    persistedConfig_->setStartNewSession(shouldStartNewSession());
    persistedConfig_->setEngagementTimeBeforeSessionStart(0);
}

VZASessionReporter::~VZASessionReporter() {
    sessionStartTimer_.cancel();
    userEngagementTimer_.cancel();
}

std::shared_ptr<VZAMeasurementSettings> VZASessionReporter::config() const {
    return outlet_.remoteConfig();
}

double VZASessionReporter::currentClockTime() {
    return dispatch::Clock::date().unixSeconds();
}

// Returns -1 when the boot date is unknown; otherwise seconds since boot, truncated to
// microseconds, e.g. 12.3456789 becomes 12.345678.
double VZASessionReporter::currentSystemUptime() {
    const double boot = dispatch::Clock::bootDate().unixSeconds();
    if (boot <= 0) return -1;
    return std::floor((dispatch::Clock::date().unixSeconds() - boot) * 1e6) / 1e6;
}

double VZASessionReporter::currentUptime() const {
    return outlet_.uptime();
}

bool VZASessionReporter::isAppActive() const {
    return outlet_.isAppActive();
}

// Negative values are logged and clamped to 0, so any activity gap longer than zero seconds then
// counts as expired.
void VZASessionReporter::setTimeoutSessionInterval(double seconds) {
    if (seconds < 0) {
        VZAMonitor::shared()->logWithLevel(3, 33001,
                                           "Received negative timeout session duration. Setting to 0.0 "
                                           "instead.");
        seconds = 0;
    }
    timeoutSessionInterval_.store(seconds);
}

// Uses the absolute gap, so the clock moving backwards past the timeout also expires the session;
// e.g. timeout 1800, last activity 1000, now 3000 gives 2000 > 1800, expired.
bool VZASessionReporter::isSessionExpired() const {
    return std::fabs(currentClockTime() - persistedConfig_->lastSessionActivityClockTime()) >
           timeoutSessionInterval_.load();
}

bool VZASessionReporter::shouldStartNewSession() const {
    return isAppActive() && isSessionExpired();
}

// Refreshes the activity time only while the session is still live; it never revives an expired
// one.
bool VZASessionReporter::extendSession() {
    if (isSessionExpired()) return false;
    persistedConfig_->setLastSessionActivityClockTime(currentClockTime());
    return true;
}

// Increments the session number, clears the pending flag and stamps activity as one step, so the
// start is not logged twice.
void VZASessionReporter::updatePropertiesForNewSessionStart() {
    persistedConfig_->setSessionNumber(persistedConfig_->sessionNumber() + 1);
    persistedConfig_->setStartNewSession(false);
    persistedConfig_->setLastSessionActivityClockTime(currentClockTime());
}

std::optional<VZAUserAttribute> VZASessionReporter::sessionIDPropertyWithTimestamp(double timestamp) const {
    // The session ID is the timestamp truncated to whole seconds.
    return VZAUserAttribute::make("auto", "_sid", VZAValue(static_cast<int64_t>(timestamp)), timestamp);
}

std::optional<VZAUserAttribute> VZASessionReporter::sessionNumberProperty() const {
    return VZAUserAttribute::make("auto", "_sno", VZAValue(persistedConfig_->sessionNumber()),
                                  currentClockTime());
}

// Returns without scheduling when the reporter is not owned by a shared_ptr, since
// weak_from_this() is then empty.
void VZASessionReporter::setReportingEnabled(bool enabled) {
    reportingEnabled_.store(enabled);
    // The timers belong to the main thread; the controller calls this from its worker
    // queue, so their part of the switch runs there, reading the flag as it then stands.
    std::weak_ptr<VZASessionReporter> weak = weak_from_this();
    if (weak.expired()) return;
    dispatch::Queue::main().async([weak] {
        if (auto self = weak.lock()) self->applyReportingSwitchOnMain();
    });
}

// When enabled, each timer is armed only if it is not already scheduled, so repeated switches
// never restart a running countdown.
void VZASessionReporter::applyReportingSwitchOnMain() {
    VZASessionReporterAssertMain();
    if (!reportingEnabled_.load()) {
        sessionStartTimer_.cancel();
        userEngagementTimer_.cancel();
        return;
    }
    if (persistedConfig_->startNewSession() && !sessionStartTimer_.scheduledTimestamp())
        rescheduleSessionStartTimer();
    if (isAppActive() && !userEngagementTimer_.scheduledTimestamp()) rescheduleUserEngagementTimer();
}

// The minimum interval minus engagement already spent, e.g. 10 s minimum with 4 s spent gives a 6
// s delay.
void VZASessionReporter::rescheduleSessionStartTimer() {
    VZASessionReporterAssertMain();
    std::weak_ptr<VZASessionReporter> weak = weak_from_this();
    sessionStartTimer_.runAfterDelay(
        minimumSessionInterval_.load() - persistedConfig_->engagementTimeBeforeSessionStart(), [weak] {
            if (auto self = weak.lock()) self->logSessionStartEvent();
        });
}

// The callback posts the notification even when the reporter is gone; only the event itself needs
// a live reporter.
void VZASessionReporter::rescheduleUserEngagementTimer() {
    VZASessionReporterAssertMain();
    std::weak_ptr<VZASessionReporter> weak = weak_from_this();
    userEngagementTimer_.runAfterDelay(config()->sessionEventUserEngagementInterval(), [weak] {
        fnd::NotificationCenter::defaultCenter().post(kVZASessionReporterEngagementTimerDidFire);
        if (auto self = weak.lock()) self->logUserEngagementEvent();
    });
}

// Clears or sets both user properties together so that "_sid" and "_sno" stay paired.
void VZASessionReporter::setSessionID(std::optional<int64_t> sessionID,
                                      std::optional<int64_t> sessionNumber) {
    outlet_.setInternalUserProperty(
        "_sid", sessionID ? std::optional<VZAValue>(VZAValue(*sessionID)) : std::nullopt, "auto");
    outlet_.setInternalUserProperty(
        "_sno", sessionNumber ? std::optional<VZAValue>(VZAValue(*sessionNumber)) : std::nullopt, "auto");
}

// The activity check comes before the reporting flag, so an inactive app gets a monitor message
// even while reporting is off.
void VZASessionReporter::logSessionStartEvent() {
    if (!isAppActive()) {
        VZAMonitor::shared()->logWithLevel(7, 33005,
                                           "Session start event not logged. Application is not active");
        return;
    }
    if (!reportingEnabled_.load()) return;
    updatePropertiesForNewSessionStart();
    // The same second-based ID goes into the event parameters and the user property, matching
    // sessionIDPropertyWithTimestamp.
    const int64_t sid = static_cast<int64_t>(currentClockTime());
    const int64_t sno = persistedConfig_->sessionNumber();
    VZAParameters parameters;
    parameters.set("_sid", VZAValue(sid));
    parameters.set("_sno", VZAValue(sno));
    setSessionID(sid, sno);
    outlet_.logInternalEvent("auto", "_s", parameters);
}

// With efficient reporting the measurement starts from the freeride point, which redundant "_e"
// events leave untouched, so it can span several of them.
double VZASessionReporter::incurredEngagementTime() {
    const double start = config()->efficientEngagementReportingEnabled()
                             ? freerideEngagementStartUptime_.load()
                             : engagementStartUptime_.load();
    return nonNegativeEngagementTime(currentUptime() - start);
}

// A negative span can come from an uptime callback returning -1 or from start points set later
// than now; it is logged and reported as 0.
double VZASessionReporter::nonNegativeEngagementTime(double time) {
    if (time < 0) {
        VZAMonitor::shared()->logWithLevel(4, 33004,
                                           "Incurred engagement time is negative. Setting to 0.0 instead");
        return 0;
    }
    return time;
}

// Returns 0 without touching the start points when inactive; when reporting is off it still resets
// them and reschedules, discarding the time but returning 0.
int64_t VZASessionReporter::logEngagementEventAndReturnTimeWithScreen(const VZAParameters* screen,
                                                                      bool isRedundant) {
    if (!isAppActive()) {
        VZAMonitor::shared()->logWithLevel(7, 33006,
                                           "User engagement event not logged. Application is not active");
        return 0;
    }
    auto remote = config();
    const bool efficient = remote->efficientEngagementReportingEnabled();
    int64_t millis = 0;
    if (reportingEnabled_.load()) {
        // Capped before converting, e.g. 4000 s of engagement becomes min(4000, 3600) * 1000 =
        // 3,600,000 ms.
        millis =
            static_cast<int64_t>(std::min(incurredEngagementTime(), kVZASessionReporterEngagementCap) * 1000);
        VZAParameters parameters;
        parameters.set("_et", VZAValue(millis));
        // Screen entries are copied after "_et", so a screen entry with that name would replace
        // it.
        if (screen)
            for (const auto& [name, value] : screen->entries()) parameters.set(name, value);
        if (efficient && isRedundant) parameters.set("_fr", VZAValue(int64_t(1)));
        outlet_.logInternalEvent("auto", "_e", parameters);
    }
    const double now = currentUptime();
    engagementStartUptime_ = now;
    // A redundant event keeps the freeride start point, so its time can still be claimed later by
    // cutFreerideEngagementTimeMillis.
    if (efficient && !isRedundant) freerideEngagementStartUptime_ = now;
    persistedConfig_->setLastSessionActivityClockTime(currentClockTime());
    rescheduleUserEngagementTimer();
    return millis;
}

// Returns 0 when efficient reporting is off; otherwise it returns the freeride time and restarts
// that clock at now.
int64_t VZASessionReporter::cutFreerideEngagementTimeMillis() {
    if (!config()->efficientEngagementReportingEnabled()) return 0;
    // One exchange, so a cut from the screen view reporter's queue and one on the main
    // thread never count the same time twice.
    const double now = currentUptime();
    const double time = nonNegativeEngagementTime(now - freerideEngagementStartUptime_.exchange(now));
    return static_cast<int64_t>(time * 1000);
}

void VZASessionReporter::logAppBackgroundEvent(int64_t millis) {
    auto remote = config();
    if (!reportingEnabled_.load() || !remote->appBackgroundedEventEnabled()) return;
    if (!isAppActive()) {
        VZAMonitor::shared()->logWithLevel(7, 33008,
                                           "App backgrounded event not logged. Application is not active");
        return;
    }
    VZAParameters parameters;
    // Engagement time is attached only when positive and only under efficient reporting.
    if (millis > 0 && remote->efficientEngagementReportingEnabled()) parameters.set("_et", VZAValue(millis));
    outlet_.logInternalEvent("auto", "_ab", parameters);
}

// Both start points restart so that time spent inactive never counts as engagement.
void VZASessionReporter::handleAppDidBecomeActive() {
    VZASessionReporterAssertMain();
    const double now = currentUptime();
    engagementStartUptime_ = now;
    freerideEngagementStartUptime_ = now;
    rescheduleUserEngagementTimer();
    if (shouldStartNewSession()) {
        persistedConfig_->setStartNewSession(true);
        persistedConfig_->setEngagementTimeBeforeSessionStart(0);
    }
    // The properties are cleared first, so "_sid" and "_sno" are then set again by
    // logSessionStartEvent.
    if (persistedConfig_->startNewSession() && reportingEnabled_.load()) {
        setSessionID(std::nullopt, std::nullopt);
        logSessionStartEvent();
    }
}

void VZASessionReporter::handleAppWillResignActiveWithScreen(const VZAParameters* screen) {
    VZASessionReporterAssertMain();
    auto remote = config();
    const bool backgrounded = remote->appBackgroundedEventEnabled();
    // When backgrounding is reported and redundant removal is on, the freeride time rides on "_ab"
    // and no "_e" is logged; otherwise "_e" is logged, flagged redundant if "_ab" follows.
    const int64_t millis = backgrounded && remote->redundantEngagementRemovalEnabled()
                               ? cutFreerideEngagementTimeMillis()
                               : logEngagementEventAndReturnTimeWithScreen(screen, backgrounded);
    logAppBackgroundEvent(millis);
    userEngagementTimer_.cancel();
    // A pending start is held back; the engagement time measured at this point is added, so the
    // next countdown waits only the remainder of the minimum interval.
    if (persistedConfig_->startNewSession()) {
        sessionStartTimer_.cancel();
        persistedConfig_->setEngagementTimeBeforeSessionStart(
            persistedConfig_->engagementTimeBeforeSessionStart() + incurredEngagementTime());
    }
}

void VZASessionReporter::handleScreenDidChangeFromScreen(const VZAParameters* from, const VZAParameters*) {
    VZASessionReporterAssertMain();
    // Skips when there is no previous screen or less than one second of engagement has built up.
    if (!from || incurredEngagementTime() < 1) return;
    auto remote = config();
    // With efficient reporting and redundant removal both on, nothing is logged here, and the time
    // stays on the freeride clock for the next cut.
    if (!remote->efficientEngagementReportingEnabled()) {
        (void)logEngagementEventAndReturnTimeWithScreen(from, false);
    } else if (!remote->redundantEngagementRemovalEnabled()) {
        (void)logEngagementEventAndReturnTimeWithScreen(from, true);
    }
}

// Builds a session start event for a given number and time; "_aib" is set to 1 only for starts in
// the background, and "_sid" is the truncated timestamp.
std::optional<VZAEvent> VZACreateSessionStartEvent(int64_t sessionNumber, bool inBackground,
                                                   double timestamp) {
    VZAParameters parameters;
    parameters.set("_sid", VZAValue(static_cast<int64_t>(timestamp)));
    parameters.set("_sno", VZAValue(sessionNumber));
    if (inBackground) parameters.set("_aib", VZAValue(int64_t(1)));
    return VZAEvent::make("auto", false, "_s", timestamp, 0, parameters);
}
