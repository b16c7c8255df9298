/*
 * Maps conditional user properties to and from rows of conditional_properties.
 * conditionalUserPropertyFromRow is the one row decoder, used both by the name lookup and by
 * conditionalUserPropertiesWithCondition. Every list query funnels into that method.
 * updateConditionalUserProperty checks the property, builds a record whose value column keeps its
 * own type and whose events are encoded messages, then upserts it keyed by name. The timed-out,
 * expired and triggered queries are fixed WHERE clauses that compare stored timestamps against
 * VZADatabase::now(), bound as a parameter.
 */
#include "analytics/store/VZAConditionalPropertyStore.h"

#include "analytics/messages/VZAPBEvent.h"
#include "analytics/model/VZAMeasurementError.h"
#include "analytics/store/VZADatabase.h"

namespace {

// A stored event column: absent or NULL is no event (true); bytes that do not make an
// event fail the row.
bool VZAConditionalPropertyStoreEvent(const VZASqlRow& row, const char* column, std::optional<VZAEvent>& out,
                                      fnd::Error* error) {
    auto* value = VZASqlColumn(row, column);
    if (!value) return true;
    auto* bytes = VZASqlBlob(*value);
    if (!bytes) {
        return VZAEnsureTrue(false, error, 2,
                             "Failed to convert data to an event. Data must be a NSData instance");
    }
    // Three distinct failures each set code 2 with their own message: a non-blob value, bytes that
    // do not parse, and a proto that does not make an event. out is assigned only after all three
    // pass.
    auto proto = VZAPBEvent::withBuffer(std::span<const uint8_t>(*bytes));
    if (!proto) return VZAEnsureTrue(false, error, 2, "Failed to parse event from data");
    auto event = VZAEvent::fromEventProto(*proto);
    if (!event) return VZAEnsureTrue(false, error, 2, "Failed to initialize event from proto data");
    out = std::move(event);
    return true;
}

// A missing column, or a value VZASqlDouble gives nothing for, reads as 0.
double VZAConditionalPropertyStoreDouble(const VZASqlRow& row, const char* column) {
    auto* value = VZASqlColumn(row, column);
    return value ? VZASqlDouble(*value).value_or(0) : 0;
}

}  // namespace

// Text columns that are missing or not text leave the property's field unset. The four time fields
// default to 0, and the three events are decoded last. The first event that fails to decode makes
// the whole row nullopt, with the error set.
std::optional<VZAConditionalUserProperty> VZAConditionalPropertyStore::conditionalUserPropertyFromRow(
    const VZASqlRow& row, fnd::Error* error) {
    VZAConditionalUserProperty property;
    auto* name = VZASqlColumn(row, "name");
    auto* origin = VZASqlColumn(row, "origin");
    if (name && VZASqlText(*name)) property.setName(*VZASqlText(*name));
    if (origin && VZASqlText(*origin)) property.setOrigin(*VZASqlText(*origin));
    // Text is tried first, then double, then int64. Any other stored type, such as a blob, leaves
    // the value unset, and updateConditionalUserProperty rejects such a property on write.
    if (auto* value = VZASqlColumn(row, "value")) {
        if (auto* text = VZASqlText(*value)) {
            property.setValue(VZAValue(*text));
        } else if (auto* real = std::get_if<double>(value)) {
            property.setValue(VZAValue(*real));
        } else if (auto* integer = std::get_if<int64_t>(value)) {
            property.setValue(VZAValue(*integer));
        }
    }
    property.setCreationTimestamp(VZAConditionalPropertyStoreDouble(row, "creation_timestamp"));
    property.setTriggeredTimestamp(VZAConditionalPropertyStoreDouble(row, "triggered_timestamp"));
    property.setTriggerTimeout(VZAConditionalPropertyStoreDouble(row, "trigger_timeout"));
    property.setTimeToLive(VZAConditionalPropertyStoreDouble(row, "time_to_live"));
    auto* active = VZASqlColumn(row, "active");
    // Any non-zero integer counts as active; a missing or non-integer column reads as inactive.
    property.setActive(active && VZASqlInt64(*active).value_or(0) != 0);
    if (auto* trigger = VZASqlColumn(row, "trigger_event_name"); trigger && VZASqlText(*trigger)) {
        property.setTriggerEventName(*VZASqlText(*trigger));
    }
    std::optional<VZAEvent> triggered, timedOut, expired;
    // These checks short-circuit, so a bad triggered_event stops the other two from being read.
    // The property is dropped rather than returned without that event.
    if (!VZAConditionalPropertyStoreEvent(row, "triggered_event", triggered, error) ||
        !VZAConditionalPropertyStoreEvent(row, "timed_out_event", timedOut, error) ||
        !VZAConditionalPropertyStoreEvent(row, "expired_event", expired, error)) {
        return std::nullopt;
    }
    property.setTriggeredEvent(std::move(triggered));
    property.setTimedOutEvent(std::move(timedOut));
    property.setExpiredEvent(std::move(expired));
    return property;
}

// The callback keeps the first row that converts and returns whether one has been found yet. A row
// that fails to convert leaves found empty, with its error in e. The result is nullopt both when
// no row matches and when the query fails.
std::optional<VZAConditionalUserProperty> VZAConditionalPropertyStore::conditionalUserPropertyWithName(
    const std::string& name, fnd::Error* error) {
    std::optional<VZAConditionalUserProperty> found;
    auto rows = database_.dataTypes("conditional_properties", "name", name, error,
                                    [&](const VZASqlRow& row, fnd::Error* e) {
                                        auto property = conditionalUserPropertyFromRow(row, e);
                                        if (property && !found) found = std::move(property);
                                        return found.has_value();
                                    });
    if (!rows) return std::nullopt;
    return found;
}

// Name, origin and value are checked in that order, each failing with code 3. Events are then
// encoded, failing with code 2. Nothing is written until every check passes, and the upsert is
// keyed by name.
bool VZAConditionalPropertyStore::updateConditionalUserProperty(const VZAConditionalUserProperty& property,
                                                                fnd::Error* error) {
    if (property.name().empty()) {
        return VZAEnsureTrue(false, error, 3,
                             "Received conditional user property with empty name for getting dictionary "
                             "representation");
    }
    if (property.origin().empty()) {
        return VZAEnsureTrue(false, error, 3,
                             "Received conditional user property with empty origin for getting dictionary "
                             "representation");
    }
    if (!property.value()) {
        return VZAEnsureTrue(false, error, 3,
                             "Received conditional user property with nil value for getting dictionary "
                             "representation");
    }
    const auto& value = *property.value();
    VZASqlValue stored;
    // Anything that is neither string nor double is stored through int64Value, which mirrors the
    // decoder's text, double, int64 order.
    if (value.isString()) {
        stored = value.stringValue();
    } else if (value.isDouble()) {
        stored = value.doubleValue();
    } else {
        stored = value.int64Value();
    }
    VZASqlRecord record{{"name", property.name()},
                        {"origin", property.origin()},
                        {"value", stored},
                        {"creation_timestamp", property.creationTimestamp()},
                        {"active", int64_t(property.isActive() ? 1 : 0)},
                        {"trigger_timeout", property.triggerTimeout()},
                        {"triggered_timestamp", property.triggeredTimestamp()},
                        {"time_to_live", property.timeToLive()}};
    // An empty trigger name leaves the column out of the record rather than writing an empty
    // string.
    if (!property.triggerEventName().empty())
        record.emplace_back("trigger_event_name", property.triggerEventName());
    // An absent event adds no column. An encoding failure sets code 2 and returns false, so the
    // lambda's bool tells the caller whether to stop.
    auto addEvent = [&](const char* column, const std::optional<VZAEvent>& event) {
        if (!event) return true;
        auto bytes = event->protoEvent()->protoBuffer();
        if (!bytes)
            return VZAEnsureTrue(false, error, 2, "Failed to encode the conditional property's event");
        record.emplace_back(column, *bytes);
        return true;
    };
    // Short-circuits at the first event that fails to encode, before the upsert, so a failed
    // update writes nothing.
    if (!addEvent("triggered_event", property.triggeredEvent()) ||
        !addEvent("timed_out_event", property.timedOutEvent()) ||
        !addEvent("expired_event", property.expiredEvent())) {
        return false;
    }
    return database_.upsertDataType(record, "conditional_properties", "name", property.name(), 1000, error);
}

// Deletes by name with no empty-name check, unlike updateConditionalUserProperty.
bool VZAConditionalPropertyStore::deleteConditionalUserPropertyWithName(const std::string& name,
                                                                        fnd::Error* error) {
    auto* store = database_.store();
    if (!store) return VZAEnsureTrue(false, error, 2, "Database not open");
    return store->deleteRecord("conditional_properties", "name", name, error);
}

// condition is spliced into the SQL after WHERE, and only values are bound to its ? placeholders.
// An empty condition fails with code 1. A single row that fails to convert fails the whole list,
// with the row decoder's error.
std::optional<std::vector<VZAConditionalUserProperty>>
VZAConditionalPropertyStore::conditionalUserPropertiesWithCondition(const std::string& condition,
                                                                    const VZASqlValues& values,
                                                                    fnd::Error* error) {
    if (condition.empty()) {
        VZASetError(error, 1, "Received empty condition for querying a conditional user property");
        return std::nullopt;
    }
    auto* store = database_.store();
    if (!store) return VZAEnsureTrue(false, error, 2, "Database not open"), std::nullopt;
    // rowid is selected along with every column, but conditionalUserPropertyFromRow does not read
    // it.
    auto rows = store->recordsForQuery("SELECT rowid, * FROM conditional_properties WHERE " + condition,
                                       values, error);
    if (!rows) return std::nullopt;
    std::vector<VZAConditionalUserProperty> out;
    for (const auto& row : *rows) {
        auto property = conditionalUserPropertyFromRow(row, error);
        if (!property) return std::nullopt;
        out.push_back(std::move(*property));
    }
    return out;
}

// A property is timed out when it is inactive and |now - creation| > timeout. For example, created
// at 100 with timeout 50, it is timed out at 151 (51 > 50) but not at 150. Because of abs(), a
// creation time more than the timeout in the future also counts.
std::optional<std::vector<VZAConditionalUserProperty>>
VZAConditionalPropertyStore::timedOutConditionalUserProperties(fnd::Error* error) {
    return conditionalUserPropertiesWithCondition(
        "active=0 and abs(? - creation_timestamp) > trigger_timeout", {VZADatabase::now()}, error);
}

// A property is expired when it is active and |now - triggered| > time to live. For example,
// triggered at 200 with a time to live of 30, it expires at 231 but not at 230.
std::optional<std::vector<VZAConditionalUserProperty>>
VZAConditionalPropertyStore::expiredConditionalUserProperties(fnd::Error* error) {
    return conditionalUserPropertiesWithCondition("active=1 and abs(? - triggered_timestamp) > time_to_live",
                                                  {VZADatabase::now()}, error);
}

// The <= here is the exact complement of the > in timedOutConditionalUserProperties. For an
// inactive property with this trigger name, at 150 in the example above it is still triggerable,
// and at 151 it has timed out.
std::optional<std::vector<VZAConditionalUserProperty>>
VZAConditionalPropertyStore::triggeredConditionalUserProperties(const std::string& eventName,
                                                                fnd::Error* error) {
    if (eventName.empty()) {
        VZASetError(error, 1,
                    "Received nil/empty event name for querying triggered conditional user properties");
        return std::nullopt;
    }
    return conditionalUserPropertiesWithCondition(
        "active=0 and trigger_event_name=? and abs(? - creation_timestamp) <= trigger_timeout",
        {eventName, VZADatabase::now()}, error);
}

// Builds up to two LIKE clauses from escaped text and binds both as parameters. Origin gets no
// wildcard, so it must match whole. With only a prefix of "ab", the condition is "name LIKE ? ||
// '%' ESCAPE '\'", bound to the escaped "ab".
std::optional<std::vector<VZAConditionalUserProperty>>
VZAConditionalPropertyStore::conditionalUserPropertiesWithPrefix(const std::string& prefix,
                                                                 const std::string& origin,
                                                                 fnd::Error* error) {
    std::string condition;
    VZASqlValues values;
    if (!origin.empty()) {
        // The C++ literal '\\' becomes SQL ESCAPE '\', the escape character that
        // VZASqlLikeEscaped's output is matched with.
        condition = "origin LIKE ? ESCAPE '\\'";
        values.emplace_back(std::in_place_type<std::string>, VZASqlLikeEscaped(origin));
    }
    if (!prefix.empty()) {
        if (!condition.empty()) condition += " AND ";
        // The '%' is joined in SQL after binding, so it acts as a wildcard while any '%' escaped
        // in the prefix stays literal.
        condition += "name LIKE ? || '%' ESCAPE '\\'";
        values.emplace_back(std::in_place_type<std::string>, VZASqlLikeEscaped(prefix));
    }
    // Needed because conditionalUserPropertiesWithCondition rejects an empty condition; "1 == 1"
    // matches every row.
    if (condition.empty()) condition = "1 == 1";
    return conditionalUserPropertiesWithCondition(condition, values, error);
}
