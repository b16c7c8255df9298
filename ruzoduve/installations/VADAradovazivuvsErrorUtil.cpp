/*
 * Builds every error the installations client reports, all in one domain. Most factories funnel
 * into installationsErrorWithCode(), which fills the failure reason, a description of "The
 * operation couldn’t be completed. " plus that reason, and an optional underlying error. HTTP
 * errors are made by VADAradovazivuvsHTTPError and recognized again through its payload.
 * publicDomainErrorWithError() is the last step before an error leaves for the public interface.
 */
#include "ruzoduve/installations/VADAradovazivuvsErrorUtil.h"

#include "ruzoduve/installations/VADAradovazivuvsHTTPError.h"
#include "ruzoduve/utilities/VDUFormat.h"

// An explicit reason wins, even when an underlying error is also given. Without a reason, the text
// is built from the underlying error's description, or from "(null)" when there is none.
fnd::Error VADAradovazivuvsErrorUtil::installationsErrorWithCode(
    int64_t code, const std::optional<std::string>& failureReason,
    const std::optional<fnd::Error>& underlyingError) {
    std::string reason;
    if (failureReason) {
        reason = *failureReason;
    } else {
        reason = VDUFormat("Underlying error: %@",
                           underlyingError ? underlyingError->localizedDescription() : std::string("(null)"));
    }
    fnd::Dictionary info;
    // The description is always the fixed prefix plus the reason, so callers reading either key
    // see the same text.
    info.set(fnd::kErrorDescriptionKey, "The operation couldn\u2019t be completed. " + reason);
    info.set(fnd::kErrorFailureReasonKey, reason);
    std::shared_ptr<const fnd::Error> underlying;
    // The underlying error is held through a shared pointer, so copies of the returned error share
    // it.
    if (underlyingError) underlying = std::make_shared<fnd::Error>(*underlyingError);
    return fnd::Error(kVADAradovazivuvsErrorDomain, code, std::move(info), std::move(underlying));
}

// The status is printed as a signed integer after the function name, as in "SecItemAdd (-25299)".
fnd::Error VADAradovazivuvsErrorUtil::keychainErrorWithFunction(const std::string& function,
                                                                security::Status status) {
    return installationsErrorWithCode(VADAradovazivuvsErrorCodeKeychain,
                                      VDUFormat("%@ (%li)", function, int64_t(status)), std::nullopt);
}

fnd::Error VADAradovazivuvsErrorUtil::installationItemNotFoundForAppID(const std::string& appID,
                                                                       const std::string& appName) {
    return installationsErrorWithCode(
        VADAradovazivuvsErrorCodeUnknown,
        VDUFormat("Installation for appID %@ appName %@ not found", appID, appName), std::nullopt);
}

fnd::Error VADAradovazivuvsErrorUtil::corruptedIIDTokenData() {
    return installationsErrorWithCode(
        VADAradovazivuvsErrorCodeUnknown,
        std::string("IID token data stored in Keychain is corrupted or in an incompatible format."),
        std::nullopt);
}

fnd::Error VADAradovazivuvsErrorUtil::JSONSerializationError() {
    return installationsErrorWithCode(VADAradovazivuvsErrorCodeUnknown,
                                      std::string("Failed to serialize JSON data."), std::nullopt);
}

fnd::Error VADAradovazivuvsErrorUtil::ZIDRegistrationErrorWithResponseMissingField(
    const std::string& fieldName) {
    return installationsErrorWithCode(
        VADAradovazivuvsErrorCodeUnknown,
        VDUFormat("A required response field with name %@ is missing", fieldName), std::nullopt);
}

// Shares code 2 with network failures, so callers see a back-off refusal as the server being
// unreachable.
fnd::Error VADAradovazivuvsErrorUtil::backoffIntervalWaitError() {
    return installationsErrorWithCode(VADAradovazivuvsErrorCodeServerUnreachable,
                                      std::string("Too many server requests."), std::nullopt);
}

// Keeps the network error underneath but replaces its text with a fixed reason.
fnd::Error VADAradovazivuvsErrorUtil::networkErrorWithError(const fnd::Error& error) {
    return installationsErrorWithCode(VADAradovazivuvsErrorCodeServerUnreachable,
                                      std::string("Network connection error."), error);
}

// The exception's name, reason and user info are folded into the reason text; no underlying error
// is attached.
fnd::Error VADAradovazivuvsErrorUtil::keyedArchiverErrorWithException(const fnd::Exception& exception) {
    return installationsErrorWithCode(
        VADAradovazivuvsErrorCodeUnknown,
        VDUFormat("NSKeyedArchiver exception with name: %@, reason: %@, userInfo: %@", exception.name(),
                  exception.reason(), fnd::Value(exception.userInfo())),
        std::nullopt);
}

fnd::Error VADAradovazivuvsErrorUtil::keyedArchiverErrorWithError(const fnd::Error& error) {
    return installationsErrorWithCode(VADAradovazivuvsErrorCodeUnknown, std::string("NSKeyedArchiver error."),
                                      error);
}

fnd::Error VADAradovazivuvsErrorUtil::APIErrorWithHTTPResponse(const net::Response& response,
                                                               const fnd::Data& data) {
    return VADAradovazivuvsHTTPError::make(response, data);
}

// False for errors not made by VADAradovazivuvsHTTPError::make(), including foreign errors that
// merely carry a status.
bool VADAradovazivuvsErrorUtil::isAPIError(const fnd::Error& error, int HTTPCode) {
    auto http = VADAradovazivuvsHTTPError::from(error);
    return http && http->HTTPResponse().statusCode == HTTPCode;
}

fnd::Error VADAradovazivuvsErrorUtil::publicDomainErrorWithError(const fnd::Error& error) {
    // Errors of this domain, HTTP errors included, pass through untouched. Any other error becomes
    // code 0 whose reason quotes its description.
    if (error.domain() == kVADAradovazivuvsErrorDomain) return error;
    return installationsErrorWithCode(VADAradovazivuvsErrorCodeUnknown, std::nullopt, error);
}

// Creates a pending promise and rejects it at once, so callers can chain on a failure like on any
// other promise.
VDPPromise::Ptr VADAradovazivuvsErrorUtil::rejectedPromiseWithError(fnd::Error error) {
    auto promise = VDPPromise::pendingPromise();
    promise->reject(std::move(error));
    return promise;
}
