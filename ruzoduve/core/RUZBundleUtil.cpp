#include "ruzoduve/core/RUZBundleUtil.h"

#include "ruzoduve/utilities/VDUAppEnvironmentUtil.h"

std::vector<const fnd::Bundle*> RUZBundleUtil::relevantBundles() {
    return {&fnd::Bundle::main()};
}

std::optional<std::string> RUZBundleUtil::optionsDictionaryPathWithResourceName(
    std::string_view name, std::string_view type, const std::vector<const fnd::Bundle*>& bundles) {
    for (const fnd::Bundle* b : bundles)
        if (auto path = b->pathForResource(name, type)) return path;
    return std::nullopt;
}

bool RUZBundleUtil::hasBundleIdentifierPrefix(std::string_view identifier,
                                              const std::vector<const fnd::Bundle*>& bundles) {
    const bool extension = VDUAppEnvironmentUtil::isAppExtension();
    for (const fnd::Bundle* b : bundles) {
        std::string own = b->bundleIdentifier();
        if (own == identifier) return true;
        if (extension && bundleIdentifierByRemovingLastPartFrom(own) == identifier) return true;
    }
    return false;
}

std::string RUZBundleUtil::bundleIdentifierByRemovingLastPartFrom(std::string_view identifier) {
    size_t dot = identifier.rfind('.');
    if (dot == std::string_view::npos) return "";
    return std::string(identifier.substr(0, dot));
}

std::vector<std::string> RUZBundleUtil::relevantURLSchemes() {
    std::vector<std::string> out;
    for (const fnd::Bundle* b : relevantBundles())
        for (const auto& type : b->objectForInfoDictionaryKey("CFBundleURLTypes").array())
            for (const auto& scheme : type["CFBundleURLSchemes"].array())
                if (scheme.isString()) out.push_back(scheme.string());
    return out;
}
