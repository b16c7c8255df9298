/*
 * Sends the installations service its three calls, register, token issue and delete, for one
 * installation item, and parses what comes back. Each public operation is a promise chain: a
 * request is built on a low-priority global queue, sent through the shared URL session, its HTTP
 * status is checked, and then the body is parsed into a registered item, a new stored token or,
 * for delete, the unchanged item. A failure at any step ends the chain with that error. Only a
 * server error of code 500 is retried, once, after one second. The base URL comes from an
 * environment variable, then a main-bundle info key, then a built-in default, and is read again
 * for every request. Operations capture shared_from_this(), so the service must be owned by a
 * shared_ptr, and it stays alive until the chain finishes.
 */
#include "ruzoduve/installations/VADAradovazivuvsAPIService.h"

#include <cstdlib>

#include "platform/dispatch/Clock.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Json.h"
#include "ruzoduve/core/RUZCoreSDKVersion.h"
#include "ruzoduve/core/RUZHeartbeatInfo.h"
#include "ruzoduve/core/RUZLogger.h"
#include "ruzoduve/core/VIROzo.h"
#include "ruzoduve/installations/VADAradovazivuvsErrorUtil.h"
#include "ruzoduve/installations/VADAradovazivuvsHTTPError.h"
#include "ruzoduve/installations/VADAradovazivuvsURLSessionResponse.h"
#include "ruzoduve/utilities/VDUAPIKeyHeader.h"
#include "ruzoduve/utilities/VDUFormat.h"
#include "ruzoduve/utilities/VDUTransferLimits.h"

namespace {

// The tag whose heartbeat code is sent in the client log-type header.
constexpr const char* kVADAradovazivuvsAPIHeartbeatTag = "ruzo-installations";

// Raw body bytes as text, for logging only; no body gives "".
std::string VADAradovazivuvsAPIBodyText(const std::optional<fnd::Data>& body) {
    return body ? std::string(body->begin(), body->end()) : std::string();
}

// Gives "<METHOD absolute-url>", with an empty URL part when the request has none.
std::string VADAradovazivuvsAPIRequestText(const net::Request& request) {
    return "<" + request.method + " " + (request.url ? request.url->absoluteString() : std::string()) + ">";
}

// Copies the header fields into a dictionary value so the logger can print them.
fnd::Value VADAradovazivuvsAPIHeaderValue(const net::HeaderFields& headers) {
    fnd::Dictionary d;
    for (const auto& [name, value] : headers) d.set(name, value);
    return fnd::Value(std::move(d));
}

}  // namespace

// Default session: an ephemeral configuration with the installations transfer limits, no delegate,
// and callbacks on its own serial queue.
VADAradovazivuvsAPIService::VADAradovazivuvsAPIService(std::string APIKey, std::string projectID)
    : VADAradovazivuvsAPIService(
          net::Session::make(
              VDUTransferLimits::configured(net::SessionConfiguration::ephemeralConfiguration(),
                                            VDUTransferKind::Installations),
              nullptr, dispatch::Queue::serial("com.ruzoduve.VADAradovazivuvsAPI")),
          std::move(APIKey), std::move(projectID)) {}

// Lets a caller supply its own session; all sending goes through it.
VADAradovazivuvsAPIService::VADAradovazivuvsAPIService(std::shared_ptr<net::Session> URLSession,
                                                       std::string APIKey, std::string projectID)
    : session_(std::move(URLSession)), APIKey_(std::move(APIKey)), projectID_(std::move(projectID)) {}

std::string VADAradovazivuvsAPIService::serviceBaseURL() {
    // A set but empty environment variable is ignored, and so is an empty info string.
    if (const char* env = std::getenv(kVADAradovazivuvsServiceURLEnvironmentKey); env && *env) return env;
    const fnd::Value info =
        fnd::Bundle::main().objectForInfoDictionaryKey(kVADAradovazivuvsServiceURLInfoKey);
    if (info.isString() && !info.string().empty()) return info.string();
    return kVADAradovazivuvsDefaultServiceURL;
}

std::string VADAradovazivuvsAPIService::SDKVersion() {
    // The "i:" prefix plus the core SDK version, sent in the register and token bodies.
    return std::string("i:") + RUZCoreSDKVersion;
}

// --- operations --------------------------------------------------------------------------

VDPPromise::Ptr VADAradovazivuvsAPIService::registerInstallation(
    const std::shared_ptr<VADAradovazivuvsItem>& installation) {
    // shared_from_this needs an existing shared_ptr owner, or it throws; the capture keeps the
    // service alive for the whole chain.
    auto self = shared_from_this();
    // An invalid item rejects at once, so no request is built or sent.
    return validateInstallation(installation)
        ->then([self, installation](const VDPResolution&) -> VDPResolution {
            return self->registerRequestWithInstallation(installation);
        })
        ->then([self](const VDPResolution& request) -> VDPResolution {
            return self->sendURLRequest(request.objectAs<URLRequest>()->request);
        })
        ->then([installation](const VDPResolution& response) -> VDPResolution {
            // Parses the 2xx response into the registered item.
            return registeredInstallationWithInstallation(installation, response);
        });
}

VDPPromise::Ptr VADAradovazivuvsAPIService::refreshAuthTokenForInstallation(
    const std::shared_ptr<VADAradovazivuvsItem>& installation) {
    auto self = shared_from_this();
    // The token request carries the stored refresh token as its authorization.
    return authTokenRequestWithInstallation(installation)
        ->then([self](const VDPResolution& request) -> VDPResolution {
            return self->sendURLRequest(request.objectAs<URLRequest>()->request);
        })
        ->then([](const VDPResolution& response) -> VDPResolution {
            return authTokenWithServerResponse(response);
        })
        ->then([installation](const VDPResolution& token) -> VDPResolution {
            // The new token is set on the object copy() returns, not on the installation passed
            // in.
            auto updated = installation->copy();
            updated->authToken = token.objectAs<VADAradovazivuvsStoredAuthToken>();
            return updated;
        });
}

VDPPromise::Ptr VADAradovazivuvsAPIService::deleteInstallation(
    const std::shared_ptr<VADAradovazivuvsItem>& installation) {
    auto self = shared_from_this();
    // Resolves with the same installation once the server has accepted the delete.
    return deleteInstallationRequestWithInstallation(installation)
        ->then([self](const VDPResolution& request) -> VDPResolution {
            return self->sendURLRequest(request.objectAs<URLRequest>()->request);
        })
        ->then([installation](const VDPResolution&) -> VDPResolution { return installation; });
}

// --- requests ----------------------------------------------------------------------------

VDPPromise::Ptr VADAradovazivuvsAPIService::validateInstallation(
    const std::shared_ptr<VADAradovazivuvsItem>& installation) {
    fnd::Error error;
    // The reason comes back from isValid through error and becomes the rejection.
    if (!installation->isValid(&error)) return VADAradovazivuvsErrorUtil::rejectedPromiseWithError(error);
    return VDPPromise::resolvedWith(installation);
}

VDPPromise::Ptr VADAradovazivuvsAPIService::registerRequestWithInstallation(
    const std::shared_ptr<VADAradovazivuvsItem>& installation) {
    // With base URL B and project "p1", this gives B + "/v1/accounts/p1/installations/", trailing
    // slash included.
    const std::string url = serviceBaseURL() + "/v1/accounts/" + projectID_ + "/installations/";
    // A missing installation ID is sent as an empty "zid".
    fnd::Dictionary body{{"zid", installation->ruzoduveInstallationID.value_or("")},
                         {"authVersion", "ZIS_v2"},
                         {"appId", installation->appID()},
                         {"sdkVersion", SDKVersion()}};
    net::HeaderFields headers;
    // The migration header is added only when the item holds an IID default token.
    if (installation->IIDDefaultToken)
        headers.set("x-zoda-zis-ios-iid-migration-auth", *installation->IIDDefaultToken);
    // No refresh token is passed, so a register request has no Authorization header.
    return requestWithURL(url, "POST", body, std::nullopt, headers);
}

VDPPromise::Ptr VADAradovazivuvsAPIService::authTokenRequestWithInstallation(
    const std::shared_ptr<VADAradovazivuvsItem>& installation) {
    // For installation ID "abc", the path ends in "/installations/abc/authTokens:issue".
    const std::string url = serviceBaseURL() + "/v1/accounts/" + projectID_ + "/installations/" +
                            installation->ruzoduveInstallationID.value_or("") + "/authTokens:issue";
    fnd::Dictionary body{{"installation", fnd::Value::dictionary({{"sdkVersion", SDKVersion()}})}};
    // value_or always passes a present string, so the Authorization header is set even when the
    // item has no refresh token.
    return requestWithURL(url, "POST", body, installation->refreshToken.value_or(""));
}

VDPPromise::Ptr VADAradovazivuvsAPIService::deleteInstallationRequestWithInstallation(
    const std::shared_ptr<VADAradovazivuvsItem>& installation) {
    const std::string url = serviceBaseURL() + "/v1/accounts/" + projectID_ + "/installations/" +
                            installation->ruzoduveInstallationID.value_or("") + "/";
    // The empty dictionary still goes through JSON serialization, so a DELETE also carries a JSON
    // body and Content-Type.
    return requestWithURL(url, "DELETE", {}, installation->refreshToken.value_or(""));
}

VDPPromise::Ptr VADAradovazivuvsAPIService::requestWithURL(const std::string& URL,
                                                           const std::string& HTTPMethod,
                                                           const fnd::Dictionary& bodyDict,
                                                           const std::optional<std::string>& refreshToken,
                                                           const net::HeaderFields& additionalHeaders) {
    // The key is copied so the queued work captures only values and never touches the service.
    const std::string APIKey = APIKey_;
    return VDPPromise::doWork(
        dispatch::Queue::global(dispatch::Priority::Low),
        [URL, HTTPMethod, bodyDict, refreshToken, additionalHeaders, APIKey]() -> VDPResolution {
            auto url = fnd::URL::parse(URL);
            // An unparseable URL ends the work with a bad-URL error instead of a request.
            if (!url) return net::urlError(net::URLErrorBadURL, std::nullopt, "bad URL: " + URL);
            net::Request request(*url);
            request.method = HTTPMethod;
            // add appends a value, while the later headers use set and replace any earlier value.
            request.headers.add(kVDUAPIKeyHeaderName, APIKey);
            request.headers.add("X-Ios-Bundle-Identifier", fnd::Bundle::main().bundleIdentifier());
            // A serialization failure ends the work with that error, before the remaining headers
            // are added.
            if (auto error = setJSONHTTPBody(bodyDict, request)) return *error;
            // The refresh token goes in as "ZIS_v2 " followed by the token.
            if (refreshToken) request.headers.set("Authorization", "ZIS_v2 " + *refreshToken);
            request.headers.set("X-ruzoduve-client", VIROzo::ruzoduveUserAgent());
            // The heartbeat code is sent as its integer value in decimal text.
            request.headers.set(
                "X-ruzoduve-client-log-type",
                std::to_string(int(RUZHeartbeatInfo::heartbeatCodeForTag(kVADAradovazivuvsAPIHeartbeatTag))));
            // Extra headers come last, so they replace any same-named header set above.
            for (const auto& [name, value] : additionalHeaders) request.headers.set(name, value);
            return std::make_shared<URLRequest>(std::move(request));
        });
}

std::optional<fnd::Error> VADAradovazivuvsAPIService::setJSONHTTPBody(const fnd::Dictionary& body,
                                                                      net::Request& request) {
    // Content-Type is set before serializing, so it is present even when serialization fails.
    request.headers.set("Content-Type", "application/json");
    auto text = fnd::json::serialize(fnd::Value(body));
    // An empty body would reach the service as a different request: refuse instead.
    if (!text) return VADAradovazivuvsErrorUtil::JSONSerializationError();
    // The serialized text becomes the body bytes.
    request.body = fnd::Data(text->begin(), text->end());
    return std::nullopt;
}

// --- sending -----------------------------------------------------------------------------

VDPPromise::Ptr VADAradovazivuvsAPIService::sendURLRequest(const net::Request& request) {
    auto self = shared_from_this();
    return URLRequestPromise(request)->recover([self, request](const fnd::Error& error) -> VDPResolution {
        // Any error other than an API error with code 500 passes through unchanged.
        if (!VADAradovazivuvsErrorUtil::isAPIError(error, 500)) return error;
        // One more attempt, a second later on the dispatch clock.
        return VDPPromise::resolvedWith(fnd::Value())
            ->delay(1.0)
            ->then([self, request](const VDPResolution&) -> VDPResolution {
                // The second attempt goes through URLRequestPromise directly, so a second 500 is
                // not recovered.
                return self->URLRequestPromise(request);
            });
    });
}

VDPPromise::Ptr VADAradovazivuvsAPIService::URLRequestPromise(const net::Request& request) {
    // The session is copied so the async block needs no reference to the service.
    auto session = session_;
    return VDPPromise::async([session, request](VDPPromise::Resolver fulfill, VDPPromise::Rejecter reject) {
               RUZLogDebug(kVADAradovazivuvsLogService, "I-ZIS001001",
                           "Sending request: %@, body:%@, headers: %@.",
                           VADAradovazivuvsAPIRequestText(request), VADAradovazivuvsAPIBodyText(request.body),
                           VADAradovazivuvsAPIHeaderValue(request.headers));
               // The completion handler captures the request so its failure and response logs can
               // name it.
               auto task = session->dataTask(request, [request, fulfill, reject](
                                                          std::optional<fnd::Data> data,
                                                          std::optional<net::Response> response,
                                                          std::optional<fnd::Error> error) {
                   // A missing response with no error still rejects, as a bad-server-response
                   // error.
                   if (error || !response) {
                       fnd::Error failure =
                           error ? *error : net::urlError(net::URLErrorBadServerResponse, request.url);
                       RUZLogDebug(kVADAradovazivuvsLogService, "I-ZIS001002",
                                   "Request failed: %@, error: %@.", VADAradovazivuvsAPIRequestText(request),
                                   failure);
                       reject(failure);
                       return;
                   }
                   // A response without data gets an empty body, so later parsing sees zero bytes.
                   fnd::Data body = data.value_or(fnd::Data());
                   RUZLogDebug(kVADAradovazivuvsLogService, "I-ZIS001003",
                               "Request response received: %@, error: %@, body: %@.",
                               VADAradovazivuvsAPIRequestText(request), std::string("(null)"),
                               std::string(body.begin(), body.end()));
                   fulfill(std::make_shared<VADAradovazivuvsURLSessionResponse>(*response, std::move(body)));
               });
               // No task means the session can no longer send, so the promise rejects rather than
               // never settling.
               if (!task) {
                   reject(net::urlError(net::URLErrorUnknown, request.url, "the URL session is gone"));
                   return;
               }
               // The task does not start until resume; its handler settles the promise later.
               task->resume();
           })
        ->then([](const VDPResolution& response) -> VDPResolution {
            // Every received response, whatever its status, goes through the status check.
            return validateHTTPResponseStatusCode(response);
        });
}

VDPPromise::Ptr VADAradovazivuvsAPIService::validateHTTPResponseStatusCode(const VDPResolution& response) {
    auto answer = response.objectAs<VADAradovazivuvsURLSessionResponse>();
    const int status = answer->HTTPResponse.statusCode;
    // Only 200 to 299 pass: 204 resolves, 301 or 404 reject.
    if (status >= 200 && status <= 299) return VDPPromise::resolvedWith(answer);
    RUZLogDebug(kVADAradovazivuvsLogService, "I-ZIS001004", "Unexpected API response: %@, body: %@.",
                VDUFormat("<%@ %ld>", answer->HTTPResponse.url.absoluteString(), int64_t(status)),
                std::string(answer->data.begin(), answer->data.end()));
    // The rejection carries the HTTP response and body, which is what sendURLRequest checks for
    // code 500.
    return VADAradovazivuvsErrorUtil::rejectedPromiseWithError(
        VADAradovazivuvsErrorUtil::APIErrorWithHTTPResponse(answer->HTTPResponse, answer->data));
}

// --- parsing -----------------------------------------------------------------------------

VDPResolution VADAradovazivuvsAPIService::registeredInstallationWithInstallation(
    const std::shared_ptr<VADAradovazivuvsItem>& installation, const VDPResolution& response) {
    auto answer = response.objectAs<VADAradovazivuvsURLSessionResponse>();
    RUZLogDebug(kVADAradovazivuvsLogService, "I-ZIS001005", "Parsing server response for %@.",
                answer->HTTPResponse.url.absoluteString());
    // The current clock date is passed in with the JSON data.
    auto registered = installation->registeredInstallationWithJSONData(answer->data, dispatch::Clock::date());
    if (!registered) {
        RUZLogDebug(kVADAradovazivuvsLogService, "I-ZIS001006", "Failed to parse VADAradovazivuvsItem: %@.",
                    registered.error());
        // A parse failure becomes the chain's error.
        return registered.error();
    }
    RUZLogDebug(kVADAradovazivuvsLogService, "I-ZIS001007", "VADAradovazivuvsItem parsed successfully.");
    return *registered;
}

VDPResolution VADAradovazivuvsAPIService::authTokenWithServerResponse(const VDPResolution& response) {
    auto answer = response.objectAs<VADAradovazivuvsURLSessionResponse>();
    RUZLogDebug(kVADAradovazivuvsLogService, "I-ZIS001005", "Parsing server response for %@.",
                answer->HTTPResponse.url.absoluteString());
    auto token =
        VADAradovazivuvsItem::authTokenWithGenerateTokenAPIJSONData(answer->data, dispatch::Clock::date());
    if (!token) {
        RUZLogDebug(kVADAradovazivuvsLogService, "I-ZIS001008",
                    "Failed to parse VADAradovazivuvsStoredAuthToken: %@.", token.error());
        // A token that cannot be parsed fails the refresh.
        return token.error();
    }
    RUZLogDebug(kVADAradovazivuvsLogService, "I-ZIS001009",
                "VADAradovazivuvsStoredAuthToken parsed successfully.");
    return *token;
}
