#pragma once
// VZASessionReporter — when a session starts and how long the user engages. It logs the
// automatic events "_s" (session start), "_e" (user engagement, "_et" in ms) and "_ab"
// (app backgrounded), keeps the "_sid" and "_sno" user properties current, and keeps the
// session state (number, last activity, whether a new session is due, engagement spent
// before it) in the persisted analytics settings so that it survives the process.
//
// What a caller may rely on:
// - A session has expired when the clock time is further than the timeout (default
//   1,800 s from the remote configuration) from the last activity, in either direction.
//   extendSession() refreshes the last activity only while the session has not expired.
// - The expiry test, extendSession(), the property builders, setTimeoutSessionInterval()
//   and setReportingEnabled() may be called from the worker queue (any thread): the
//   reporting flag and the timeout are atomic, and whatever the reporting switch does to
//   the timers is handed to the main queue. The app-activity and screen handlers, both
//   timers and every field they use belong to the main thread.
// - The engagement timer fires once per engagement interval of uninterrupted activity and
//   posts "kVZASessionReporterEngagementTimerDidFire" (object none) before it logs "_e".
// - Events and properties leave through the outlet (by default the analytics facade and
//   the measurement controller); nothing is logged while the app is not active.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "analytics/engine/VZAAlarm.h"
#include "analytics/model/VZAEvent.h"
#include "analytics/model/VZAUserAttribute.h"

class VZAPersistedConfig;
class VZAMeasurementSettings;

inline constexpr const char* kVZASessionReporterEngagementTimerDidFire =
    "kVZASessionReporterEngagementTimerDidFire";

class VZASessionReporter : public std::enable_shared_from_this<VZASessionReporter> {
  public:
    // Where the reporter's events and properties go and what it reads. Empty members take
    // the process defaults (setDefaultOutlet), else the facade and controller.
    struct Outlet {
        std::function<void(const std::string& origin, const std::string& name,
                           const VZAParameters& parameters)>
            logInternalEvent;
        // Nothing removes the property.
        std::function<void(const std::string& name, std::optional<VZAValue> value, const std::string& origin)>
            setInternalUserProperty;
        std::function<bool()> isAppActive;
        std::function<std::shared_ptr<VZAMeasurementSettings>()> remoteConfig;
        // Seconds since the host booted; -1 when unknown.
        std::function<double()> uptime;
    };
    static void setDefaultOutlet(Outlet outlet);

    explicit VZASessionReporter(std::shared_ptr<VZAPersistedConfig> persistedConfig, Outlet outlet = {});
    ~VZASessionReporter();

    bool isReportingEnabled() const { return reportingEnabled_.load(); }
    void setReportingEnabled(bool enabled);
    double timeoutSessionInterval() const { return timeoutSessionInterval_.load(); }
    // A negative interval logs 33001 and becomes 0.
    void setTimeoutSessionInterval(double seconds);

    bool isSessionExpired() const;
    bool extendSession();
    // Session number + 1, no new session due, last activity now.
    void updatePropertiesForNewSessionStart();
    // "_sid" (the timestamp in whole seconds, set at that time) and "_sno" (the stored
    // session number, set now); origin "auto".
    std::optional<VZAUserAttribute> sessionIDPropertyWithTimestamp(double timestamp) const;
    std::optional<VZAUserAttribute> sessionNumberProperty() const;

    // Main thread. A screen is given by its parameters ("_si", "_sc", "_sn").
    void handleAppDidBecomeActive();
    void handleAppWillResignActiveWithScreen(const VZAParameters* screen);
    void handleScreenDidChangeFromScreen(const VZAParameters* from, const VZAParameters* to);
    // The free-ride engagement in ms (0 unless efficient engagement reporting is on), restarted.
    // Any thread: the screen view reporter calls it from its queue.
    int64_t cutFreerideEngagementTimeMillis();
    int64_t logEngagementEventAndReturnTimeWithScreen(const VZAParameters* screen, bool isRedundant);
    void logSessionStartEvent();
    void logUserEngagementEvent() { (void)logEngagementEventAndReturnTimeWithScreen(nullptr, false); }

    // For tests: the timers.
    const VZAAlarm& sessionStartTimer() const { return sessionStartTimer_; }
    const VZAAlarm& userEngagementTimer() const { return userEngagementTimer_; }

    static double currentClockTime();
    // The host's uptime from the clock; -1 when the boot time is unknown.
    static double currentSystemUptime();

  private:
    bool shouldStartNewSession() const;
    bool isAppActive() const;
    double currentUptime() const;
    double incurredEngagementTime();
    // A negative time logs 33004 and counts as 0.
    static double nonNegativeEngagementTime(double seconds);
    void logAppBackgroundEvent(int64_t millis);
    void rescheduleSessionStartTimer();
    void rescheduleUserEngagementTimer();
    void applyReportingSwitchOnMain();
    void setSessionID(std::optional<int64_t> sessionID, std::optional<int64_t> sessionNumber);
    std::shared_ptr<VZAMeasurementSettings> config() const;

    std::shared_ptr<VZAPersistedConfig> persistedConfig_;
    Outlet outlet_;
    VZAAlarm sessionStartTimer_;
    VZAAlarm userEngagementTimer_;
    // Written on the main thread, except that the screen view reporter cuts the free-ride
    // engagement from its own queue while it logs a screen view: atomic, the cut one exchange.
    std::atomic<double> engagementStartUptime_{0};
    std::atomic<double> freerideEngagementStartUptime_{0};
    std::atomic<bool> reportingEnabled_{false};
    std::atomic<double> minimumSessionInterval_{10};
    std::atomic<double> timeoutSessionInterval_{1800};
};

// "_s" of origin "auto": "_sid" = the timestamp in whole seconds, "_sno" = the session
// number, "_aib" = 1 only in the background; not public, no previous timestamp.
std::optional<VZAEvent> VZACreateSessionStartEvent(int64_t sessionNumber, bool inBackground,
                                                   double timestamp);
