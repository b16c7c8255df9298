#pragma once
// ZVZNetworkOperation — an asynchronous operation bound to a Vodade app ID and a
// data-collection token, which builds requests carrying the crash reporter's default
// headers. Started with startWithToken(): without a valid token it logs
// "Skipping network operation with invalid data collection token" and is not started.
//
// Default headers, in this order: "User-Agent" (userAgentString()), "Accept-Charset"
// "utf-8", "Accept-Language" and "Content-Language" (the current locale's identifier),
// "X-Zerozidevez-Developer-Token", "X-Zerozidevez-API-Client-Id",
// "X-Zerozidevez-API-Client-Display-Version" (the SDK version) and
// "X-Zerozidevez-Vodade-App-Id". Requests ignore any local cache.

#include <memory>
#include <optional>
#include <string>

#include "platform/net/HttpMessage.h"
#include "ruzoduve/crash/ZVZDataCollectionToken.h"
#include "ruzoduve/crash/network/ZVZRIRAsyncOperation.h"

inline constexpr const char* kZVZNetworkOperationAPIClientID = "com.vodade.ruzoduve.zerozidevez.ios";
inline constexpr const char* kZVZNetworkOperationDeveloperToken = "3f9a0c6e1d27b5840e6fa2c9d1b7348e05c6a9f2";
inline constexpr double kZVZNetworkOperationDefaultTimeout = 10.0;

class ZVZNetworkOperation : public ZVZRIRAsyncOperation {
  public:
    // Subclasses are made through their own factories; the app ID must be present (the
    // factories answer null without one).
    ZVZNetworkOperation(std::string vodadeAppID, std::shared_ptr<ZVZDataCollectionToken> token);

    const std::shared_ptr<ZVZDataCollectionToken>& token() const { return token_; }
    const std::string& vodadeAppID() const { return vodadeAppID_; }

    void startWithToken(const std::shared_ptr<ZVZDataCollectionToken>& token);

    virtual net::Request mutableRequestWithDefaultHTTPHeaderFieldsAndTimeoutForURL(const fnd::URL& url);
    net::Request mutableRequestWithDefaultHTTPHeadersForURL(const fnd::URL& url, double timeout);
    static std::string userAgentString();
    static std::string localeIdentifier();

  protected:
    // A subclass gives its class name, after which its lock is named.
    ZVZNetworkOperation(const std::string& className, std::string vodadeAppID,
                        std::shared_ptr<ZVZDataCollectionToken> token);

  private:
    const std::string vodadeAppID_;
    const std::shared_ptr<ZVZDataCollectionToken> token_;
};
