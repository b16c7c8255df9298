/*
 * Carries an event from any thread onto the measurement worker queue and through the steps that
 * decide whether it is written. logEventWithOrigin only captures its arguments and schedules
 * logEventOnWorkerQueueWithOrigin, which builds the event, adds default and screen parameters, and
 * sends it either to the interceptor or to logEventOnWorkerQueue. That path, like
 * handleEventOnWorkerQueue and handleInternalEventOnWorkerQueue, ends in
 * processEventOnWorkerQueue. There the safelist, session, subscription, conditional-property and
 * rollout steps work on one event object in place before the writer stores it. Derived events are
 * written after the event itself, and updateSchedule runs last.
 */
#include "analytics/engine/VZAEventIntake.h"

#include <algorithm>

#include "analytics/engine/VZAEventWriter.h"
#include "analytics/engine/VZAMonitor.h"
#include "analytics/engine/VZAScheduler.h"
#include "analytics/model/VZADebugNames.h"
#include "analytics/model/VZANameTables.h"
#include "analytics/model/VZAPersistedConfig.h"
#include "analytics/reporters/VZAConditionalUserPropertyController.h"
#include "analytics/reporters/VZAScreenViewReporter.h"
#include "analytics/reporters/VZASessionReporter.h"
#include "analytics/store/VZADatabase.h"

void VZAEventIntake::logEventWithOrigin(std::string origin, bool isPublicEvent, std::string name,
                                        VZAParameters parameters, double timestamp, bool enabled,
                                        bool ignoreEnabled, bool ignoreInterceptor,
                                        VZALogEventInterceptor interceptor,
                                        std::optional<VZAParameters> addedScreenParameters) {
    // Every argument is moved into the closure, so nothing the caller owns is read after return.
    // The work runs later on the worker, through the measurement it is handed rather than through
    // this object.
    measurement_.scheduleOnWorkerQueue(
        "VZAMeasurement:2106",
        [origin = std::move(origin), isPublicEvent, name = std::move(name),
         parameters = std::move(parameters), timestamp, enabled, ignoreEnabled, ignoreInterceptor,
         interceptor = std::move(interceptor), screen = std::move(addedScreenParameters)](VZAMeasurement& m) {
            m.intake().logEventOnWorkerQueueWithOrigin(origin, isPublicEvent, name, parameters, timestamp,
                                                       enabled, ignoreEnabled, ignoreInterceptor, interceptor,
                                                       screen);
        });
}

void VZAEventIntake::logEventOnWorkerQueueWithOrigin(const std::string& origin, bool isPublicEvent,
                                                     const std::string& name, const VZAParameters& given,
                                                     double timestamp, bool enabled, bool ignoreEnabled,
                                                     bool ignoreInterceptor,
                                                     const VZALogEventInterceptor& interceptor,
                                                     const std::optional<VZAParameters>& screen) {
    // Default event parameters are merged only when ignoreInterceptor is false and the name is not
    // "_err". The merged set is what gets logged if the build fails.
    VZAParameters parameters = given;
    if (!ignoreInterceptor && name != "_err")
        parameters = measurement_.parametersWithAddedDefaultEventParameters(given);
    // An empty result means no event could be built from these values. It is logged and dropped
    // here, so neither the pipeline nor the listeners see it.
    auto event = VZAEvent::make(origin, isPublicEvent, name, timestamp, 0, parameters);
    if (!event) {
        VZAMonitor::shared()->logWithLevel(1, 23219, "Attempted to log nil event. Origin, name, parameters",
                                           origin, VZADebugEventName(name), VZADebugParameters(parameters));
        return;
    }
    // Screen parameters go onto the built event only when they are present and non-empty.
    if (screen && !screen->empty()) event->addScreenParameters(*screen);

    // The first match decides the route. Collection off and not ignored, origin "az", or the names
    // "_xa" and "_xu" go to the pipeline without listeners. Non-public events, a missing
    // interceptor or ignoreInterceptor go to the pipeline with listeners. Only what is left
    // reaches the interceptor. For example, origin "app", public, enabled, interceptor set and not
    // ignored misses all three tests, so the interceptor is called and nothing is stored.
    if (!enabled && !ignoreEnabled) return logEventOnWorkerQueue(std::move(*event), false);
    if (origin == "az" || name == "_xa" || name == "_xu")
        return logEventOnWorkerQueue(std::move(*event), false);
    if (!isPublicEvent || !interceptor || ignoreInterceptor)
        return logEventOnWorkerQueue(std::move(*event), true);
    // The interceptor gets the merged parameters with each screen entry set over them, not the
    // built event. On this path the event is neither written nor passed to listeners.
    VZAParameters intercepted = parameters;
    if (screen)
        for (const auto& [key, value] : *screen) intercepted.set(key, value);
    interceptor(origin, name, intercepted, timestamp);
}

void VZAEventIntake::logEventOnWorkerQueue(VZAEvent event, bool notifyEventListeners) {
    if (!notifyEventListeners) return handleEventOnWorkerQueue(std::move(event));
    // Listeners get a copy taken before the pipeline, because processEventOnWorkerQueue may
    // replace or drop the event. They are called after it even when it was dropped.
    VZAEvent asBuilt = event;
    handleEventOnWorkerQueue(std::move(event));
    notifyListeners(asBuilt);
}

void VZAEventIntake::notifyListeners(const VZAEvent& event) {
    // With no notifier set, no listener is called.
    if (const auto& notifier = measurement_.collaborators().eventListenerNotifier) notifier(event);
}

// An empty optional is logged and ignored on the calling thread. A present event is handed to the
// measurement's handleEventOnWorkerQueue on the worker, skipping defaults, screen parameters, the
// interceptor and listeners here.
void VZAEventIntake::logEvent(std::optional<VZAEvent> event) {
    if (!event) {
        VZAMonitor::shared()->logWithLevel(4, 23048, "Attempted to log nil event");
        return;
    }
    measurement_.scheduleOnWorkerQueue("VZAMeasurement:2212",
                                       [event = std::move(*event)](VZAMeasurement& m) mutable {
                                           m.handleEventOnWorkerQueue(std::move(event));
                                       });
}

void VZAEventIntake::handleInternalEventOnWorkerQueue(VZAEvent event) {
    // Defaults are applied onto the event itself unless its name is "_err", and an empty default
    // set leaves it untouched.
    if (event.name() != "_err") {
        auto defaults = measurement_.parametersWithAddedDefaultEventParameters({});
        if (!defaults.empty()) event.applyParameters(defaults);
    }
    // Listeners get the event as the pipeline left it, with the flags the write set.
    processEventOnWorkerQueue(event);
    notifyListeners(event);
}

// The event is a local taken by value, so whatever the pipeline changes or drops is not reported
// back to the caller.
void VZAEventIntake::handleEventOnWorkerQueue(VZAEvent event) {
    processEventOnWorkerQueue(event);
}

void VZAEventIntake::processEventOnWorkerQueue(VZAEvent& event) {
    // Any of these can end the call in order: collection off or no database, a safelist miss, a
    // duplicate subscription, a duplicate "_ssr". The session step never drops the event. A failed
    // conditional-property step only loses its derived events.
    VZAScheduler::checkOnBackgroundThreadWithMethodName("handleEventOnWorkerQueue:");
    auto& monitor = *VZAMonitor::shared();
    if (!measurement_.isEnabled() || !measurement_.database()) {
        monitor.logWithLevel(7, 23049, "Analytics is disabled. Event not logged");
        return;
    }
    // A passing event is replaced by its flagged copy, so every later step and the write see
    // za_safelisted.
    auto safelisted = eventAfterSafelistingEvent(event);
    if (!safelisted) return;
    event = std::move(*safelisted);
    // The session step runs before subscription dedupe, so a background duplicate subscription
    // still extends or starts a session before it is dropped.
    processSessionFromEvent(event);
    if (!dedupeSubscriptionEvent(event)) return;

    std::vector<VZAEvent> derived;
    // Events the controller returns are written only after this event. An empty optional means the
    // step failed: the event is kept and nothing derived follows.
    auto& controller = measurement_.conditionalUserPropertyController();
    auto triggered = controller.processEventOnWorkerQueue(
        event, *measurement_.database(),
        [this](VZAEvent e) { measurement_.writeEventOnWorkerQueue(std::move(e)); });
    if (triggered)
        derived = std::move(*triggered);
    else
        monitor.logWithLevel(4, 23050, "Unable to process conditional user property. Event name, origin",
                             VZADebugEventName(event.name()), event.origin());

    // Rollout dedupe comes after the conditional step, so an "_ssr" dropped here may already have
    // fired property triggers.
    if (shouldDropDuplicatedSessionStartWithRolloutEvent(event)) return;
    // Only "_ae" events are replaced, by a copy carrying the stored rollouts. Any other event goes
    // on unchanged.
    if (auto enriched = appExceptionEventWithRuzoduveFeatureRollouts(event)) event = std::move(*enriched);

    // The write order is the event, then the "_ssr" that follows an "_s", then derived events,
    // then the upload schedule. For example, an "_s" with "a,b" stored writes "_s" and then "_ssr"
    // with "_ffr" set to "a,b".
    measurement_.writer().markAndWriteEventOnWorkerQueue(event);
    writeSessionStartEventOnWorkerQueue(event);
    for (auto& extra : derived) measurement_.writeEventOnWorkerQueue(std::move(extra));
    measurement_.updateSchedule();
}

// A missing or empty safelist passes the event unchanged and unflagged. Otherwise only listed
// names pass, each with za_safelisted set to 1. For example, with the safelist {"song_loaded"},
// "loop_set" is dropped with a log and "song_loaded" passes flagged.
std::optional<VZAEvent> VZAEventIntake::eventAfterSafelistingEvent(const VZAEvent& event) {
    const auto& safelist = measurement_.safelistedEvents();
    if (!safelist || safelist->empty()) return event;
    if (std::find(safelist->begin(), safelist->end(), event.name()) == safelist->end()) {
        VZAMonitor::shared()->logWithLevel(3, 23174,
                                           "Event dropped. Reason: not whitelisted. Event name, origin",
                                           event.name(), event.origin());
        return std::nullopt;
    }
    VZAParameters parameters = event.parameters();
    parameters.set("za_safelisted", VZAValue(int64_t(1)));
    auto copy = event.copyWithParameters(parameters);
    // If the flagged copy cannot be built, the event is dropped without a log.
    if (!copy) return std::nullopt;
    return copy;
}

// This only acts in the background: when the screen view reporter reports the app active, or no
// session reporter exists, nothing happens.
void VZAEventIntake::processSessionFromEvent(const VZAEvent& event) {
    if (VZAScreenViewReporter::sharedInstance()->isAppActive()) return;
    auto reporter = measurement_.sessionReporter();
    if (!reporter) return;
    auto& monitor = *VZAMonitor::shared();
    // An "extend_session" of int64 1 either starts a session at the event's timestamp, when the
    // current one expired, or extends the live one. Any other value under that key only logs, and
    // the parameter stays on the event.
    if (const VZAObject* extend = event.parameters().find("extend_session")) {
        const VZAValue* value = VZAObjectValue(*extend);
        if (value && value->isInt64() && value->int64Value() == 1) {
            if (reporter->isSessionExpired())
                measurement_.reportSessionStartOnWorkerQueueWithTimestamp(event.timestamp(), true);
            else
                reporter->extendSession();
        } else {
            monitor.logWithLevel(
                3, 23179,
                "extend_session is a reserved parameter. To extend or start a session in the "
                "background, set an event parameter {@'extend_session': @1}");
        }
    }
    // A session still expired here, because there was no extend request, has the "_sid", "_sno"
    // and "_se" user properties removed inside one transaction. The first failed delete logs and
    // returns false, skipping the remaining deletes.
    if (!reporter->isSessionExpired()) return;
    auto& database = *measurement_.database();
    database.performTransaction([&] {
        struct Step {
            const char* name;
            int64_t code;
            const char* text;
        };
        static const Step steps[] = {
            {"_sid", 23177, "Failed to remove session ID user property on session expiration. Error"},
            {"_sno", 23178, "Failed to remove session number user property on session expiration. Error"},
            {"_se", 23192,
             "Failed to remove session user engagement user property on session expiration. Error"},
        };
        for (const auto& step : steps) {
            fnd::Error error;
            if (!database.userProperties().deleteUserAttributeWithName(step.name, &error)) {
                monitor.logWithLevel(2, step.code, step.text, error);
                return false;
            }
        }
        return true;
    });
}

// Non-subscription events and those without an int64 "_did" pass untouched. The ID is stored as
// its decimal text, and an insert result of 0 drops the event as a duplicate. For example, "_did"
// 41, 41, then 42 keeps the first and third.
bool VZAEventIntake::dedupeSubscriptionEvent(const VZAEvent& event) {
    if (!VZAIsSubscriptionEvent(event.name(), event.parameters())) return true;
    const VZAValue* did = event.parameters().value("_did");
    if (!did || !did->isInt64()) return true;
    auto& monitor = *VZAMonitor::shared();
    auto& purchases = measurement_.database()->purchases();
    const VZAObject* product = event.parameters().find("product_id");
    VZALogContext productID = product ? VZALogContext(VZAObjectPlain(*product)) : VZALogContext();
    fnd::Error error;
    auto inserted = purchases.insertIfNotDuplicateSubscriptionID(std::to_string(did->int64Value()), &error);
    if (inserted && *inserted == 0) {
        monitor.logWithLevel(
            4, 23182, "Event dropped. Reason: Subscription purchase is a duplicate. Product ID", productID);
        return false;
    }
    // A failed insert only logs. The event goes on, and the over-limit cut is still tried.
    if (!inserted)
        monitor.logWithLevel(2, 23181, "Failed to save subscription ID. Product ID, error", productID, error);
    fnd::Error cutError;
    auto deleted = purchases.deleteSubscriptionsOverLimit(&cutError);
    if (!deleted) {
        // Keeping the event: the subscription is new (or could not be checked); an older
        // row left over the limit is harmless and goes with the next cut.
        monitor.logWithLevel(5, 23183, "Failed to delete older subscription records. Error", cutError);
        return true;
    }
    // Only a positive count of removed rows is logged.
    if (*deleted > 0)
        monitor.logWithLevel(5, 23184, "Deleted older subscription records beyond limit", *deleted);
    return true;
}

// Only "_ssr" can be dropped. When the stored rollouts are a string, the event is a duplicate if
// its "_ffr" is an equal string. When nothing is stored, it is a duplicate if "_ffr" is missing or
// an empty string. For example, with nothing stored, "_ssr" with "a,b" passes and stores "a,b",
// and the next one with "a,b" is dropped.
bool VZAEventIntake::shouldDropDuplicatedSessionStartWithRolloutEvent(const VZAEvent& event) {
    if (event.name() != "_ssr") return false;
    auto& persisted = *measurement_.persistedConfig();
    const fnd::Value stored = persisted.ruzoduveFeatureRollouts();
    const VZAObject* object = event.parameters().find("_ffr");
    const VZAValue* value = object ? VZAObjectValue(*object) : nullptr;
    const bool isString = value && value->isString();
    const bool duplicate = stored.isString() ? (isString && value->stringValue() == stored.string())
                                             : (!object || (isString && value->stringValue().empty()));
    if (duplicate) {
        VZAMonitor::shared()->logWithLevel(8, 23191, "Feature rollouts value is a duplicate, dropping event");
        return true;
    }
    // A kept event stores its non-empty string "_ffr" or clears the store otherwise, so a
    // non-string "_ffr" also clears it before the log below.
    if (isString && !value->stringValue().empty())
        persisted.setRuzoduveFeatureRollouts(value->stringValue());
    else
        persisted.setRuzoduveFeatureRollouts(std::nullopt);
    if (object && !isString)
        VZAMonitor::shared()->logWithLevel(
            2, 23190, "Unable to process ruzoduve feature rollouts, value is not a string.");
    return false;
}

// Returns empty for names other than "_ae" or when no string is stored, and the caller then keeps
// the event as it was.
std::optional<VZAEvent> VZAEventIntake::appExceptionEventWithRuzoduveFeatureRollouts(const VZAEvent& event) {
    if (event.name() != "_ae") return std::nullopt;
    const fnd::Value stored = measurement_.persistedConfig()->ruzoduveFeatureRollouts();
    if (!stored.isString()) return std::nullopt;
    VZAParameters parameters = event.parameters();
    parameters.set("_ffr", VZAValue(stored.string()));
    return event.copyWithParameters(parameters);
}

// Called after every processed event's write. Only an "_s" with a stored rollout string adds an
// "_ssr" event with origin "auto", stamped now, that carries the string.
void VZAEventIntake::writeSessionStartEventOnWorkerQueue(const VZAEvent& event) {
    VZAScheduler::checkOnBackgroundThreadWithMethodName("writeSessionStartEventOnWorkerQueue:");
    if (event.name() != "_s") return;
    const fnd::Value stored = measurement_.persistedConfig()->ruzoduveFeatureRollouts();
    if (!stored.isString()) return;
    VZAParameters parameters;
    parameters.set("_ffr", VZAValue(stored.string()));
    // If make fails, no rollout event is written and nothing is logged.
    auto rollout = VZAEvent::make("auto", false, "_ssr", VZADatabase::now(), 0, parameters);
    if (rollout) measurement_.writeEventOnWorkerQueue(std::move(*rollout));
}
