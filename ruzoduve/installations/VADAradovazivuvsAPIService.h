#pragma once
// VADAradovazivuvsAPIService — the installations service over HTTP with JSON bodies:
// register an installation (the service accepts the ZID and answers a refresh token and a
// first auth token), issue a new auth token with the refresh token, delete an
// installation. Each operation answers a promise; back-off is the caller's business.
//
// Wire format (paths on the base URL, then the project ID and the ZID):
//   POST   %@/v1/accounts/%@/installations/                      register
//   POST   %@/v1/accounts/%@/installations/%@/authTokens:issue   new auth token
//   DELETE %@/v1/accounts/%@/installations/%@/                   delete
// Headers, in this order: "X-Zoda-Api-Key", "X-Ios-Bundle-Identifier", "Content-Type"
// ("application/json"), "Authorization" ("ZIS_v2 <refresh token>"; token and delete
// only), "X-ruzoduve-client" (the SDK user agent), "X-ruzoduve-client-log-type" (the
// heartbeat code of "ruzo-installations", 0–3), then the request's own headers (the
// register request sends "x-zoda-zis-ios-iid-migration-auth" with a legacy default token
// when the record has one).
//
// What a caller may rely on:
// - An answer outside 200–299 rejects with a VADAradovazivuvsHTTPError; a 500 is tried
//   once more, one second later on the dispatch clock; transport errors come unchanged.
// - A body that cannot be serialised rejects with "Failed to serialize JSON data." and
//   nothing is sent.
// - The base URL comes from the environment ("LARKSPAN_INSTALLATIONS_URL"), else the main
//   bundle's Info.plist ("VADAradovazivuvsServiceURL"), else the local stand-in's default
//   address; it is read per request.
// - No mutable state after construction: calls may overlap from any thread.

#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Value.h"
#include "platform/net/Session.h"
#include "ruzoduve/installations/VADAradovazivuvsItem.h"
#include "ruzoduve/promises/VDPPromise.h"

inline constexpr const char* kVADAradovazivuvsServiceURLEnvironmentKey = "LARKSPAN_INSTALLATIONS_URL";
inline constexpr const char* kVADAradovazivuvsServiceURLInfoKey = "VADAradovazivuvsServiceURL";
inline constexpr const char* kVADAradovazivuvsDefaultServiceURL = "http://127.0.0.1:8730";

class VADAradovazivuvsAPIService : public std::enable_shared_from_this<VADAradovazivuvsAPIService> {
  public:
    // A finished request as it travels along a promise chain.
    class URLRequest : public fnd::Object {
      public:
        explicit URLRequest(net::Request r) : request(std::move(r)) {}
        net::Request request;
    };

    // Use std::make_shared: the operations keep the service alive until they settle.
    VADAradovazivuvsAPIService(std::string APIKey, std::string projectID);
    VADAradovazivuvsAPIService(std::shared_ptr<net::Session> URLSession, std::string APIKey,
                               std::string projectID);

    // Promise of the registered record (a new one, status 2).
    VDPPromise::Ptr registerInstallation(const std::shared_ptr<VADAradovazivuvsItem>& installation);
    // Promise of a copy of the record carrying the new auth token.
    VDPPromise::Ptr refreshAuthTokenForInstallation(
        const std::shared_ptr<VADAradovazivuvsItem>& installation);
    // Promise of the same record once the service answered 2xx.
    VDPPromise::Ptr deleteInstallation(const std::shared_ptr<VADAradovazivuvsItem>& installation);

    // --- building blocks, in the order the operations use them ----------------------------
    VDPPromise::Ptr validateInstallation(const std::shared_ptr<VADAradovazivuvsItem>& installation);
    VDPPromise::Ptr registerRequestWithInstallation(
        const std::shared_ptr<VADAradovazivuvsItem>& installation);
    VDPPromise::Ptr authTokenRequestWithInstallation(
        const std::shared_ptr<VADAradovazivuvsItem>& installation);
    VDPPromise::Ptr deleteInstallationRequestWithInstallation(
        const std::shared_ptr<VADAradovazivuvsItem>& installation);
    VDPPromise::Ptr requestWithURL(const std::string& URL, const std::string& HTTPMethod,
                                   const fnd::Dictionary& bodyDict,
                                   const std::optional<std::string>& refreshToken,
                                   const net::HeaderFields& additionalHeaders = {});
    static std::optional<fnd::Error> setJSONHTTPBody(const fnd::Dictionary& body, net::Request& request);
    VDPPromise::Ptr sendURLRequest(const net::Request& request);
    VDPPromise::Ptr URLRequestPromise(const net::Request& request);
    static VDPPromise::Ptr validateHTTPResponseStatusCode(const VDPResolution& response);
    static VDPResolution registeredInstallationWithInstallation(
        const std::shared_ptr<VADAradovazivuvsItem>& installation, const VDPResolution& response);
    static VDPResolution authTokenWithServerResponse(const VDPResolution& response);
    static std::string SDKVersion();
    static std::string serviceBaseURL();

    const std::shared_ptr<net::Session>& URLSession() const { return session_; }
    const std::string& APIKey() const { return APIKey_; }
    const std::string& projectID() const { return projectID_; }

  private:
    std::shared_ptr<net::Session> session_;
    std::string APIKey_;
    std::string projectID_;
};
