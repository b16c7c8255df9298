#pragma once
// VZASessionReporter — when a session starts and whether it has expired. The session
// state (number, last activity, whether a new session is due) lives in the persisted
// analytics settings so that it survives the process.
//
// What a caller may rely on (this form: the operations the measurement controller calls on
// its worker queue; the engagement timers and app-activity handlers come with the
// reporters):
// - A session has expired when the clock time is further than the timeout (default
//   1,800 s from the remote configuration) from the last activity, in either direction.
// - extendSession() refreshes the last activity only while the session has not expired.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "analytics/model/VZAEvent.h"
#include "analytics/model/VZAUserAttribute.h"

class VZAPersistedConfig;

class VZASessionReporter {
  public:
    explicit VZASessionReporter(std::shared_ptr<VZAPersistedConfig> persistedConfig);

    bool isReportingEnabled() const { return reportingEnabled_.load(); }
    void setReportingEnabled(bool enabled) { reportingEnabled_.store(enabled); }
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

    static double currentClockTime();

  private:
    std::shared_ptr<VZAPersistedConfig> persistedConfig_;
    std::atomic<bool> reportingEnabled_{false};
    std::atomic<double> minimumSessionInterval_{10};
    std::atomic<double> timeoutSessionInterval_{1800};
};

// "_s" of origin "auto": "_sid" = the timestamp in whole seconds, "_sno" = the session
// number, "_aib" = 1 only in the background.
std::optional<VZAEvent> VZACreateSessionStartEvent(int64_t sessionNumber, bool inBackground,
                                                   double timestamp);
