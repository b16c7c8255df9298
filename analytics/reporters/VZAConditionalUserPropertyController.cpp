/*
 * Manages conditional user properties: records that set a user attribute immediately, or once a
 * named trigger event arrives, and that are dropped when they time out or expire. Public setters
 * validate a copy of the record, then schedule work on the scheduler's worker queue through a weak
 * pointer. The worker-queue methods read and write the database inside one transaction and write
 * any resulting event only after it commits. The name-prefix query blocks its caller on a
 * semaphore for up to 30 seconds. Dependencies come from Environment closures, which default to
 * VZAControllerCalls::shared(), and the interop methods translate plain dictionaries to and from
 * records.
 */
#include "analytics/reporters/VZAConditionalUserPropertyController.h"

#include <mutex>

#include "analytics/engine/VZAControllerCalls.h"
#include "analytics/engine/VZAMonitor.h"
#include "analytics/engine/VZAScheduler.h"
#include "analytics/model/VZADataTypeValidator.h"
#include "analytics/model/VZADebugNames.h"
#include "analytics/store/VZADatabase.h"
#include "platform/dispatch/Semaphore.h"

namespace {

// A stored event logged again: the record's origin, not public, its name and parameters.
std::optional<VZAEvent> VZAConditionalUserPropertyControllerEvent(const std::optional<VZAEvent>& stored,
                                                                  const std::string& origin,
                                                                  double timestamp) {
    // A record with no stored event yields nullopt. Otherwise the event keeps its name and
    // parameters but takes the record's origin and the given timestamp, with a false flag and 0.
    if (!stored) return std::nullopt;
    return VZAEvent::make(origin, false, stored->name(), timestamp, 0, stored->parameters());
}

// Both bounds are in seconds and inclusive; the maximum is 180 × 86,400 = 15,552,000.
constexpr double kVZAConditionalUserPropertyMinimumInterval = 0.001;
constexpr double kVZAConditionalUserPropertyMaximumInterval = 15'552'000;  // 180 days
// Seconds the query caller waits on its semaphore.
constexpr double kVZAConditionalUserPropertyQueryTimeout = 30;

VZAMonitor& VZAConditionalUserPropertyControllerMonitor() {
    return *VZAMonitor::shared();
}

std::string VZAConditionalUserPropertyControllerName(const std::string& name) {
    return VZADebugUserPropertyName(name);
}

}  // namespace

// Checks run in order: origin, name, then value only when one is set. A record without a value can
// still pass, which is how removals get through. Trigger timeout and time to live must each lie in
// [0.001, 15,552,000]. For example, a trigger timeout of 0 is logged as 11000 and rejected.
bool VZAIsValidConditionalUserProperty(const VZAConditionalUserProperty& property) {
    int failure = 0;
    if (!VZADataTypeValidator::isValidConditionalUserPropertyOrigin(property.origin(), &failure))
        return false;
    if (!VZADataTypeValidator::isValidConditionalUserPropertyName(property.name(), &failure)) return false;
    if (property.value()) {
        const VZAObject value(*property.value());
        if (!VZADataTypeValidator::isValidConditionalUserPropertyValue(&value, &failure)) return false;
    }
    auto& monitor = VZAConditionalUserPropertyControllerMonitor();
    auto inRange = [](double seconds) {
        return seconds >= kVZAConditionalUserPropertyMinimumInterval &&
               seconds <= kVZAConditionalUserPropertyMaximumInterval;
    };
    if (!inRange(property.triggerTimeout())) {
        monitor.logWithLevel(2, 11000, "Invalid conditional user property trigger timeout",
                             property.triggerTimeout());
        return false;
    }
    if (!inRange(property.timeToLive())) {
        monitor.logWithLevel(2, 11001, "Invalid conditional user property time to live",
                             property.timeToLive());
        return false;
    }
    return true;
}

VZAConditionalUserPropertyController::VZAConditionalUserPropertyController()
    : VZAConditionalUserPropertyController(Environment{}) {}

// Any closure left empty is filled with a default, so callers may override only some dependencies.
VZAConditionalUserPropertyController::VZAConditionalUserPropertyController(Environment environment)
    : environment_(std::move(environment)) {
    if (!environment_.database)
        environment_.database = [] { return VZAControllerCalls::shared().database(); };
    if (!environment_.isEnabled)
        environment_.isEnabled = [] { return VZAControllerCalls::shared().controllerIsEnabled(); };
    if (!environment_.writeEvent)
        environment_.writeEvent = [](VZAEvent event) {
            VZAControllerCalls::shared().writeEventOnWorkerQueue(std::move(event));
        };
    if (!environment_.scheduler)
        environment_.scheduler = [] { return VZAControllerCalls::shared().scheduler(); };
    if (!environment_.now) environment_.now = [] { return VZADatabase::now(); };
}

std::shared_ptr<VZAConditionalUserPropertyController> VZAConditionalUserPropertyController::sharedInstance() {
    // Function-local static, so every call returns the same controller.
    static const auto instance = std::make_shared<VZAConditionalUserPropertyController>();
    return instance;
}

double VZAConditionalUserPropertyController::now() const {
    return environment_.now();
}

// A null property logs 11002 and does nothing. The copy takes the given name before validation,
// overriding the property's own name. The creation time is stamped here on the calling thread, not
// when the worker runs. The weak pointer means queued work neither keeps the controller alive nor
// runs after it is gone. A record with a value goes to the set path, and one without goes to the
// remove path.
void VZAConditionalUserPropertyController::setConditionalUserProperty(
    const VZAConditionalUserProperty* property, const std::string& name) {
    if (!property) {
        VZAConditionalUserPropertyControllerMonitor().logWithLevel(
            2, 11002, "Cannot set nil conditional user property");
        return;
    }
    VZAConditionalUserProperty copy = *property;
    copy.setName(name);
    if (!VZAIsValidConditionalUserProperty(copy)) return;
    copy.setCreationTimestamp(now());
    auto scheduler = environment_.scheduler();
    if (!scheduler) return;
    std::weak_ptr<VZAConditionalUserPropertyController> weak = weak_from_this();
    scheduler->scheduleOnWorkerQueue("VZAConditionalUserPropertyController:88", [weak, copy] {
        auto self = weak.lock();
        if (!self) return;
        if (copy.value())
            self->setConditionalUserPropertyOnWorkerQueue(&copy);
        else
            self->removeConditionalUserPropertyOnWorkerQueue(&copy);
    });
}

// An invalid name returns silently. The record carries only the name and the clear event, and the
// remove path logs that event after deleting the stored record.
void VZAConditionalUserPropertyController::clearConditionalUserPropertyWithClearEvent(
    std::optional<VZAEvent> clearEvent, const std::string& name) {
    int failure = 0;
    if (!VZADataTypeValidator::isValidConditionalUserPropertyName(name, &failure)) return;
    VZAConditionalUserProperty record;
    record.setName(name);
    record.setExpiredEvent(std::move(clearEvent));
    auto scheduler = environment_.scheduler();
    if (!scheduler) return;
    std::weak_ptr<VZAConditionalUserPropertyController> weak = weak_from_this();
    scheduler->scheduleOnWorkerQueue("VZAConditionalUserPropertyController:113", [weak, record] {
        if (auto self = weak.lock()) self->removeConditionalUserPropertyOnWorkerQueue(&record);
    });
}

// Returns nullopt when there is no scheduler or when the worker does not answer within 30 seconds.
// The records and error are written under the Answer's mutex, so a late answer after a time-out
// lands in the shared struct rather than in this frame.
std::optional<std::vector<VZAConditionalUserProperty>>
VZAConditionalUserPropertyController::conditionalUserPropertiesWithNamePrefix(const std::string& prefix,
                                                                              const std::string& origin) {
    auto scheduler = environment_.scheduler();
    if (!scheduler) return std::nullopt;
    // Shared with the block: after a time-out the block may still run, and its answer is
    // then dropped here rather than written into a frame that has returned.
    struct Answer {
        std::mutex mutex;
        std::optional<std::vector<VZAConditionalUserProperty>> records;
        fnd::Error error;
    };
    auto answer = std::make_shared<Answer>();
    dispatch::Semaphore done;
    std::weak_ptr<VZAConditionalUserPropertyController> weak = weak_from_this();
    scheduler->scheduleOnWorkerQueue(
        "VZAConditionalUserPropertyController:161", [weak, answer, done, prefix, origin] {
            auto self = weak.lock();
            // If the controller is gone, analytics is disabled or there is no database, nothing is
            // stored, so the caller gets nullopt.
            if (self) {
                VZADatabase* database = self->environment_.database();
                if (!self->environment_.isEnabled() || !database) {
                    VZAConditionalUserPropertyControllerMonitor().logWithLevel(
                        3, 11005, "Cannot query for conditional user properties. Analytics is disabled");
                } else {
                    fnd::Error error;
                    auto records = database->conditionalProperties().conditionalUserPropertiesWithPrefix(
                        prefix, origin, &error);
                    std::lock_guard lock(answer->mutex);
                    answer->records = std::move(records);
                    answer->error = std::move(error);
                }
            }
            // Signalled on every path, so the caller never waits the full time-out just because
            // nothing was found.
            done.signal();
        });
    const bool answered = done.wait(kVZAConditionalUserPropertyQueryTimeout);
    if (!answered) return std::nullopt;
    std::lock_guard lock(answer->mutex);
    // An error counts as set when its domain is non-empty or its code is non-zero. It is logged
    // only when no records came back.
    if (!answer->records && (!answer->error.domain().empty() || answer->error.code() != 0))
        VZAConditionalUserPropertyControllerMonitor().logWithLevel(
            2, 11006, "Cannot query for conditional user properties. Name prefix, origin, error", prefix,
            origin, answer->error);
    return std::move(answer->records);
}

// Runs on the worker queue. It merges the incoming record with any stored one, activates it when
// it has no trigger event, writes the user attribute for an active record with a value, and saves
// the record, all in one transaction.
void VZAConditionalUserPropertyController::setConditionalUserPropertyOnWorkerQueue(
    const VZAConditionalUserProperty* property) {
    VZAScheduler::checkOnBackgroundThreadWithMethodName("setConditionalUserPropertyOnWorkerQueue");
    auto& monitor = VZAConditionalUserPropertyControllerMonitor();
    if (!environment_.isEnabled()) {
        monitor.logWithLevel(3, 11007, "Cannot set conditional user property. Analytics is disabled");
        return;
    }
    if (!property) {
        monitor.logWithLevel(2, 11008, "Cannot set nil conditional user property on worker queue");
        return;
    }
    VZADatabase* database = environment_.database();
    if (!database) return;
    auto& store = database->conditionalProperties();
    VZAConditionalUserProperty record = *property;
    const std::string debugName = VZAConditionalUserPropertyControllerName(record.name());
    std::optional<VZAEvent> triggered;
    const bool committed = database->performTransaction([&] {
        fnd::Error error;
        auto stored = store.conditionalUserPropertyWithName(record.name(), &error);
        // A query error aborts the transaction. A plain miss with no error means this is a new
        // property.
        if (!stored && (!error.domain().empty() || error.code() != 0)) {
            monitor.logWithLevel(1, 11009, "Cannot query conditional user property. Name, origin, error",
                                 debugName, record.origin(), error);
            return false;
        }
        if (stored && stored->origin() != record.origin())
            monitor.logWithLevel(
                5, 11010,
                "Updating a conditional user property with different origin. Name, origin, saved "
                "origin",
                debugName, record.origin(), stored->origin());
        // An already active stored record keeps its origin, creation time, trigger name, triggered
        // event and trigger timeout. Fields such as value and time to live come from the new
        // record. A record that is not stored as active and has no trigger name becomes active at
        // once, triggered at its creation time. A record with a trigger name and no active stored
        // copy is saved as given, to await processEventOnWorkerQueue.
        const bool storedActive = stored && stored->isActive();
        bool becameActive = false;
        if (storedActive) {
            record.setOrigin(stored->origin());
            record.setCreationTimestamp(stored->creationTimestamp());
            record.setTriggerEventName(stored->triggerEventName());
            record.setTriggeredEvent(stored->triggeredEvent());
            record.setTriggerTimeout(stored->triggerTimeout());
        } else if (record.triggerEventName().empty()) {
            record.setActive(true);
            record.setTriggeredTimestamp(record.creationTimestamp());
            becameActive = true;
        }
        if (record.isActive() && record.value()) {
            fnd::Error propertyError;
            auto attribute = VZAUserAttribute::make(record.origin(), record.name(), *record.value(),
                                                    record.triggeredTimestamp());
            if (attribute && database->userProperties().updateUserAttribute(*attribute, &propertyError))
                monitor.logWithLevel(7, 11012, "User property updated. Name, origin", debugName,
                                     record.origin());
            else
                monitor.logWithLevel(
                    1, 11011,
                    "Cannot update user property from conditional user property. Name, origin, error",
                    debugName, record.origin(), propertyError);
            // The triggered event is produced only when this call activated the record, not when
            // an already active one is updated.
            if (becameActive)
                triggered = VZAConditionalUserPropertyControllerEvent(
                    record.triggeredEvent(), record.origin(), record.triggeredTimestamp());
        }
        // Restores the active flag and original trigger time after the attribute step, so the
        // saved record keeps when it first triggered.
        if (storedActive) {
            record.setActive(true);
            record.setTriggeredTimestamp(stored->triggeredTimestamp());
        }
        fnd::Error saveError;
        // A failed save is logged as 11014, but the transaction still returns true.
        if (store.updateConditionalUserProperty(record, &saveError))
            monitor.logWithLevel(7, 11013, "Conditional user property added. Name, origin", debugName,
                                 record.origin());
        else
            monitor.logWithLevel(
                1, 11014, "Cannot insert user property from conditional user property. Name, origin, error",
                debugName, record.origin(), saveError);
        return true;
    });
    // The event is written after the transaction, and only if it committed.
    if (committed && triggered) environment_.writeEvent(std::move(*triggered));
}

// A missing record is logged at level 4 and counts as committed, but no event is written.
// Otherwise the conditional record is deleted first, and then the user attribute only if the
// record was active. Either failure aborts the transaction.
void VZAConditionalUserPropertyController::removeConditionalUserPropertyOnWorkerQueue(
    const VZAConditionalUserProperty* property) {
    VZAScheduler::checkOnBackgroundThreadWithMethodName("removeConditionalUserPropertyOnWorkerQueue:");
    auto& monitor = VZAConditionalUserPropertyControllerMonitor();
    if (!environment_.isEnabled()) {
        monitor.logWithLevel(3, 11015, "Cannot remove conditional user property. Analytics is disabled");
        return;
    }
    if (!property) {
        monitor.logWithLevel(0, 11016, "Cannot remove nil conditional user property on worker queue");
        return;
    }
    VZADatabase* database = environment_.database();
    if (!database) return;
    auto& store = database->conditionalProperties();
    const std::string debugName = VZAConditionalUserPropertyControllerName(property->name());
    std::optional<VZAEvent> clearEvent;
    const bool committed = database->performTransaction([&] {
        fnd::Error error;
        auto stored = store.conditionalUserPropertyWithName(property->name(), &error);
        if (!stored && (!error.domain().empty() || error.code() != 0)) {
            monitor.logWithLevel(1, 11017,
                                 "Cannot query conditional user property to remove. Name, origin, error",
                                 debugName, property->origin(), error);
            return false;
        }
        if (!stored) {
            monitor.logWithLevel(4, 11018,
                                 "Cannot remove nonexistent conditional user property. Name, origin",
                                 debugName, property->origin());
            return true;
        }
        if (!store.deleteConditionalUserPropertyWithName(property->name(), &error)) {
            monitor.logWithLevel(1, 11019, "Cannot delete conditional user property. Name, origin, error",
                                 debugName, stored->origin(), error);
            return false;
        }
        if (stored->isActive() &&
            !database->userProperties().deleteUserAttributeWithName(property->name(), &error)) {
            monitor.logWithLevel(
                1, 11020,
                "Cannot remove conditional user property. Failed to delete the user property. Name, "
                "origin, error",
                debugName, stored->origin(), error);
            return false;
        }
        // The clear event comes from the caller's record (its expiredEvent), but takes the stored
        // origin and the current time.
        clearEvent =
            VZAConditionalUserPropertyControllerEvent(property->expiredEvent(), stored->origin(), now());
        return true;
    });
    if (committed && clearEvent) environment_.writeEvent(std::move(*clearEvent));
}

// Needs a dictionary with string "origin" and "name". "timestamp" defaults to now(), and
// "parameters" is used only when it is a dictionary.
std::optional<VZAEvent> VZAConditionalUserPropertyController::eventFromDictionary(
    const fnd::Value& value) const {
    if (!value.isDictionary()) return std::nullopt;
    const fnd::Dictionary& dictionary = value.dictionary();
    const fnd::Value* origin = dictionary.find("origin");
    const fnd::Value* name = dictionary.find("name");
    if (!origin || !origin->isString() || !name || !name->isString()) return std::nullopt;
    const fnd::Value* timestamp = dictionary.find("timestamp");
    const double time = timestamp && timestamp->isNumber() ? timestamp->doubleValue() : now();
    VZAParameters parameters;
    if (const fnd::Value* given = dictionary.find("parameters"); given && given->isDictionary())
        parameters = VZAParameters::fromDictionary(given->dictionary());
    return VZAEvent::make(origin->string(), false, name->string(), time, 0, parameters);
}

// Each key is applied only when its type matches. A "value" that is neither a string nor a number
// leaves the value unset, which sends the record down the removal path. A dictionary
// "creationTimestamp" is overwritten when setConditionalUserProperty stamps the current time.
void VZAConditionalUserPropertyController::interopSetConditionalUserProperty(
    const fnd::Dictionary& dictionary) {
    if (dictionary.empty()) return;
    VZAConditionalUserProperty record;
    auto text = [&](const char* key) -> std::optional<std::string> {
        const fnd::Value* v = dictionary.find(key);
        if (!v || !v->isString()) return std::nullopt;
        return v->string();
    };
    auto number = [&](const char* key) -> std::optional<double> {
        const fnd::Value* v = dictionary.find(key);
        if (!v || !v->isNumber()) return std::nullopt;
        return v->doubleValue();
    };
    auto event = [&](const char* key) -> std::optional<VZAEvent> {
        const fnd::Value* v = dictionary.find(key);
        return v ? eventFromDictionary(*v) : std::nullopt;
    };
    if (auto v = text("name")) record.setName(*v);
    if (auto v = text("origin")) record.setOrigin(*v);
    if (const fnd::Value* v = dictionary.find("value")) {
        if (v->isString())
            record.setValue(VZAValue(v->string()));
        else if (v->isNumber())
            record.setValue(VZAValue::valueFromObject(*v));
    }
    if (const fnd::Value* v = dictionary.find("active"); v && v->isNumber()) record.setActive(v->boolValue());
    if (auto v = text("triggerEventName")) record.setTriggerEventName(*v);
    if (auto v = number("triggerTimeout")) record.setTriggerTimeout(*v);
    if (auto v = number("timeToLive")) record.setTimeToLive(*v);
    record.setTriggeredEvent(event("triggeredEvent"));
    record.setTimedOutEvent(event("timedOutEvent"));
    record.setExpiredEvent(event("expiredEvent"));
    if (auto v = number("creationTimestamp")) record.setCreationTimestamp(*v);
    if (auto v = number("triggeredTimestamp")) record.setTriggeredTimestamp(*v);
    const std::string name = record.name();
    setConditionalUserProperty(&record, name);
}

void VZAConditionalUserPropertyController::interopClearConditionalUserProperty(
    const std::string& name, const std::string& origin, const std::string& clearEventName,
    const fnd::Dictionary& clearEventParameters) {
    std::optional<VZAEvent> clearEvent;
    // An empty event name means no clear event is logged on removal.
    if (!clearEventName.empty())
        clearEvent = VZAEvent::make(origin, false, clearEventName, now(), 0,
                                    VZAParameters::fromDictionary(clearEventParameters));
    clearConditionalUserPropertyWithClearEvent(std::move(clearEvent), name);
}

// Keeps only records with a non-empty name and a string value. A failed or timed-out query gives
// an empty vector.
std::vector<fnd::Dictionary> VZAConditionalUserPropertyController::interopConditionalUserProperties(
    const std::string& origin, const std::string& prefix) {
    std::vector<fnd::Dictionary> out;
    auto records = conditionalUserPropertiesWithNamePrefix(prefix, origin);
    if (!records) return out;
    for (const auto& record : *records) {
        if (record.name().empty() || !record.value() || !record.value()->isString()) continue;
        out.push_back(fnd::Dictionary{{"name", fnd::Value(record.name())},
                                      {"value", fnd::Value(record.value()->stringValue())}});
    }
    return out;
}

// In one transaction, handles timed-out records, then expired ones, then those triggered by this
// event's name. Any store failure aborts and yields nullopt. After a commit, the timed-out and
// expired events are written in that order, and the triggered events are returned to the caller
// instead.
std::optional<std::vector<VZAEvent>> VZAConditionalUserPropertyController::processEventOnWorkerQueue(
    const VZAEvent& event, VZADatabase& database, const EventWriter& writeEvent) {
    VZAScheduler::checkOnBackgroundThreadWithMethodName("processEventOnWorkerQueue:");
    auto& monitor = *VZAMonitor::shared();
    auto& store = database.conditionalProperties();
    std::vector<VZAEvent> timedOut, expired, triggered;
    const bool committed = database.performTransaction([&] {
        fnd::Error error;
        auto timedOutRecords = store.timedOutConditionalUserProperties(&error);
        if (!timedOutRecords) {
            monitor.logWithLevel(1, 10001, "Cannot fetch timed out conditional user properties. Error",
                                 error);
            return false;
        }
        for (const auto& record : *timedOutRecords) {
            monitor.logWithLevel(7, 10002, "Conditional user property has timed out. Name", record.name());
            if (!store.deleteConditionalUserPropertyWithName(record.name(), &error)) {
                monitor.logWithLevel(1, 10003, "Cannot delete timed out condition user property. Name, error",
                                     record.name(), error);
                return false;
            }
            if (auto e =
                    VZAConditionalUserPropertyControllerEvent(record.timedOutEvent(), record.origin(), now()))
                timedOut.push_back(std::move(*e));
        }
        auto expiredRecords = store.expiredConditionalUserProperties(&error);
        if (!expiredRecords) {
            monitor.logWithLevel(1, 10004, "Cannot fetch expired conditional user properties. Error", error);
            return false;
        }
        for (const auto& record : *expiredRecords) {
            monitor.logWithLevel(7, 10005, "Conditional user property has expired. Name, expired event",
                                 record.name(),
                                 record.expiredEvent() ? record.expiredEvent()->name() : std::string());
            // For an expired record, the user attribute is deleted before the conditional record.
            if (!database.userProperties().deleteUserAttributeWithName(record.name(), &error)) {
                monitor.logWithLevel(
                    1, 10006,
                    "Cannot remove conditional user property. Failed to delete the user property. "
                    "Name, origin, error",
                    record.name(), record.origin(), error);
                return false;
            }
            if (!store.deleteConditionalUserPropertyWithName(record.name(), &error)) {
                monitor.logWithLevel(1, 10007, "Cannot delete expired condition user property. Name, error",
                                     record.name(), error);
                return false;
            }
            if (auto e =
                    VZAConditionalUserPropertyControllerEvent(record.expiredEvent(), record.origin(), now()))
                expired.push_back(std::move(*e));
        }
        auto triggeredRecords = store.triggeredConditionalUserProperties(event.name(), &error);
        if (!triggeredRecords) {
            monitor.logWithLevel(1, 10008,
                                 "Cannot fetch triggering conditional user properties. Event name, error",
                                 event.name(), error);
            return false;
        }
        for (auto record : *triggeredRecords) {
            // One timestamp is shared by the attribute, the triggered event and the saved record.
            const double triggeredAt = now();
            std::optional<VZAUserAttribute> attribute;
            if (record.value())
                attribute =
                    VZAUserAttribute::make(record.origin(), record.name(), *record.value(), triggeredAt);
            fnd::Error propertyError;
            // A failed attribute write is only logged, and the record is still activated. The
            // value's description is read only on the success branch, where the value is known to
            // exist.
            if (attribute && database.userProperties().updateUserAttribute(*attribute, &propertyError))
                monitor.logWithLevel(7, 10010, "User property updated. Name, origin, value", record.name(),
                                     record.origin(), record.value()->description());
            else
                monitor.logWithLevel(
                    1, 10009,
                    "Cannot update user property from conditional user property. Name, origin, error",
                    record.name(), record.origin(), propertyError);
            if (auto e = VZAConditionalUserPropertyControllerEvent(record.triggeredEvent(), record.origin(),
                                                                   triggeredAt))
                triggered.push_back(std::move(*e));
            record.setActive(true);
            record.setTriggeredTimestamp(triggeredAt);
            if (!store.updateConditionalUserProperty(record, &error)) {
                monitor.logWithLevel(1, 10011, "Cannot update conditional user property. Name, origin, error",
                                     record.name(), record.origin(), error);
                return false;
            }
        }
        return true;
    });
    if (!committed) return std::nullopt;
    if (writeEvent) {
        for (auto& e : timedOut) writeEvent(std::move(e));
        for (auto& e : expired) writeEvent(std::move(e));
    }
    return triggered;
}
