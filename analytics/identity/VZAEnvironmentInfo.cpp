/*
 * Gathers device facts from platform services. The model is fetched once and cached under a mutex,
 * while the OS version, preferred language and time-zone offset are read fresh on every call.
 */
#include "analytics/identity/VZAEnvironmentInfo.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "analytics/engine/VZAMonitor.h"
#include "analytics/identity/VZAAEU.h"
#include "platform/foundation/Locale.h"
#include "platform/foundation/TimeZone.h"

VZAEnvironmentInfo& VZAEnvironmentInfo::sharedInstance() {
    // Never freed, so the instance stays usable during static destruction.
    static auto* instance = new VZAEnvironmentInfo;
    return *instance;
}

std::string VZAEnvironmentInfo::deviceModel() {
    std::lock_guard lock(mutex_);
    if (!deviceModel_) {
        deviceModel_ = VZAAEU::deviceModel().value_or(std::string());
        // The empty result is cached too, so 14000 is logged once per process unless
        // resetForTesting clears the cache.
        if (deviceModel_->empty()) {
            VZAMonitor::shared()->logWithLevel(2, 14000, "Failed to get device model",
                                               std::string(std::strerror(errno)));
        }
    }
    return *deviceModel_;
}

std::string VZAEnvironmentInfo::deviceOSVersion() const {
    return VZAAEU::systemVersion();
}

std::optional<std::string> VZAEnvironmentInfo::userDefaultLanguage() const {
    auto languages = fnd::Locale::preferredLanguages();
    if (languages.empty()) {
        VZAMonitor::shared()->logWithLevel(2, 14001, "Failed to get preferred language");
        return std::nullopt;
    }
    std::string language = languages.front();
    // Lower-cases byte by byte through unsigned char, so "en-US" becomes "en-us".
    std::transform(language.begin(), language.end(), language.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return language;
}

int32_t VZAEnvironmentInfo::timeZoneOffsetMinutesFromSeconds(int secondsFromGMT) {
    // For example, -19800 s gives -330 and -90 s gives -1, not -2.
    return int32_t(secondsFromGMT / 60);  // integer division truncates toward zero
}

int32_t VZAEnvironmentInfo::timeZoneOffsetMinutes() const {
    return timeZoneOffsetMinutesFromSeconds(fnd::TimeZone::local().secondsFromGMT());
}

void VZAEnvironmentInfo::resetForTesting() {
    std::lock_guard lock(mutex_);
    deviceModel_.reset();
}
