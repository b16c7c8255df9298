/*
 * Sorts a finished HTTP exchange into a (retry, error) outcome and builds the errors of its own
 * domain. handleCompletedResponse is the entry point. A transport error is passed through, and its
 * retry flag comes from retryableURLError. Otherwise clientResponseType maps the status to a kind,
 * a success is also checked by contentTypeForResponse, and failures become errors through
 * errorForResponse and errorForCode. The "Retry-After" helpers are read separately by the network
 * client's back-off. Nothing is stored between calls; every function works only on its arguments.
 */
#include "ruzoduve/crash/network/ZVZNetworkResponseHandler.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace {

// Used whenever "Retry-After" is missing, has no leading number, is out of range or is negative.
constexpr double kZVZNetworkResponseHandlerDefaultRetry = 2.0;
// The space after the semicolon is required: "application/json;charset=utf-8" does not split, so
// the whole string is compared with Accept and fails.
constexpr const char* kZVZNetworkResponseHandlerCharsetSeparator = "; charset=";

// "Retry-After" as the number it starts with (the platform reads the leading number and
// ignores what follows); nullopt when it has none.
std::optional<double> ZVZNetworkResponseHandlerParseRetry(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtod sets errno only on failure, so it is cleared first; otherwise a leftover ERANGE from
    // earlier code would reject a good value.
    errno = 0;
    double value = std::strtod(begin, &end);
    // end == begin means no digits were read, as with "soon"; "1.5s" still yields 1.5 because
    // trailing text is ignored.
    if (end == begin || errno == ERANGE || std::isnan(value)) return std::nullopt;
    return value;
}

// Compares byte by byte. Each char goes through unsigned char because std::tolower on a negative
// char is undefined; strings of different lengths never match.
bool ZVZNetworkResponseHandlerEqualIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

std::optional<std::string> ZVZNetworkResponseHandler::headerForResponse(const Response& response,
                                                                        const std::string& key) {
    // With no response at all, every header lookup yields nullopt, so the callers below fall back
    // to their defaults.
    if (!response) return std::nullopt;
    return response->headers.value(key);
}

bool ZVZNetworkResponseHandler::hasRetryValue(const Response& response) {
    auto header = headerForResponse(response, "Retry-After");
    if (!header) return false;
    auto value = ZVZNetworkResponseHandlerParseRetry(*header);
    // True exactly when retryValueForResponse returns the header's own number rather than the
    // default. "0" counts as present and yields 0.
    return value && *value >= 0;
}

double ZVZNetworkResponseHandler::retryValueForResponse(const Response& response) {
    auto header = headerForResponse(response, "Retry-After");
    if (!header) return kZVZNetworkResponseHandlerDefaultRetry;
    auto value = ZVZNetworkResponseHandlerParseRetry(*header);
    if (!value || *value < 0) return kZVZNetworkResponseHandlerDefaultRetry;
    return *value;
}

std::optional<std::string> ZVZNetworkResponseHandler::requestIdForResponse(const Response& response) {
    return headerForResponse(response, "X-Request-Id");
}

// With no Accept, any response passes. Otherwise Content-Type is split on the separator:
// "application/json; charset=UTF-8" gives ["application/json", "UTF-8"]. The first part must equal
// Accept ignoring case, and the second is checked against Accept-Charset only when both exist.
// Parts after the second are ignored.
bool ZVZNetworkResponseHandler::contentTypeForResponse(const Response& response,
                                                       const net::Request& request) {
    auto accept = request.headers.value("Accept");
    if (!accept) return true;
    auto contentType = headerForResponse(response, "Content-Type");
    if (!contentType) return false;
    std::vector<std::string> parts;
    const std::string separator = kZVZNetworkResponseHandlerCharsetSeparator;
    size_t start = 0;
    while (true) {
        size_t at = contentType->find(separator, start);
        // When no separator is left, npos takes the rest of the string, so parts always holds at
        // least one element and parts[0] below is always valid.
        parts.push_back(contentType->substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) break;
        start = at + separator.size();
    }
    if (!ZVZNetworkResponseHandlerEqualIgnoringCase(parts[0], *accept)) return false;
    auto charset = request.headers.value("Accept-Charset");
    if (charset && parts.size() >= 2) return ZVZNetworkResponseHandlerEqualIgnoringCase(parts[1], *charset);
    return true;
}

// Only URL-domain errors can be retried. The listed codes are treated as permanent, and every
// other URL-domain code, including ones not named here, falls through to true.
bool ZVZNetworkResponseHandler::retryableURLError(const fnd::Error& error) {
    if (error.domain() != net::kURLErrorDomain) return false;
    switch (error.code()) {
        // A cancelled task was cancelled by its owner: sending it again would undo that.
        case net::URLErrorCancelled:
        case net::URLErrorBadURL:
        case net::URLErrorUnsupportedURL:
        case net::URLErrorHTTPTooManyRedirects:
        case net::URLErrorRedirectToNonExistentLocation:
        case net::URLErrorUserCancelledAuthentication:
        case net::URLErrorUserAuthenticationRequired:
        case net::URLErrorAppTransportSecurityRequiresSecureConnection:
        case net::URLErrorBackgroundSessionRequiresSharedContainer:
        case net::URLErrorFileDoesNotExist:
        case net::URLErrorFileIsDirectory:
        case net::URLErrorDataLengthExceedsMaximum:
            return false;
        default:
            break;
    }
    // Rejects every code from URLErrorClientCertificateRequired up to
    // URLErrorSecureConnectionFailed inclusive; this relies on the first constant being the
    // smaller of the two.
    if (error.code() <= net::URLErrorSecureConnectionFailed &&
        error.code() >= net::URLErrorClientCertificateRequired)
        return false;
    return true;
}

int64_t ZVZNetworkResponseHandler::cancelReasonFromURLError(const fnd::Error& error) {
    // Returns -1 for anything that is not a URL-domain cancellation, and for a cancellation whose
    // user info lacks a numeric reason.
    if (error.domain() != net::kURLErrorDomain || error.code() != net::URLErrorCancelled) return -1;
    const fnd::Value* reason = error.userInfo().find(kZVZURLErrorBackgroundTaskCancelledReasonKey);
    if (!reason || !reason->isNumber()) return -1;
    return reason->integerValue();
}

fnd::Error ZVZNetworkResponseHandler::errorForCode(int64_t code, fnd::Dictionary userInfo) {
    return fnd::Error(kZVZNetworkErrorDomain, code, std::move(userInfo));
}

std::optional<fnd::Error> ZVZNetworkResponseHandler::errorForResponse(const Response& response, int64_t type,
                                                                      int64_t status) {
    if (type == ZVZNetworkClientResponseSuccess) return std::nullopt;
    // Kind 1 gives -4 and kind 2 gives -5. Any other non-zero kind, such as 3, 4 or an unknown
    // value, gives the retry code -1.
    int64_t code = type == ZVZNetworkClientResponseUnexpected    ? ZVZNetworkErrorUnexpectedResponse
                   : type == ZVZNetworkClientResponseClientError ? ZVZNetworkErrorClientError
                                                                 : ZVZNetworkErrorRetry;
    fnd::Dictionary info;
    info.set("type", fnd::Value(type));
    info.set("status_code", fnd::Value(status));
    // Missing headers are stored as empty strings, so all four keys are always present in the user
    // info.
    info.set("request_id", fnd::Value(requestIdForResponse(response).value_or("")));
    info.set("content_type", fnd::Value(headerForResponse(response, "Content-Type").value_or("")));
    return errorForCode(code, std::move(info));
}

void ZVZNetworkResponseHandler::clientResponseType(const Response& response,
                                                   const std::function<void(int64_t, int64_t)>& handler) {
    // No response is treated as status 0, which reaches the default case and stays kind 1, because
    // 0 is outside 500 to 599.
    int64_t status = response ? response->statusCode : 0;
    int64_t type = ZVZNetworkClientResponseUnexpected;
    switch (status) {
        case 200:
        case 201:
        case 202:
        case 204:
        case 304:
            type = ZVZNetworkClientResponseSuccess;
            break;
        case 400:
        case 401:
        case 403:
        case 404:
        case 406:
        case 410:
        case 411:
        case 413:
        case 419:
        case 422:
        case 431:
            type = ZVZNetworkClientResponseClientError;
            break;
        // 408 is counted with the server errors, so it is retried even though it is a 4xx status.
        case 408:
            type = ZVZNetworkClientResponseServerError;
            break;
        case 420:
        case 429:
            type = ZVZNetworkClientResponseThrottled;
            break;
        default:
            if (status >= 500 && status <= 599) type = ZVZNetworkClientResponseServerError;
            break;
    }
    handler(type, status);
}

void ZVZNetworkResponseHandler::handleCompletedResponse(
    const Response& response, const net::Request& originalRequest, const std::optional<fnd::Error>& error,
    const std::function<void(bool, std::optional<fnd::Error>)>& block) {
    // A transport error short-circuits: the status is never examined, and the original error is
    // handed on unchanged.
    if (error) {
        block(retryableURLError(*error), error);
        return;
    }
    // Capturing by reference is sound because clientResponseType calls the handler synchronously,
    // before this function returns.
    clientResponseType(response, [&](int64_t type, int64_t status) {
        switch (type) {
            case ZVZNetworkClientResponseSuccess:
                // A 2xx or 304 whose Content-Type does not match the request becomes a kind-1
                // error (-4) that keeps the real status and is not retried.
                if (contentTypeForResponse(response, originalRequest))
                    block(false, std::nullopt);
                else
                    block(false, errorForResponse(response, ZVZNetworkClientResponseUnexpected, status));
                break;
            case ZVZNetworkClientResponseUnexpected:
            case ZVZNetworkClientResponseClientError:
                block(false, errorForResponse(response, type, status));
                break;
            default:
                block(true, errorForResponse(response, type, status));
                break;
        }
    });
}
