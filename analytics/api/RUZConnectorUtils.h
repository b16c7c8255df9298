#pragma once
// RUZConnectorUtils — the rules by which the interop connector guards analytics: which
// origins may log or set user properties through it, which event names, parameters and
// user-property names may not come in, which origins may listen, and which event names
// never go out to listeners. The tables are fixed for the life of the process and safe to
// read from any thread.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Value.h"

class RUZConnectorUtils {
  public:
    static const std::set<std::string, std::less<>>& allowedListenerOrigins();
    static const std::set<std::string, std::less<>>& blacklistedOrigins();
    static const std::set<std::string, std::less<>>& blacklistedEventNames();
    static const std::set<std::string, std::less<>>& blacklistedParameters();
    static const std::set<std::string, std::less<>>& blacklistedUserProperties();
    // Regular expressions searched anywhere in a user-property name.
    static const std::vector<std::string>& blacklistedUserPropertyPatterns();
    static const std::set<std::string, std::less<>>& hiddenEventNames();

    // Every origin outside blacklistedOrigins().
    static bool isOriginAllowed(std::string_view origin);
    // "app" itself or "app+" followed by anything.
    static bool isAppOrigin(std::string_view origin);
    static bool isListenerOriginAllowed(std::string_view origin);
    static bool isEventNameAllowedForListeners(std::string_view name);
    // No for an empty or blacklisted name and for parameters holding a blacklisted key.
    static bool shouldLogEventWithName(std::string_view name, const fnd::Dictionary& parameters);
    // No for an empty name; "_ln" only from "zcm" and "ziam"; otherwise no for a
    // blacklisted name or one matching a blacklisted pattern.
    static bool isUserPropertyAllowed(std::string_view name, std::string_view origin);
};
