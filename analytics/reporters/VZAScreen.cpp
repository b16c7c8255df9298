/*
 * Builds the screen-view parameters for the screen being entered ("_si"/"_sc"/"_sn") and the one
 * being left ("_pi"/"_pc"/"_pn") from a VZAScreen. Both builders set the instance ID first and add
 * class and name only when VZAScreenPassesCheck accepts them. Only the current-screen builder logs
 * problems with the class name.
 */
#include "analytics/reporters/VZAScreen.h"

#include "analytics/engine/VZAMonitor.h"
#include "analytics/model/VZADataTypeValidator.h"

namespace {

// An absent value fails at once and leaves *failureCode untouched; otherwise the validator's
// failure code is copied out when a pointer is given.
bool VZAScreenPassesCheck(const std::optional<std::string>& text, int* failureCode = nullptr) {
    int failure = 0;
    if (!text) return false;
    const bool valid = VZADataTypeValidator::isValidScreenParameterValue(fnd::Value(*text), &failure);
    if (failureCode) *failureCode = failure;
    return valid;
}

}  // namespace

VZAParameters VZACurrentScreenParameters(const VZAScreen& screen) {
    VZAParameters parameters;
    parameters.set("_si", VZAValue(screen.instanceID()));
    const auto& className = screen.className();
    // This only logs. An absent class skips the "_sc" step entirely, while an empty one still goes
    // on to the validator below.
    if (!className || className->empty())
        VZAMonitor::shared()->logWithLevel(3, 31014, "Screen class name is empty");
    if (className) {
        int failure = 0;
        if (!VZAScreenPassesCheck(className, &failure)) {
            VZAMonitor::shared()->logWithLevel(3, 31015, "Screen class name is invalid. Error code",
                                               int64_t(failure));
            // An early return here drops "_sn" even when the name would pass, so the result holds
            // "_si" alone.
            return parameters;
        }
        parameters.set("_sc", VZAValue(*className));
    }
    if (VZAScreenPassesCheck(screen.name())) parameters.set("_sn", VZAValue(*screen.name()));
    return parameters;
}

VZAParameters VZAPreviousScreenParameters(const VZAScreen& screen) {
    VZAParameters parameters;
    parameters.set("_pi", VZAValue(screen.instanceID()));
    // Unlike the current screen, an empty or invalid previous class is skipped silently, with no
    // log.
    if (screen.className() && !screen.className()->empty() && VZAScreenPassesCheck(screen.className()))
        parameters.set("_pc", VZAValue(*screen.className()));
    if (VZAScreenPassesCheck(screen.name())) parameters.set("_pn", VZAValue(*screen.name()));
    return parameters;
}
