/*
 * Turns internal event, parameter and user-property names into log text that pairs a name table's
 * public name with the internal one, and renders a parameter set as a sorted block of such lines.
 * VZADebugName does the table lookup; the three name wrappers each feed it their own table, and
 * VZADebugParameters uses the parameter wrapper for every entry. The lookup runs only while
 * VZADebugNamesEnabled holds, and that is checked again on each call.
 */
#include "analytics/model/VZADebugNames.h"

#include <strings.h>

#include <algorithm>
#include <vector>

#include "analytics/engine/VZAMonitor.h"
#include "analytics/model/VZAEventParameterRules.h"
#include "platform/runtime/Runtime.h"

namespace {

bool VZADebugNamesEnabled() {
    // Both conditions must hold: the monitor's debug mode and the presence of the runtime class
    // "RUZAnalytics". If either is missing, every name comes back unchanged.
    return VZAMonitor::shared()->isDebugModeEnabled() && rt::classExists("RUZAnalytics");
}

}  // namespace

std::string VZADebugName(std::string_view name, const VZANameTable& table) {
    // Only names starting with '_' are looked up, so a name such as "purchase" comes back as it is
    // without consulting the monitor.
    if (name.empty() || table.empty() || name[0] != '_') return std::string(name);
    if (!VZADebugNamesEnabled()) return std::string(name);
    const std::string* match = nullptr;
    // The scan looks for entries whose second member equals the name. The first match whose public
    // name lacks the "ruzoduve_" prefix ends the scan; otherwise the last prefixed match is kept.
    for (const auto& [publicName, shortName] : table) {
        if (shortName != name) continue;
        match = &publicName;
        if (!publicName.starts_with("ruzoduve_")) break;
    }
    if (!match) return std::string(name);
    return *match + " (" + std::string(name) + ")";
}

std::string VZADebugEventName(std::string_view name) {
    return VZADebugName(name, VZAPublicToInternalEventNames());
}

std::string VZADebugParameterName(std::string_view name) {
    return VZADebugName(name, VZAEventParameterShortNames());
}

std::string VZADebugUserPropertyName(std::string_view name) {
    // The "_exp_" case is checked before VZADebugName, so it applies even while debug names are
    // off.
    if (name.starts_with("_exp_")) return "experiment_id (" + std::string(name) + ")";
    return VZADebugName(name, VZAUserPropertyShortNames());
}

std::string VZADebugParameters(const VZAParameters& parameters) {
    if (!VZADebugNamesEnabled()) return fnd::Value(parameters.toDictionary()).description();
    std::vector<std::string> lines;
    for (const auto& [name, object] : parameters) {
        std::string valueText = fnd::Value(VZAObjectPlain(object)).description();
        const VZAValue* value = VZAObjectValue(object);
        if (name == "_err" && value && value->isInt64()) {
            std::string errorName = VZAEventErrorCodeName(value->int64Value());
            valueText = errorName.empty() ? std::to_string(value->int64Value())
                                          : errorName + " (" + std::to_string(value->int64Value()) + ")";
        }
        lines.push_back("    " + VZADebugParameterName(name) + " = " + valueText + ";\n");
    }
    // Each line starts with four spaces and the debug name, so comparing whole lines with
    // strcasecmp orders by name. Lines that compare equal keep the parameters' own order.
    std::stable_sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
        return strcasecmp(a.c_str(), b.c_str()) < 0;
    });
    std::string text = "{\n";
    for (const auto& line : lines) text += line;
    return text + "}";
}
