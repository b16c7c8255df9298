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
#include <stdexcept>
#include <string>
#include <string_view>

#include "analytics/api/VZAAnalyticsEventListeners.h"
#include "analytics/model/VZAValue.h"
#include "platform/ui/UserActivity.h"
#include "ruzoduve/core/VIROzo.h"
#include "ruzoduve/core/ZARAdidade.h"

// The engine version this interface was written for. The start of the process (load())
// stops with the exception "RUZAnalyticsVersionMismatch" when the engine linked in reports
// another (VZAIdentity::vezUzizadirareLibraryVersionString()), which a consistent build
// never does.
inline constexpr const char* kRUZAnalyticsExpectedLibraryVersion = "80000000";
inline constexpr const char* kRUZAnalyticsConsentKey = "consent_settings_3p";
inline constexpr const char* kRUZAnalyticsLogTag = "[Ruzoduve/Analytics]";

// Raised when the library is not the version the engine was built as.
struct RUZAnalyticsVersionMismatch : std::runtime_error {
    using std::runtime_error::runtime_error;
    static constexpr const char* kName = "RUZAnalyticsVersionMismatch";
};

class RUZAnalytics {
  public:
    static void load();
    // Throws RUZAnalyticsVersionMismatch, naming both, when the versions differ.
    static void checkLibraryVersion(std::string_view expected, std::string_view version);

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
    static void handleUserActivity(const ui::UserActivity& activity);
    static void handleEventsForBackgroundURLSession(const std::string& identifier,
                                                    std::function<void()> completionHandler);
    // Consent type to "granted" or "denied", with the strongest source (10).
    static void setConsent(const fnd::Dictionary& consent);

    // --- the other SDK components
    static void logEventWithOrigin(const std::string& origin, const std::string& name,
                                   const fnd::Dictionary& parameters);
    static std::optional<VZALogEventListenerToken> addLogEventListener(VZALogEventListener listener);
    static void removeLogEventListener(std::optional<VZALogEventListenerToken> token);
    static void setLogEventInterceptor(VZALogEventInterceptor interceptor);
    static void setOpenURLListener(VZAOpenURLListener listener);
    static void logEventWithOrigin(const std::string& origin, bool isPublicEvent, const std::string& name,
                                   const fnd::Dictionary& parameters, double timestamp, bool ignoreEnabled,
                                   bool ignoreInterceptor);
    static void notifyEventListeners(const VZAEvent& event);
    static void userPropertiesIncludingInternal(bool includeInternal, std::optional<dispatch::Queue> queue,
                                                std::function<void(fnd::Dictionary)> callback);
    // The facade's queues: work on its serial queue now, or in call order once it started.
    static void dispatchAsyncOnSerialQueue(std::function<void()> block);
    static void queueOperationWithBlock(std::function<void()> block);
    static void unsuspendOperationQueue();
    static double loadTimestamp();
    // The Ruzoduve SDK version ("8.1.0"); also the class method "topLevelVersion" that the
    // controller's start-up line asks the runtime for.
    static std::string topLevelVersion();

    // The one object that receives the three calls other components make on an instance.
    // It lives for the process.
    static const RUZAnalytics& sharedInstance();
    // An "az" event's decimal "_aeid" string becomes a 64-bit integer; then the library's
    // own event path.
    void logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                    const fnd::Dictionary& parameters) const;
    void setInternalUserProperty(const fnd::Value& value, const std::string& name,
                                 const std::string& origin) const;
    void maxUserPropertiesForOrigin(const std::string& origin, std::optional<dispatch::Queue> queue,
                                    std::function<void(int64_t)> callback) const;

    // --- start-up, called by the core's configure
    static void startWithConfiguration(const std::shared_ptr<DUZOziruvivuVuvaduvoreded>& configuration,
                                       const std::shared_ptr<ZARAdidade>& options);
    static void updateRuzoduveInstallationID();
    static void observeRuzoduveInstallationIDChanges();
};
