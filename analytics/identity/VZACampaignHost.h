#pragma once
// VZACampaignHost — what the campaign classes (VZACampaignTracker, VZADeferredDeepLink)
// need of the measurement controller that owns them: its worker queue, identity facts, the
// internal-event and user-property pipeline, its network client and upload schedule, and
// the app delegate. The controller implements it; tests give a double.
//
// The defaults of the non-abstract methods read the platform: the App Store test, the
// launch arguments, the Info.plist switch of the deferred deep link, and the app
// delegate's "application:openURL:options:" through the runtime.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/identity/VZAIdentity.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/URL.h"
#include "platform/foundation/Value.h"

class VDUNetwork;
class VZAPersistedConfig;
class VZAMeasurementSettings;

inline constexpr const char* kVZADeferredDeepLinkInfoKey = "VODADE_ANALYTICS_DEFERRED_DEEP_LINK_ENABLED";

class VZACampaignHost {
  public:
    virtual ~VZACampaignHost() = default;

    // The worker queue: its label (the open-URL entry refuses to run there) and the one
    // way work is put on it.
    virtual dispatch::Queue workerQueue() = 0;
    virtual void scheduleOnWorkerQueue(const std::string& blockID, std::function<void()> block) = 0;

    // Identity.
    virtual bool iOS14OrAbove() = 0;
    virtual std::optional<std::string> resettableDeviceID() = 0;
    virtual VZAAppleConsentStatus appleConsentStatus() = 0;
    virtual bool hasLimitedAdTracking() = 0;
    virtual bool limitedAdTracking() = 0;
    virtual std::string bundleID() = 0;
    virtual std::shared_ptr<VZAPersistedConfig> persistedConfig() = 0;
    // The measurement configuration's values in force.
    virtual std::shared_ptr<VZAMeasurementSettings> settings() = 0;

    // Worker queue: the controller's pipelines. The event goes to the event listeners there.
    virtual void setUserPropertyInDatabaseOnWorkerQueue(const std::string& name, const fnd::Value& value,
                                                        const std::string& origin,
                                                        double timestampSeconds) = 0;
    virtual void handleInternalEventOnWorkerQueue(const std::string& origin, const std::string& name,
                                                  const fnd::Dictionary& parameters,
                                                  double timestampSeconds) = 0;

    // The network client, the one-request-at-a-time flag and the upload schedule.
    virtual std::shared_ptr<VDUNetwork> network() = 0;
    virtual void setNetworkRequestPending(bool pending) = 0;
    virtual bool shouldUseBackgroundSession() = 0;
    virtual void updateSchedule() = 0;

    // Platform facts.
    virtual bool isFromAppStore();
    virtual std::vector<std::string> launchArguments();
    virtual bool isDeferredDeepLinkSwitchOn();
    // Main thread: hands the URL to the app delegate's "application:openURL:options:";
    // false when there is no application, no delegate or the delegate lacks that form.
    virtual bool openURLInAppDelegate(const fnd::URL& url, const fnd::Dictionary& options);
};
