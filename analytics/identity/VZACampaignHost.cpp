/*
 * Default implementations of VZACampaignHost's non-abstract methods, reading the platform
 * directly: the install check, process arguments, the Info.plist switch and the app delegate via
 * runtime lookups.
 */
#include "analytics/identity/VZACampaignHost.h"

#include "analytics/identity/VZAAEU.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/runtime/Runtime.h"
#include "platform/ui/ApplicationDelegateSelectors.h"

bool VZACampaignHost::isFromAppStore() {
    return VZAAEU::isFAS();
}

std::vector<std::string> VZACampaignHost::launchArguments() {
    return fnd::ProcessInfo::shared().arguments();
}

bool VZACampaignHost::isDeferredDeepLinkSwitchOn() {
    fnd::Value value = fnd::Bundle::main().objectForInfoDictionaryKey(kVZADeferredDeepLinkInfoKey);
    // Only a numeric true enables the switch. An absent key or a string gives false.
    return value.isNumber() && value.boolValue();
}

// Each runtime lookup may fail and returns false before anything is called. true means the
// delegate method was invoked, not that it handled the URL.
bool VZACampaignHost::openURLInAppDelegate(const fnd::URL& url, const fnd::Dictionary& options) {
    namespace sel = ui::selectors;
    auto application = VZAAEU::sharedApplication();
    if (!application) return false;
    auto delegateOf = rt::method<sel::Delegate>(*application, sel::kDelegate);
    if (!delegateOf) return false;
    auto delegate = delegateOf(*application);
    if (!delegate) return false;
    auto openURL = rt::method<sel::OpenURLOptions>(*delegate, sel::kOpenURLOptions);
    if (!openURL) return false;
    openURL(*delegate, *application, url.absoluteString(), options);
    return true;
}
