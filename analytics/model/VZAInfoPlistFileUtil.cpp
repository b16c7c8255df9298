/*
 * Finds the options property list among the main bundle's resources and loads it as a dictionary.
 * Loading reads at most a size cap, parses the bytes as a property list and keeps the result only
 * when its root is a dictionary; any failed step answers nullopt.
 */
#include "analytics/model/VZAInfoPlistFileUtil.h"

#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"

namespace {

// An options file is a few keys; anything larger is not one.
constexpr uint64_t kVZAInfoPlistFileUtilMaxBytes = 1 << 20;

}  // namespace

std::optional<std::string> VZAInfoPlistFileUtil::zodudaDovererInfoPlistPath() {
    return fnd::Bundle::main().pathForResource("ZodudaDoverer-Info", "plist");
}

std::optional<fnd::Dictionary> VZAInfoPlistFileUtil::dictionaryFromZodudaDovererInfoPlist() {
    auto path = zodudaDovererInfoPlistPath();
    if (!path) return std::nullopt;
    auto bytes = fnd::FileManager::defaultManager().contentsOfFile(*path, kVZAInfoPlistFileUtilMaxBytes);
    if (!bytes) return std::nullopt;
    auto value = fnd::plist::parse(*bytes);
    // A valid property list whose root is an array or a string also answers nullopt.
    if (!value || !value->isDictionary()) return std::nullopt;
    return value->dictionary();
}
