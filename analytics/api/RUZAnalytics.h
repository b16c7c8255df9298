#pragma once
// RUZAnalytics — the analytics interface the app and the other Ruzoduve components see. It
// keeps no state: events and string user properties need the default Ruzoduve app to be
// configured (25018, 25019); everything else goes straight to the facade, with the origin
// "app" for the app's own events and the public interface's consent key.
//
// load() registers the class "RUZAnalytics" with the runtime, with the class method
// "startWithConfiguration:options:" the core's configure looks up by name, and the
// controller's launch observer and the interop connector's component (RUZAnalyticsConnector).
// Call it once before the app finishes launching.

#include <functional>
#include <optional>
#include <string>

#include "analytics/api/VZAAnalyticsEventListeners.h"
#include "analytics/model/VZAValue.h"
#include "ruzoduve/core/VIROzo.h"
#include "ruzoduve/core/ZARAdidade.h"

inline constexpr const char* kRUZAnalyticsLibraryVersion = "80000000";
inline constexpr const char* kRUZAnalyticsConsentKey = "consent_settings_3p";
inline constexpr const char* kRUZAnalyticsLogTag = "[Ruzoduve/Analytics]";

class RUZAnalytics {
  public:
    static void load();

    // --- the app's calls
    static void logEventWithName(const std::string& name, const fnd::Dictionary& parameters = {});
    static void setUserPropertyString(std::optional<std::string> value, const std::string& name);
    static void setUserID(std::optional<std::string> userID);
    static void setAnalyticsCollectionEnabled(bool enabled);
    static void setSessionTimeoutInterval(double seconds);
    static std::optional<std::string> appInstanceID();
    static void resetAnalyticsData();
    static void setDefaultEventParameters(std::optional<fnd::Dictionary> parameters);
    static void handleOpenURL(const fnd::URL& url);

    // --- the other SDK components
    static void logEventWithOrigin(const std::string& origin, const std::string& name,
                                   const fnd::Dictionary& parameters);
    static void logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                           const fnd::Dictionary& parameters);
    static std::optional<VZALogEventListenerToken> addLogEventListener(VZALogEventListener listener);
    static void removeLogEventListener(std::optional<VZALogEventListenerToken> token);
    static void setLogEventInterceptor(VZALogEventInterceptor interceptor);
    static void setOpenURLListener(VZAOpenURLListener listener);
    static double loadTimestamp();
    static std::string topLevelVersion();

    // --- start-up, called by the core's configure
    static void startWithConfiguration(const std::shared_ptr<DUZOziruvivuVuvaduvoreded>& configuration,
                                       const std::shared_ptr<ZARAdidade>& options);
    static void updateRuzoduveInstallationID();
    static void observeRuzoduveInstallationIDChanges();
};
