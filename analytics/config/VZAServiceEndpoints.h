#pragma once
// VZAServiceEndpoints — where the analytics library's requests go: the measurement upload
// ("<analytics base>/a"), the configuration download ("<configuration base>/config/app/…")
// and the deferred deep link ("<ad attribution base>/adlink/conversion/app/deeplink").
//
// What a caller may rely on:
// - Each base comes from its environment variable when set, else from the main bundle's
//   Info.plist key, else the local stand-in "http://127.0.0.1:8750" (tools/analytics-service
//   serves all three paths there): nothing leaves the machine unless configured to.
// - A configured value that is not an http or https URL with a host is ignored (the next
//   source is used); a trailing "/" is dropped. Read anew on every call.

#include <optional>
#include <string>

#include "platform/foundation/URL.h"

inline constexpr const char* kVZAAnalyticsURLEnvironmentKey = "LARKSPAN_ANALYTICS_URL";
inline constexpr const char* kVZAAnalyticsURLInfoKey = "LarkspanAnalyticsUploadURL";
inline constexpr const char* kVZAConfigURLEnvironmentKey = "LARKSPAN_ANALYTICS_CONFIG_URL";
inline constexpr const char* kVZAConfigURLInfoKey = "LarkspanAnalyticsConfigURL";
inline constexpr const char* kVZAAdAttributionURLEnvironmentKey = "LARKSPAN_AD_ATTRIBUTION_URL";
inline constexpr const char* kVZAAdAttributionURLInfoKey = "LarkspanAdAttributionURL";
inline constexpr const char* kVZADefaultServiceBaseURL = "http://127.0.0.1:8750";

class VZAServiceEndpoints {
  public:
    static std::string analyticsBaseURL();
    static std::string configurationBaseURL();
    static std::string adAttributionBaseURL();

    // The measurement upload URL.
    static std::optional<fnd::URL> uploadURL();
    // The experiments fetch path shares the analytics base.
    static std::optional<fnd::URL> experimentsURL();
};
