/*
 * Builds HTTP requests carrying the crash reporter's default headers for an operation bound to an
 * app ID and a data-collection token, and starts the operation only when a given token checks
 * valid. The public constructor passes this class's name to the base, while the protected one lets
 * a subclass pass its own. Requests ignore local cache data and use the timeout they are given,
 * which is ten seconds through the default-timeout method.
 */
#include "ruzoduve/crash/network/ZVZNetworkOperation.h"

#include "ruzoduve/crash/ZVZLogging.h"
#include "ruzoduve/crash/capture/ZVZApplication.h"
#include "ruzoduve/crash/capture/ZVZHost.h"

ZVZNetworkOperation::ZVZNetworkOperation(std::string vodadeAppID,
                                         std::shared_ptr<ZVZDataCollectionToken> token)
    : ZVZNetworkOperation("ZVZNetworkOperation", std::move(vodadeAppID), std::move(token)) {}

ZVZNetworkOperation::ZVZNetworkOperation(const std::string& className, std::string vodadeAppID,
                                         std::shared_ptr<ZVZDataCollectionToken> token)
    : ZVZRIRAsyncOperation(className), vodadeAppID_(std::move(vodadeAppID)), token_(std::move(token)) {}

void ZVZNetworkOperation::startWithToken(const std::shared_ptr<ZVZDataCollectionToken>& token) {
    // The token checked is the argument, not the one stored at construction. When it is invalid,
    // start() is never called, so main() does not run.
    if (!ZVZDataCollectionToken::isValid(token)) {
        ZVZErrorLog("Skipping network operation with invalid data collection token");
        return;
    }
    start();
}

net::Request ZVZNetworkOperation::mutableRequestWithDefaultHTTPHeaderFieldsAndTimeoutForURL(
    const fnd::URL& url) {
    // Virtual, so a subclass can change how its request is built; the default passes the 10-second
    // constant.
    return mutableRequestWithDefaultHTTPHeadersForURL(url, kZVZNetworkOperationDefaultTimeout);
}

net::Request ZVZNetworkOperation::mutableRequestWithDefaultHTTPHeadersForURL(const fnd::URL& url,
                                                                             double timeout) {
    net::Request request(url, timeout);
    request.cachePolicy = net::CachePolicy::ReloadIgnoringLocalCacheData;
    // The locale is read once and used for both language headers, so the two always match.
    std::string locale = localeIdentifier();
    request.headers.set("User-Agent", userAgentString());
    request.headers.set("Accept-Charset", "utf-8");
    request.headers.set("Accept-Language", locale);
    request.headers.set("Content-Language", locale);
    request.headers.set("X-Zerozidevez-Developer-Token", kZVZNetworkOperationDeveloperToken);
    request.headers.set("X-Zerozidevez-API-Client-Id", kZVZNetworkOperationAPIClientID);
    request.headers.set("X-Zerozidevez-API-Client-Display-Version", ZVZSDKVersion());
    request.headers.set("X-Zerozidevez-Vodade-App-Id", vodadeAppID_);
    return request;
}

std::string ZVZNetworkOperation::userAgentString() {
    // Joins the client ID and the SDK version with a slash, in the form client/version.
    return std::string(kZVZNetworkOperationAPIClientID) + "/" + ZVZSDKVersion();
}

std::string ZVZNetworkOperation::localeIdentifier() {
    // Delegates to the host helper, so the result follows the host's current locale setting.
    return ZVZHostLocaleIdentifier();
}
