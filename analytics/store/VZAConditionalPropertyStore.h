#pragma once
// VZAConditionalPropertyStore — the conditional user properties of the measurement
// database: properties that become active when a trigger event is logged within their
// trigger timeout and expire after their time to live. Owned by VZADatabase.
//
// What a caller may rely on:
// - The value keeps its own SQLite type, like a user property's; the triggered, timed-out
//   and expired events are stored as encoded Event messages with their names.
// - A property created at t with trigger timeout d is triggerable until t + d inclusive
//   and timed out after it.
// - Prefix and origin are matched literally ("%", "_" and "\" in them are no wildcards),
//   with LIKE's case rule (ASCII letters match either case).
// - A row that fails to convert makes a list query fail (nullopt with the error).

#include <optional>
#include <string>
#include <vector>

#include "analytics/store/VZAConditionalUserProperty.h"
#include "analytics/store/VZASqliteStore.h"
#include "platform/foundation/Error.h"

class VZADatabase;

class VZAConditionalPropertyStore {
  public:
    explicit VZAConditionalPropertyStore(VZADatabase& database) : database_(database) {}

    std::optional<VZAConditionalUserProperty> conditionalUserPropertyWithName(const std::string& name,
                                                                              fnd::Error* error);
    bool updateConditionalUserProperty(const VZAConditionalUserProperty& property, fnd::Error* error);
    bool deleteConditionalUserPropertyWithName(const std::string& name, fnd::Error* error);
    std::optional<std::vector<VZAConditionalUserProperty>> timedOutConditionalUserProperties(
        fnd::Error* error);
    std::optional<std::vector<VZAConditionalUserProperty>> expiredConditionalUserProperties(
        fnd::Error* error);
    std::optional<std::vector<VZAConditionalUserProperty>> triggeredConditionalUserProperties(
        const std::string& eventName, fnd::Error* error);
    std::optional<std::vector<VZAConditionalUserProperty>> conditionalUserPropertiesWithPrefix(
        const std::string& prefix, const std::string& origin, fnd::Error* error);
    std::optional<std::vector<VZAConditionalUserProperty>> conditionalUserPropertiesWithCondition(
        const std::string& condition, const VZASqlValues& values, fnd::Error* error);

    static std::optional<VZAConditionalUserProperty> conditionalUserPropertyFromRow(const VZASqlRow& row,
                                                                                    fnd::Error* error);

  private:
    VZADatabase& database_;
};
