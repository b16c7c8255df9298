/*
 * Implements the interop object that components use for analytics. Each call applies
 * RUZConnectorUtils' rules, then forwards to the VZAAnalytics facade or to the conditional
 * user-property controller. Listener registration keeps an origin-to-listener table under mutex_
 * and holds at most one facade subscription per connector. The subscription's callback, deliver(),
 * captures only a weak pointer, so the subscription never keeps the connector alive. Delivery
 * copies the event, simplifies its parameters on the shared connector queue and calls listeners on
 * the main queue; the destructor ends the subscription.
 */
#include "analytics/api/RUZAnalyticsConnector.h"

#include <atomic>

#include "analytics/api/RUZConnectorUtils.h"
#include "analytics/api/VZAAnalytics.h"
#include "analytics/reporters/VZAConditionalUserPropertyController.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/runtime/Runtime.h"
#include "ruzoduve/core/VIROzo.h"

namespace {

constexpr const char* kRUZAnalyticsConnectorClassName = "RUZAnalyticsConnector";

// The "_cis" value of a campaign event from each integrating component.
const char* RUZAnalyticsConnectorIntegration(const std::string& origin) {
    // Only these four origins tag their "_cmp" events; nullptr for any other origin means no
    // "_cis" is added, as for "zlx".
    if (origin == "zcm") return "zcm_integration";
    if (origin == "zdl") return "zdl_integration";
    if (origin == "ziam") return "ziam_integration";
    if (origin == "zrc") return "zrc_integration";
    return nullptr;
}

std::optional<fnd::Value> RUZAnalyticsConnectorSimplified(const VZAObject& object) {
    // A VZAValue keeps its own type: an int64 stays an integer and a double stays a double, so 7
    // and 0.25 reach listeners as Int and Double.
    if (const VZAValue* value = VZAObjectValue(object)) {
        switch (value->valueType()) {
            case VZAValue::Double:
                return fnd::Value(value->doubleValue());
            case VZAValue::Int64:
                return fnd::Value(value->int64Value());
            case VZAValue::String:
                return fnd::Value(value->stringValue());
            case VZAValue::Array:
                // Arrays have no simple form, so they are dropped together with their key.
                return std::nullopt;
        }
        // Reached only for a value type outside the cases above.
        return std::nullopt;
    }
    // A plain value is kept when it is a number or a string; per the tests a bool passes as a
    // number here, while arrays and data are left out.
    const fnd::Value& plain = VZAObjectPlain(object);
    if (plain.isNumber() || plain.isString()) return plain;
    return std::nullopt;
}

}  // namespace

void RUZAnalyticsConnector::load() {
    static std::once_flag once;
    std::call_once(once, [] {
        rt::registerClass({kRUZAnalyticsConnectorClassName,
                           "NSObject",
                           {kDADOduvovoProtocol, "RUZAnalyticsInterop"},
                           sizeof(RUZAnalyticsConnector)});
        rt::addClassMethod<RUZComponentsToRegister>(kRUZAnalyticsConnectorClassName, "componentsToRegister",
                                                    [] { return componentsToRegister(); });
        // The library name and version registered here appear in the user agent as
        // "ruzo-analytics/8.0.0".
        VIROzo::registerInternalLibrary(kRUZAnalyticsConnectorClassName, kRUZAnalyticsConnectorLibraryName,
                                        kRUZAnalyticsConnectorLibraryVersion);
    });
}

std::vector<std::shared_ptr<ZIZOravudero>> RUZAnalyticsConnector::componentsToRegister() {
    // Never kept: each request makes a connector of its own.
    auto creation = [](ZIZOravuderoContainer&, bool*) -> std::shared_ptr<fnd::Object> { return make(); };
    // Lazy timing with no dependencies; the creation callback never writes its bool* argument.
    return {ZIZOravudero::componentWithProtocol(RUZAnalyticsInterop::protocol(), RUZInstantiationTimingLazy,
                                                {}, creation)};
}

std::shared_ptr<RUZAnalyticsConnector> RUZAnalyticsConnector::make() {
    // make() gives every connector a shared_ptr owner, which registerAnalyticsListener's
    // shared_from_this() needs.
    return std::make_shared<RUZAnalyticsConnector>(Tag{});
}

RUZAnalyticsConnector::~RUZAnalyticsConnector() {
    // A subscription outliving its connector would only ever find nobody to tell.
    std::optional<VZALogEventListenerToken> token;
    {
        // The token is copied under the lock and the facade is called after the lock is released,
        // so mutex_ is not held inside the facade.
        std::lock_guard lock(mutex_);
        token = logEventListener_;
    }
    // With no subscription nothing is removed here, unlike unregisterAnalyticsListenerWithOrigin,
    // which passes the empty token on.
    if (token) VZAAnalyticsEventListeners::shared().removeLogEventListener(token);
}

dispatch::Queue RUZAnalyticsConnector::connectorQueue() {
    // Lives for the process: answers may still arrive while it exits.
    static const auto* queue = new dispatch::Queue(dispatch::Queue::serial(kRUZAnalyticsConnectorQueueLabel));
    return *queue;
}

// --- conditional user properties

void RUZAnalyticsConnector::setConditionalUserProperty(const fnd::Dictionary& property) {
    // An empty dictionary is ignored before the controller is even looked up.
    if (property.empty()) return;
    if (auto controller = VZAConditionalUserPropertyController::sharedInstance())
        controller->interopSetConditionalUserProperty(property);
}

void RUZAnalyticsConnector::clearConditionalUserProperty(const std::string& name, const std::string& origin,
                                                         const std::string& clearEventName,
                                                         const fnd::Dictionary& clearEventParameters) {
    if (auto controller = VZAConditionalUserPropertyController::sharedInstance())
        controller->interopClearConditionalUserProperty(name, origin, clearEventName, clearEventParameters);
}

std::vector<fnd::Dictionary> RUZAnalyticsConnector::conditionalUserProperties(
    const std::string& origin, const std::string& propertyNamePrefix) {
    auto controller = VZAConditionalUserPropertyController::sharedInstance();
    // With no controller the answer is an empty list, not an error.
    return controller ? controller->interopConditionalUserProperties(origin, propertyNamePrefix)
                      : std::vector<fnd::Dictionary>{};
}

// --- user properties

int64_t RUZAnalyticsConnector::maxUserProperties(const std::string& origin) {
    struct Answer {
        // Atomic because the callback writes it on the connector queue while the calling thread
        // reads it.
        std::atomic<int64_t> count{0};
        dispatch::Semaphore arrived;
    };
    // Shared with the callback: a late answer must find it alive.
    auto answer = std::make_shared<Answer>();
    VZAAnalytics::maxUserPropertiesForOrigin(origin, connectorQueue(), [answer](int64_t count) {
        answer->count = count;
        answer->arrived.signal();
    });
    // Blocks the calling thread for up to 10 seconds. The answer is delivered on connectorQueue(),
    // so a call made on that queue always times out and returns 0.
    if (!answer->arrived.wait(kRUZAnalyticsConnectorMaxUserPropertiesWait)) return 0;
    return answer->count;
}

void RUZAnalyticsConnector::getUserPropertiesWithCallback(std::function<void(fnd::Dictionary)> callback) {
    // false leaves internal properties out; the callback runs on the connector queue.
    VZAAnalytics::userPropertiesIncludingInternal(false, connectorQueue(), std::move(callback));
}

void RUZAnalyticsConnector::setUserPropertyWithOrigin(const std::string& origin, const std::string& name,
                                                      const fnd::Value& value) {
    // Both the origin and the name must pass. Per the tests, "app" is refused, and "_ln" is
    // accepted from "ziam" but not from "zlx".
    if (!RUZConnectorUtils::isOriginAllowed(origin) ||
        !RUZConnectorUtils::isUserPropertyAllowed(name, origin))
        return;
    VZAAnalytics::setInternalUserProperty(value, name, origin);
}

// --- events

void RUZAnalyticsConnector::logEventWithOrigin(const std::string& origin, const std::string& name,
                                               const fnd::Dictionary& parameters) {
    // Refused events are dropped silently, with no monitor message; per the tests this covers the
    // origins "app", "auto" and "az" and parameters such as "_dbg".
    if (!RUZConnectorUtils::isOriginAllowed(origin) ||
        !RUZConnectorUtils::shouldLogEventWithName(name, parameters))
        return;
    // A copy because the parameters are const, and the additions below must not reach the caller's
    // dictionary.
    fnd::Dictionary copy = parameters;
    // Added after the test above, so a component cannot set "_r" itself while the crash
    // event carries it.
    if (name == "_cmp") {
        if (const char* integration = RUZAnalyticsConnectorIntegration(origin))
            copy.set("_cis", fnd::Value(integration));
    } else if (name == "_ae" && origin == "zlx") {
        copy.set("_r", fnd::Value(int64_t{1}));
    }
    // The facade's stamped path: the event keeps its place among the calls by its call time.
    VZAAnalytics::logEventWithOrigin(origin, false, name, VZAParameters::fromDictionary(copy));
}

// --- listeners

void RUZAnalyticsConnector::registerAnalyticsListener(std::weak_ptr<RUZAnalyticsInteropListener> listener,
                                                      const std::string& origin) {
    // An expired listener or a disallowed origin returns before the lock, so neither can create a
    // subscription.
    if (listener.expired() || !RUZConnectorUtils::isListenerOriginAllowed(origin)) return;
    std::lock_guard lock(mutex_);
    // Already subscribed: a known origin has its listener replaced in place and keeps its
    // position, while a new origin is appended.
    if (logEventListener_) {
        for (auto& [known, kept] : listeners_) {
            if (known == origin) {
                kept = std::move(listener);
                return;
            }
        }
        listeners_.emplace_back(origin, std::move(listener));
        return;
    }
    // No subscription means this is the first listener, so the table starts from empty.
    listeners_.clear();
    listeners_.emplace_back(origin, std::move(listener));
    // shared_from_this() requires a shared_ptr owner, as make() provides. The callback holds only
    // this weak pointer, so the facade's subscription never keeps the connector alive and the
    // destructor can still unsubscribe.
    std::weak_ptr<RUZAnalyticsConnector> weak =
        std::static_pointer_cast<RUZAnalyticsConnector>(shared_from_this());
    // Subscribing under the lock keeps the facade's additions and removals in the order of
    // this connector's registrations.
    logEventListener_ = VZAAnalyticsEventListeners::shared().addLogEventListener(
        [weak](const VZAEvent& event) { deliver(weak, event); });
}

void RUZAnalyticsConnector::unregisterAnalyticsListenerWithOrigin(const std::string& origin) {
    std::lock_guard lock(mutex_);
    // Removes every entry of that origin; an unknown origin removes nothing but still reaches the
    // check below.
    std::erase_if(listeners_, [&](const auto& entry) { return entry.first == origin; });
    // Other origins still listen, so the single subscription stays.
    if (!listeners_.empty()) return;
    // Without a subscription this hands the facade no token, which it reports.
    VZAAnalyticsEventListeners::shared().removeLogEventListener(logEventListener_);
    logEventListener_.reset();
}

std::optional<VZALogEventListenerToken> RUZAnalyticsConnector::logEventListener() const {
    std::lock_guard lock(mutex_);
    return logEventListener_;
}

std::vector<std::string> RUZAnalyticsConnector::listenerOrigins() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> origins;
    for (const auto& entry : listeners_) origins.push_back(entry.first);
    return origins;
}

std::optional<RUZAnalyticsConnector::Listener> RUZAnalyticsConnector::listenerForOrigin(
    const std::string& origin) const {
    std::lock_guard lock(mutex_);
    // Returns the first match; registration keeps each origin at most once.
    for (const auto& [known, listener] : listeners_)
        if (known == origin) return listener;
    return std::nullopt;
}

std::vector<RUZAnalyticsConnector::Listener> RUZAnalyticsConnector::listenersSnapshot() const {
    std::lock_guard lock(mutex_);
    std::vector<Listener> out;
    out.reserve(listeners_.size());
    // Copies the weak pointers so callers can use them after the lock is released.
    for (const auto& entry : listeners_) out.push_back(entry.second);
    return out;
}

fnd::Dictionary RUZAnalyticsConnector::simplifiedParametersFromEventParameters(
    const VZAParameters& parameters) {
    fnd::Dictionary out;
    // Entries without a simple form are skipped, so the result can have fewer keys than the input.
    for (const auto& [name, object] : parameters)
        if (auto simple = RUZAnalyticsConnectorSimplified(object)) out.set(name, std::move(*simple));
    return out;
}

void RUZAnalyticsConnector::deliver(const std::weak_ptr<RUZAnalyticsConnector>& weak, const VZAEvent& event) {
    // The name filter runs first, so hidden names never reach the connector queue.
    if (!RUZConnectorUtils::isEventNameAllowedForListeners(event.name())) return;
    auto connector = weak.lock();
    if (!connector) return;
    std::optional<Listener> listener = connector->listenerForOrigin(event.origin());
    // An event whose origin has no listener goes on only when it counts as an app origin; per the
    // tests "app+ztm" does.
    if (!listener && !RUZConnectorUtils::isAppOrigin(event.origin())) return;
    // The strong reference is dropped before queueing, so pending deliveries never keep the
    // connector alive.
    connector.reset();
    // Copied because the closures run after deliver() returns, when the reference given here may
    // no longer be valid; both closures share this one copy.
    auto copy = std::make_shared<const VZAEvent>(event);
    connectorQueue().async([weak, copy, listener = std::move(listener)]() mutable {
        auto parameters = simplifiedParametersFromEventParameters(copy->parameters());
        dispatch::Queue::main().async(
            [weak, copy, listener = std::move(listener), parameters = std::move(parameters)] {
                // The origin's listener was fixed at lookup. For app events the listeners are read
                // only now, on the main queue, so a listener registered since the lookup also
                // hears them.
                std::vector<Listener> targets;
                if (listener) {
                    targets.push_back(*listener);
                } else if (auto connector = weak.lock()) {
                    // An app event: whoever listens at this moment.
                    targets = connector->listenersSnapshot();
                }
                // Listeners are called outside mutex_, from a snapshot, so a listener may register
                // or unregister from inside messageTriggered; expired listeners are skipped.
                for (const auto& target : targets)
                    if (auto strong = target.lock()) strong->messageTriggered(copy->name(), parameters);
            });
    });
}
