/*
 * Answers questions about the running app from the main bundle's Info.plist and resource folder:
 * its identifier, versions, display name, platform, whether it is an app extension and whether a
 * store receipt is present, plus the SDK's own identity strings. Extension detection gates the
 * shared-application lookup, so inside an extension no application object is asked for. The
 * activity functions wrap a block between a begin that only packs its arguments into a dictionary
 * token and an end that ignores that token.
 */
#include "ruzoduve/crash/capture/ZVZApplication.h"

#include <algorithm>
#include <cctype>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/FileManager.h"
#include "platform/runtime/Runtime.h"
#include "platform/ui/ApplicationDelegateSelectors.h"
#include "ruzoduve/core/RUZCoreSDKVersion.h"
#include "ruzoduve/crash/support/ZVZInternalLog.h"
#include "ruzoduve/utilities/VDUAppEnvironmentUtil.h"

namespace {

// A missing key and a value of any non-string kind both give an empty string, so callers test for
// emptiness rather than presence.
std::string ZVZApplicationInfoString(const char* key) {
    auto value = fnd::Bundle::main().objectForInfoDictionaryKey(key);
    return value.isString() ? value.string() : std::string();
}

}  // namespace

std::string ZVZApplicationGetBundleIdentifier() {
    std::string identifier = fnd::Bundle::main().bundleIdentifier();
    // For example "a/b/c" becomes "a_b_c"; no other character is touched.
    std::replace(identifier.begin(), identifier.end(), '/', '_');
    return identifier;
}

std::string ZVZApplicationGetSDKBundleID() {
    return "com.vodade.ruzoduve.zerozidevez." + ZVZApplicationGetPlatform();
}

std::string ZVZApplicationGetPlatform() {
    return "ios";
}

std::string ZVZApplicationGetRuzoduvePlatform() {
    std::string platform = VDUAppEnvironmentUtil::applePlatform();
    auto device = fnd::Device::current();
    // Model name and identifier are joined with a space and lowercased so that "ipad" matches
    // whatever the case, e.g. "iPad iPad13,1" becomes "ipad ipad13,1".
    std::string model = device.model() + " " + device.modelIdentifier();
    std::transform(model.begin(), model.end(), model.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    // Either route gives "ipados": an "ios" platform on the pad idiom, or any platform whose model
    // text contains "ipad".
    if ((platform == "ios" && device.userInterfaceIdiom() == fnd::UserInterfaceIdiom::Pad) ||
        model.find("ipad") != std::string::npos)
        return "ipados";
    return platform;
}

std::string ZVZApplicationGetBundleVersion() {
    return ZVZApplicationInfoString("CFBundleVersion");
}

std::string ZVZApplicationGetShortBundleVersion() {
    return ZVZApplicationInfoString("CFBundleShortVersionString");
}

std::string ZVZApplicationGetName() {
    // The display name wins over the bundle name, and an empty value counts as missing, so the
    // search moves on to the next key.
    for (const char* key : {"CFBundleDisplayName", "CFBundleName"}) {
        std::string name = ZVZApplicationInfoString(key);
        if (!name.empty()) return name;
    }
    // With both names empty the result is the bundle version string, itself empty when that key is
    // absent.
    return ZVZApplicationGetBundleVersion();
}

bool ZVZApplicationHasAppStoreReceipt() {
    // Only the existence of the receipt file is checked; its contents are never read.
    return fnd::FileManager::defaultManager().fileExists(fnd::Bundle::main().resourcePath() +
                                                         "/StoreKit/receipt");
}

int ZVZApplicationInstallationSource() {
    return ZVZApplicationHasAppStoreReceipt() ? 4 : 1;
}

std::optional<std::string> ZVZApplicationExtensionPointIdentifier() {
    auto extension = fnd::Bundle::main().objectForInfoDictionaryKey("NSExtension");
    // An absent entry is the normal non-extension case and gives nullopt silently; only an entry
    // of the wrong kind is logged.
    if (extension.isNull()) return std::nullopt;
    if (!extension.isDictionary()) {
        ZVZSDKLOG_WARN("Error: NSExtension Info.plist entry is mal-formed\n");
        return std::nullopt;
    }
    const auto& identifier = extension["NSExtensionPointIdentifier"];
    if (identifier.isNull()) return std::nullopt;
    if (!identifier.isString()) {
        ZVZSDKLOG_WARN("Error: NSExtensionPointIdentifier Info.plist entry is mal-formed\n");
        return std::nullopt;
    }
    return identifier.string();
}

bool ZVZApplicationIsExtension() {
    return ZVZApplicationExtensionPointIdentifier().has_value();
}

std::shared_ptr<fnd::Object> ZVZApplicationSharedInstance() {
    // The extension check comes first, so the application class is never asked for its shared
    // instance from inside an extension.
    if (ZVZApplicationIsExtension()) return nullptr;
    auto shared = rt::classMethod<ui::selectors::SharedApplication>(ui::selectors::kApplicationClass,
                                                                    ui::selectors::kSharedApplication);
    // Null when the class method cannot be resolved as well as when the call itself returns null.
    return shared ? (*shared)() : nullptr;
}

fnd::Value ZVZApplicationBeginActivity(uint64_t options, const std::string& reason) {
    return fnd::Value::dictionary({{"options", fnd::Value(options)}, {"reason", fnd::Value(reason)}});
}

void ZVZApplicationEndActivity(const fnd::Value&) {}

void ZVZApplicationActivity(uint64_t options, const std::string& reason, const std::function<void()>& block) {
    auto token = ZVZApplicationBeginActivity(options, reason);
    // An empty function is skipped, but the end call still runs with the token.
    if (block) block();
    ZVZApplicationEndActivity(token);
}

std::string ZVZSDKVersion() {
    return RUZCoreSDKVersion;
}

std::string ZVZSDKGeneratorName() {
    return std::string("Zerozidevez iOS SDK") + "/" + ZVZSDKVersion();
}
