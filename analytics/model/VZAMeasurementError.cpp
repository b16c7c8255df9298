/*
 * Builds measurement-domain errors whose user info holds a description and a monitor context, each
 * only when non-empty. The set and ensure helpers write an error only through a non-null
 * out-pointer. VZAJoinMonitorContexts gathers the contexts of such errors for reporting.
 */
#include "analytics/model/VZAMeasurementError.h"

fnd::Error VZAErrorWithCode(int64_t code, std::string_view description, std::string_view monitorContext) {
    fnd::Dictionary userInfo;
    // Empty strings add no key at all, so readers find the key absent rather than empty.
    if (!description.empty()) userInfo.set(fnd::kErrorDescriptionKey, std::string(description));
    if (!monitorContext.empty()) userInfo.set(kVZAMonitorContextKey, std::string(monitorContext));
    return fnd::Error(kVZAErrorDomain, code, std::move(userInfo));
}

void VZASetError(fnd::Error* error, int64_t code, std::string_view description) {
    if (error) *error = VZAErrorWithCode(code, description);
}

void VZASetErrorWithMonitorContext(fnd::Error* error, int64_t code, std::string_view description,
                                   std::string_view monitorContext) {
    if (error) *error = VZAErrorWithCode(code, description, monitorContext);
}

bool VZAEnsureTrue(bool condition, fnd::Error* error, int64_t code, std::string_view description) {
    // When the condition holds, *error is left untouched.
    if (!condition) VZASetError(error, code, description);
    return condition;
}

std::string VZAJoinMonitorContexts(const std::vector<fnd::Error>& errors) {
    std::string joined;
    bool first = true;
    for (const auto& error : errors) {
        // Errors of other domains are skipped even when they carry the context key.
        if (error.domain() != kVZAErrorDomain) continue;
        const fnd::Value& context = error.userInfo()[kVZAMonitorContextKey];
        if (!context.isString() || context.string().empty()) continue;
        // The comma goes before every entry but the first. For example, "ctx1", a missing context
        // and "ctx2" give "ctx1,ctx2", with no stray commas.
        if (!first) joined += ',';
        joined += context.string();
        first = false;
    }
    return joined;
}
