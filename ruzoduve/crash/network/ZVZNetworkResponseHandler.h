#pragma once
// ZVZNetworkResponseHandler — sorts a completed HTTP exchange into success, failure or
// retry, and builds the errors of the domain "ZVZNetworkError". Stateless; any thread.
//
// Response kinds (also stored under "type" in the errors):
//   0 success        200, 201, 202, 204, 304
//   1 unexpected     no HTTP response (status 0) and every status not listed below
//   2 client error   400, 401, 403, 404, 406, 410, 411, 413, 419, 422, 431 (never retried)
//   3 server error   408, 500 to 599 (retried)
//   4 throttled      420, 429 (retried)
// Errors: -1 retry wanted (kinds 3 and 4), -3 no task, -4 unexpected response or content
// type mismatch, -5 client error, -6 retry limit reached. The response errors carry
// "type", "status_code", "request_id" and "content_type".

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/net/HttpMessage.h"

inline constexpr const char* kZVZNetworkErrorDomain = "ZVZNetworkError";
inline constexpr const char* kZVZNetworkErrorRetryLimitKey = "retryLimit";
// The key under which the phone's URL errors carry the background cancel reason.
inline constexpr const char* kZVZURLErrorBackgroundTaskCancelledReasonKey =
    "NSURLErrorBackgroundTaskCancelledReasonKey";

enum ZVZNetworkErrorCode : int64_t {
    ZVZNetworkErrorRetry = -1,
    ZVZNetworkErrorNoTask = -3,
    ZVZNetworkErrorUnexpectedResponse = -4,
    ZVZNetworkErrorClientError = -5,
    ZVZNetworkErrorRetryLimitReached = -6,
};

enum ZVZNetworkClientResponseType : int64_t {
    ZVZNetworkClientResponseSuccess = 0,
    ZVZNetworkClientResponseUnexpected = 1,
    ZVZNetworkClientResponseClientError = 2,
    ZVZNetworkClientResponseServerError = 3,
    ZVZNetworkClientResponseThrottled = 4,
};

class ZVZNetworkResponseHandler {
  public:
    using Response = std::optional<net::Response>;

    static std::optional<std::string> headerForResponse(const Response& response, const std::string& key);
    // "Retry-After" as seconds; 2.0 when absent, negative or not a number.
    static double retryValueForResponse(const Response& response);
    // Whether the response carries a usable "Retry-After" (a number, not negative).
    static bool hasRetryValue(const Response& response);
    static std::optional<std::string> requestIdForResponse(const Response& response);
    static bool contentTypeForResponse(const Response& response, const net::Request& request);
    static bool retryableURLError(const fnd::Error& error);
    static int64_t cancelReasonFromURLError(const fnd::Error& error);
    static fnd::Error errorForCode(int64_t code, fnd::Dictionary userInfo = {});
    // None for kind 0.
    static std::optional<fnd::Error> errorForResponse(const Response& response, int64_t type, int64_t status);
    static void clientResponseType(const Response& response,
                                   const std::function<void(int64_t type, int64_t status)>& handler);
    // Calls block once with (retry, error): the transport error as it came (retried when
    // retryableURLError says so), or the outcome of the response's kind.
    static void handleCompletedResponse(
        const Response& response, const net::Request& originalRequest, const std::optional<fnd::Error>& error,
        const std::function<void(bool retry, std::optional<fnd::Error> error)>& block);
};
