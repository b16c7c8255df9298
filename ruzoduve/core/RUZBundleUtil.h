#pragma once
// RUZBundleUtil — the bundles the core looks in: the main bundle, then the SDK's own
// (linked into the app here, so the same bundle, listed once).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Bundle.h"

struct RUZBundleUtil {
    static std::vector<const fnd::Bundle*> relevantBundles();
    static std::optional<std::string> optionsDictionaryPathWithResourceName(
        std::string_view name, std::string_view type, const std::vector<const fnd::Bundle*>& bundles);
    // Whether a bundle's identifier is the identifier, or, in an app extension, the
    // identifier is the bundle's without its last part.
    static bool hasBundleIdentifierPrefix(std::string_view identifier,
                                          const std::vector<const fnd::Bundle*>& bundles);
    // "com.a.b.ext" -> "com.a.b".
    static std::string bundleIdentifierByRemovingLastPartFrom(std::string_view identifier);
    static std::vector<std::string> relevantURLSchemes();
};
