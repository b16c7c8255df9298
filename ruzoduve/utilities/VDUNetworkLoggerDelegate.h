#pragma once
// The logger delegate of the SDK's HTTP client and its per-request sessions: every message
// has a level, a numeric code (printed "I-NET%06ld"), a text (which may be missing) and
// context objects (nil shows as "(nil)").

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ruzoduve/promises/VDPResolution.h"
#include "ruzoduve/utilities/VDULogger.h"

class VDUNetworkLoggerDelegate {
  public:
    virtual ~VDUNetworkLoggerDelegate() = default;
    virtual void VDUNetwork_logWithLevel(VDULoggerLevel level, int64_t messageCode,
                                         const std::optional<std::string>& message,
                                         const std::vector<VDPResolution>& contexts) = 0;
    virtual void VDUNetwork_logWithLevel(VDULoggerLevel level, int64_t messageCode,
                                         const std::optional<std::string>& message,
                                         const VDPResolution& context) = 0;
    virtual void VDUNetwork_logWithLevel(VDULoggerLevel level, int64_t messageCode,
                                         const std::optional<std::string>& message) = 0;
};

inline constexpr const char* kVDUNetworkErrorDomain = "com.vdu.network.ErrorDomain";
inline constexpr const char* kVDUNetworkErrorContextKey = "Context";
inline constexpr const char* kVDUNetworkBackgroundSessionPrefix = "com.vdu.network.background-upload";

enum VDUNetworkErrorCode : int64_t {
    VDUNetworkErrorCodeInvalidURL = 1,
    VDUNetworkErrorCodeSessionCreation = 2,
    VDUNetworkErrorCodeCompression = 3,
    VDUNetworkErrorCodeRequestCreation = 4,
    VDUNetworkErrorCodeEmptyResponse = 5,
};

inline fnd::Error VDUNetworkError(int64_t code, const std::string& context) {
    fnd::Dictionary info;
    info.set(kVDUNetworkErrorContextKey, context);
    return fnd::Error(kVDUNetworkErrorDomain, code, std::move(info));
}
