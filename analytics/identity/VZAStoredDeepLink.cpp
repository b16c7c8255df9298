/*
 * Stores, checks and clears the launch deep link in user defaults: the URL text and the dispatch
 * clock's time in seconds go under two keys. VZAPreviousHourMilliseconds rounds a time down to its
 * hour and steps back one more hour.
 */
#include "analytics/identity/VZAStoredDeepLink.h"

#include <cmath>

#include "analytics/config/VZAMeasurementSettings.h"
#include "analytics/model/VZAUserDefaults.h"
#include "platform/dispatch/Clock.h"

void VZAStoreDeepLink(VZAUserDefaults& defaults, const std::string& absoluteString) {
    defaults.setObject(fnd::Value(absoluteString), kVZAStoredDeepLinkKey);
    defaults.setObject(fnd::Value(dispatch::Clock::date().unixSeconds()), kVZAStoredDeepLinkTimestampKey);
}

bool VZAIsStoredDeepLinkExpired(VZAUserDefaults& defaults, double lifetimeSeconds) {
    fnd::Value stored = defaults.objectForKey(kVZAStoredDeepLinkTimestampKey);
    if (!stored.isNumber()) return false;
    return std::fabs(dispatch::Clock::date().unixSeconds() - stored.doubleValue()) > lifetimeSeconds;
}

void VZAClearStoredDeepLink(VZAUserDefaults& defaults) {
    defaults.removeObjectForKey(kVZAStoredDeepLinkKey);
    defaults.removeObjectForKey(kVZAStoredDeepLinkTimestampKey);
}

bool VZAClearStoredDeepLinkIfExpired() {
    auto& defaults = VZAUserDefaults::standardUserDefaults();
    if (!VZAIsStoredDeepLinkExpired(defaults,
                                    VZAMeasurementSettings::running()->attributionCacheTTLInterval()))
        return false;
    VZAClearStoredDeepLink(defaults);
    return true;
}

int64_t VZAPreviousHourMilliseconds(int64_t milliseconds) {
    // Example: 7,201,234 ms rounds down to 7,200,000 and minus one hour gives 3,600,000.
    return (milliseconds / 3600000) * 3600000 - 3600000;
}
