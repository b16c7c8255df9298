/*
 * Resolves the base URLs for three services, each from an environment variable, else from a string
 * in the main bundle's Info dictionary, else kVZADefaultServiceBaseURL. The two full URLs add a
 * fixed path to the analytics base. Nothing is cached, so every call reads the environment and the
 * bundle again.
 */
#include "analytics/config/VZAServiceEndpoints.h"

#include <cstdlib>

#include "platform/foundation/Bundle.h"

namespace {

// Only text that parses, has an http or https scheme and has a nonempty host passes, so a bare
// path or another scheme makes the caller fall through to the next source.
bool VZAServiceEndpointsUsable(const std::string& base) {
    auto url = fnd::URL::parse(base);
    return url && (url->scheme() == "https" || url->scheme() == "http") && !url->host().empty();
}

std::string VZAServiceEndpointsBase(const char* environmentKey, const char* infoKey) {
    std::string base;
    if (const char* env = std::getenv(environmentKey); env && *env && VZAServiceEndpointsUsable(env)) {
        base = env;
    } else {
        auto value = fnd::Bundle::main().objectForInfoDictionaryKey(infoKey);
        if (value.isString() && VZAServiceEndpointsUsable(value.string())) base = value.string();
    }
    if (base.empty()) base = kVZADefaultServiceBaseURL;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

}  // namespace

std::string VZAServiceEndpoints::analyticsBaseURL() {
    return VZAServiceEndpointsBase(kVZAAnalyticsURLEnvironmentKey, kVZAAnalyticsURLInfoKey);
}

std::string VZAServiceEndpoints::configurationBaseURL() {
    return VZAServiceEndpointsBase(kVZAConfigURLEnvironmentKey, kVZAConfigURLInfoKey);
}

std::string VZAServiceEndpoints::adAttributionBaseURL() {
    return VZAServiceEndpointsBase(kVZAAdAttributionURLEnvironmentKey, kVZAAdAttributionURLInfoKey);
}

std::optional<fnd::URL> VZAServiceEndpoints::uploadURL() {
    return fnd::URL::parse(analyticsBaseURL() + "/a");
}

std::optional<fnd::URL> VZAServiceEndpoints::experimentsURL() {
    return fnd::URL::parse(analyticsBaseURL() + "/sdk-exp");
}
