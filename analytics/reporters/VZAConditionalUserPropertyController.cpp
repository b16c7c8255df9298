#include "analytics/reporters/VZAConditionalUserPropertyController.h"

#include "analytics/engine/VZAMeasurement.h"
#include "analytics/engine/VZAScheduler.h"
#include "analytics/store/VZADatabase.h"

namespace {

// A stored event logged again: the record's origin, not public, its name and parameters.
std::optional<VZAEvent> VZAConditionalUserPropertyControllerEvent(const std::optional<VZAEvent>& stored,
                                                                  const std::string& origin,
                                                                  double timestamp) {
    if (!stored) return std::nullopt;
    return VZAEvent::make(origin, false, stored->name(), timestamp, 0, stored->parameters());
}

}  // namespace

std::optional<std::vector<VZAEvent>> VZAConditionalUserPropertyController::processEventOnWorkerQueue(
    const VZAEvent& event, VZADatabase& database, const EventWriter& writeEvent) {
    VZAScheduler::checkOnBackgroundThreadWithMethodName("processEventOnWorkerQueue:");
    auto& monitor = *VZAMeasurement::monitor();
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
            if (auto e = VZAConditionalUserPropertyControllerEvent(record.timedOutEvent(), record.origin(),
                                                                   VZADatabase::now()))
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
            if (auto e = VZAConditionalUserPropertyControllerEvent(record.expiredEvent(), record.origin(),
                                                                   VZADatabase::now()))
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
            const double now = VZADatabase::now();
            std::optional<VZAUserAttribute> attribute;
            if (record.value())
                attribute = VZAUserAttribute::make(record.origin(), record.name(), *record.value(), now);
            fnd::Error propertyError;
            if (attribute && database.userProperties().updateUserAttribute(*attribute, &propertyError))
                monitor.logWithLevel(7, 10010, "User property updated. Name, origin, value", record.name(),
                                     record.origin(), record.value()->description());
            else
                monitor.logWithLevel(
                    1, 10009,
                    "Cannot update user property from conditional user property. Name, origin, error",
                    record.name(), record.origin(), propertyError);
            if (auto e =
                    VZAConditionalUserPropertyControllerEvent(record.triggeredEvent(), record.origin(), now))
                triggered.push_back(std::move(*e));
            record.setActive(true);
            record.setTriggeredTimestamp(now);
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
