#include "analytics/reporters/VZASessionReporter.h"

#include <cmath>

#include "analytics/config/VZARemoteConfig.h"
#include "analytics/engine/VZAMeasurement.h"
#include "analytics/model/VZAPersistedConfig.h"
#include "platform/dispatch/Clock.h"

VZASessionReporter::VZASessionReporter(std::shared_ptr<VZAPersistedConfig> persistedConfig)
    : persistedConfig_(std::move(persistedConfig)) {
    auto config = VZAMeasurement::remoteConfig();
    minimumSessionInterval_ =
        config->timeIntervalInSecondsFromCache("measurement.session.default_minimum_interval", 10, 86400, 0);
    timeoutSessionInterval_ = config->timeIntervalInSecondsFromCache(
        "measurement.session.default_timeout_interval", 1800, 86400, 0);
    persistedConfig_->setEngagementTimeBeforeSessionStart(0);
}

double VZASessionReporter::currentClockTime() {
    return dispatch::Clock::date().unixSeconds();
}

void VZASessionReporter::setTimeoutSessionInterval(double seconds) {
    if (seconds < 0) {
        VZAMeasurement::monitor()->logWithLevel(3, 33001,
                                                "Received negative timeout session duration. Setting to 0.0 "
                                                "instead.");
        seconds = 0;
    }
    timeoutSessionInterval_.store(seconds);
}

bool VZASessionReporter::isSessionExpired() const {
    return std::fabs(currentClockTime() - persistedConfig_->lastSessionActivityClockTime()) >
           timeoutSessionInterval_.load();
}

bool VZASessionReporter::extendSession() {
    if (isSessionExpired()) return false;
    persistedConfig_->setLastSessionActivityClockTime(currentClockTime());
    return true;
}

void VZASessionReporter::updatePropertiesForNewSessionStart() {
    persistedConfig_->setSessionNumber(persistedConfig_->sessionNumber() + 1);
    persistedConfig_->setStartNewSession(false);
    persistedConfig_->setLastSessionActivityClockTime(currentClockTime());
}

std::optional<VZAUserAttribute> VZASessionReporter::sessionIDPropertyWithTimestamp(double timestamp) const {
    return VZAUserAttribute::make("auto", "_sid", VZAValue(static_cast<int64_t>(timestamp)), timestamp);
}

std::optional<VZAUserAttribute> VZASessionReporter::sessionNumberProperty() const {
    return VZAUserAttribute::make("auto", "_sno", VZAValue(persistedConfig_->sessionNumber()),
                                  currentClockTime());
}

std::optional<VZAEvent> VZACreateSessionStartEvent(int64_t sessionNumber, bool inBackground,
                                                   double timestamp) {
    VZAParameters parameters;
    parameters.set("_sid", VZAValue(static_cast<int64_t>(timestamp)));
    parameters.set("_sno", VZAValue(sessionNumber));
    if (inBackground) parameters.set("_aib", VZAValue(int64_t(1)));
    return VZAEvent::make("auto", false, "_s", timestamp, 0, parameters);
}
