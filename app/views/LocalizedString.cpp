/*
 * Looks a key up with the placeholder as the default, so an absent key and a placeholder
 * translation both log and return the key.
 */
#include "app/views/LocalizedString.h"

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Log.h"

namespace {
constexpr const char* kMissing = "?????";
}

std::string LocalizedString(std::string_view key) {
    std::string text = fnd::Bundle::main().localizedString(key, kMissing);
    if (text == kMissing) {
        std::string k(key);
        fnd::logf(fnd::LogLevel::Notice, ">>> Missing string localization for key: %s", k.c_str());
        return k;
    }
    return text;
}

// A null key is looked up as an empty string.
std::string LocalizedStringFromUTF8(const char* key) { return LocalizedString(key ? key : ""); }
