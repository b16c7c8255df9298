#pragma once
// RUZAnalyticsConnector — analytics as the other Ruzoduve components reach it: the object
// the app's container hands out for RUZAnalyticsInterop. Through it a component logs
// events under its own origin, sets user properties, manages conditional user properties,
// reads user properties and the user-property limit, and listens to analytics events. The
// rules it guards analytics with are RUZConnectorUtils'.
//
// What a caller may rely on:
// - load() registers the class with the runtime and offers the interop as a lazy component
//   whose creation never asks to be kept: every request to a container makes a new
//   connector, and each component's listeners live in the connector it holds.
// - One facade subscription per connector: the first listener subscribes, the removal of
//   the last one (or the connector's end) unsubscribes; a later registration subscribes
//   again.
// - Delivery runs on three queues: the facade's serial queue filters and looks up the
//   listener, the connector queue simplifies the parameters, the main queue calls the
//   listener. A listener hears its own origin's events and the app's, never hidden names.
// - Registering and unregistering may run on any thread, during delivery too: the table is
//   guarded by a mutex and delivery reads a snapshot of it. A listener removed after an
//   event was looked up may still hear that one event.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analytics/api/VZAAnalyticsEventListeners.h"
#include "analytics/model/VZAValue.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Object.h"
#include "ruzoduve/core/RUZAnalyticsInterop.h"

inline constexpr const char* kRUZAnalyticsConnectorLibraryName = "ruzo-analytics";
inline constexpr const char* kRUZAnalyticsConnectorLibraryVersion = "8.0.0";
inline constexpr const char* kRUZAnalyticsConnectorQueueLabel = "com.vodade.analytics_connector.queue";
// How long maxUserProperties() waits for analytics' answer.
inline constexpr double kRUZAnalyticsConnectorMaxUserPropertiesWait = 10.0;

class RUZAnalyticsConnector : public fnd::Object, public RUZAnalyticsInterop {
    struct Tag {};

  public:
    // Once per process, before the app is configured.
    static void load();
    static std::vector<std::shared_ptr<ZIZOravudero>> componentsToRegister();
    static std::shared_ptr<RUZAnalyticsConnector> make();
    explicit RUZAnalyticsConnector(Tag) {}
    ~RUZAnalyticsConnector() override;

    // The serial queue every connector shares (lives for the process).
    static dispatch::Queue connectorQueue();

    // --- RUZAnalyticsInterop
    void setConditionalUserProperty(const fnd::Dictionary& property) override;
    void clearConditionalUserProperty(const std::string& name, const std::string& origin,
                                      const std::string& clearEventName,
                                      const fnd::Dictionary& clearEventParameters) override;
    std::vector<fnd::Dictionary> conditionalUserProperties(const std::string& origin,
                                                           const std::string& propertyNamePrefix) override;
    int64_t maxUserProperties(const std::string& origin) override;
    void getUserPropertiesWithCallback(std::function<void(fnd::Dictionary)> callback) override;
    void logEventWithOrigin(const std::string& origin, const std::string& name,
                            const fnd::Dictionary& parameters) override;
    void setUserPropertyWithOrigin(const std::string& origin, const std::string& name,
                                   const fnd::Value& value) override;
    void registerAnalyticsListener(std::weak_ptr<RUZAnalyticsInteropListener> listener,
                                   const std::string& origin) override;
    void unregisterAnalyticsListenerWithOrigin(const std::string& origin) override;

    // Numbers and strings as they are (a VZAValue as its int64, double or string); every
    // other value, arrays included, is left out.
    static fnd::Dictionary simplifiedParametersFromEventParameters(const VZAParameters& parameters);

    // The facade subscription's token; none while no listener is registered.
    std::optional<VZALogEventListenerToken> logEventListener() const;
    // The registered origins, in registration order.
    std::vector<std::string> listenerOrigins() const;

  private:
    using Listener = std::weak_ptr<RUZAnalyticsInteropListener>;
    // On the facade's serial queue.
    static void deliver(const std::weak_ptr<RUZAnalyticsConnector>& connector, const VZAEvent& event);
    std::optional<Listener> listenerForOrigin(const std::string& origin) const;
    std::vector<Listener> listenersSnapshot() const;

    mutable std::mutex mutex_;
    std::optional<VZALogEventListenerToken> logEventListener_;
    std::vector<std::pair<std::string, Listener>> listeners_;
};
