#pragma once
// ZVRCOREndpoints — where each upload target's batches are posted.
//
// Targets 1000, 1001 and 1002 post to paths under one base URL: the environment's
// LARKSPAN_TELEMETRY_URL when set, else the main bundle's Info.plist value of
// "LarkspanTelemetryUploadURL", else the local default "https://127.0.0.1:8743" (nothing
// leaves the machine unless configured to). The paths are "/log/v1/kvt", "/log/v1/zll" and
// "/log/v1/csh", after the base's own path. Target 1003 has a fixed local placeholder,
// "https://127.0.0.1/dummy/api/very/long"; target 999 and any other target have none.
// The table is built once per process, on first use.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/foundation/URL.h"

inline constexpr const char* kZVRCOREndpointsBaseURLEnvironmentKey = "LARKSPAN_TELEMETRY_URL";
inline constexpr const char* kZVRCOREndpointsBaseURLInfoKey = "LarkspanTelemetryUploadURL";

class ZVRCOREndpoints {
  public:
    static const std::map<int64_t, fnd::URL>& uploadURLs();
    static std::optional<fnd::URL> uploadURLForTarget(int64_t target);

    // The table as it would be built now (the configuration is read anew): for tests and
    // tools that change the configuration after the table was made.
    static std::map<int64_t, fnd::URL> buildUploadURLs();
};

// The API key of targets 1001 to 1003: 39 characters, assembled when first asked.
std::string ZVRKVTBuildAPIKey();
