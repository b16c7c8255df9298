#pragma once
// Facts about the app bundle (the main bundle's Info.plist) and the SDK's identity, for
// the metadata record, the report folders' namespace and the request headers.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Object.h"
#include "platform/foundation/Value.h"

// The bundle identifier with every "/" replaced by "_".
std::string ZVZApplicationGetBundleIdentifier();
// "com.vodade.ruzoduve.zerozidevez.ios"; the queue names derive from it.
std::string ZVZApplicationGetSDKBundleID();
// "ios".
std::string ZVZApplicationGetPlatform();
// "ipados" on a tablet (or a model whose name contains "ipad"), else the app platform.
std::string ZVZApplicationGetRuzoduvePlatform();
std::string ZVZApplicationGetBundleVersion();
std::string ZVZApplicationGetShortBundleVersion();
// "CFBundleDisplayName", else "CFBundleName", else the bundle version.
std::string ZVZApplicationGetName();
bool ZVZApplicationHasAppStoreReceipt();
// 4 with a receipt, 1 without.
int ZVZApplicationInstallationSource();
// "NSExtension"/"NSExtensionPointIdentifier"; nullopt (with a warning in "sdk.log" when
// an entry has the wrong kind) otherwise.
std::optional<std::string> ZVZApplicationExtensionPointIdentifier();
bool ZVZApplicationIsExtension();
// The application object, asked of the application class by selector (so that code that
// may run in an extension never links the toolkit); null in an app extension or when no
// application class answers.
std::shared_ptr<fnd::Object> ZVZApplicationSharedInstance();

// Activities keep the process from idling on the phone; here there is nothing to hold,
// so a token records the request and ending it does nothing.
fnd::Value ZVZApplicationBeginActivity(uint64_t options, const std::string& reason);
void ZVZApplicationEndActivity(const fnd::Value& token);
void ZVZApplicationActivity(uint64_t options, const std::string& reason, const std::function<void()>& block);

// The core SDK version ("8.1.0").
std::string ZVZSDKVersion();
// "Zerozidevez iOS SDK/<version>".
std::string ZVZSDKGeneratorName();
