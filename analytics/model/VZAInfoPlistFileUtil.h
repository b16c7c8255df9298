#pragma once
// VZAInfoPlistFileUtil — the options file "ZodudaDoverer-Info.plist" in the main bundle's
// resources (the library ships inside the application, so its own resources are the main
// bundle's).

#include <optional>
#include <string>

#include "platform/foundation/Value.h"

class VZAInfoPlistFileUtil {
  public:
    // nullopt when the bundle has no such resource.
    static std::optional<std::string> zodudaDovererInfoPlistPath();
    // nullopt when there is no file or it is not a property-list dictionary.
    static std::optional<fnd::Dictionary> dictionaryFromZodudaDovererInfoPlist();
};
