#pragma once
// Errors of the measurement library: the domain "com.vodade.zav.measurement.ErrorDomain",
// a description under fnd::kErrorDescriptionKey and a short context for the monitor under
// "VZAMonitorContext", each only when non-empty. The Set/Ensure helpers fill an optional
// out-parameter the way the store and the engine report failures step by step.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Error.h"

inline constexpr const char* kVZAErrorDomain = "com.vodade.zav.measurement.ErrorDomain";
inline constexpr const char* kVZAMonitorContextKey = "VZAMonitorContext";

fnd::Error VZAErrorWithCode(int64_t code, std::string_view description, std::string_view monitorContext = {});

// Each sets *error when error is non-null.
void VZASetError(fnd::Error* error, int64_t code, std::string_view description);
void VZASetErrorWithMonitorContext(fnd::Error* error, int64_t code, std::string_view description,
                                   std::string_view monitorContext);

// True when the condition holds; else sets the error and answers false.
bool VZAEnsureTrue(bool condition, fnd::Error* error, int64_t code, std::string_view description);
// The same for "the object is present" (a pointer or an optional).
template <typename T>
bool VZAEnsureNotNil(const T& object, fnd::Error* error, int64_t code, std::string_view description) {
    return VZAEnsureTrue(static_cast<bool>(object), error, code, description);
}

// The non-empty monitor contexts of the measurement-domain errors, in order, joined with
// ","; "" when there are none.
std::string VZAJoinMonitorContexts(const std::vector<fnd::Error>& errors);
