#pragma once
// VADAradovazivuvsErrorUtil — every error the installations client makes: one domain,
// three codes, fixed failure reasons, and the conversion of foreign errors before they
// reach the public interface.
//
// What a caller may rely on:
// - Errors carry their reason under fnd::kErrorFailureReasonKey; their localized
//   description is "The operation couldn’t be completed. " followed by the reason.
// - publicDomainErrorWithError() hands errors of this domain back unchanged (HTTP errors
//   included) and wraps any other as code 0 with it underneath.

#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/security/Keychain.h"
#include "ruzoduve/promises/VDPPromise.h"

namespace net {
struct Response;
}

inline constexpr const char* kVADAradovazivuvsErrorDomain = "com.ruzoduve.installations";
// The service tag of every installations log line.
inline constexpr const char* kVADAradovazivuvsLogService = "[Ruzoduve/Installations]";

enum VADAradovazivuvsErrorCode : int64_t {
    VADAradovazivuvsErrorCodeUnknown = 0,
    VADAradovazivuvsErrorCodeKeychain = 1,
    VADAradovazivuvsErrorCodeServerUnreachable = 2,
};

struct VADAradovazivuvsErrorUtil {
    // Without a reason: "Underlying error: %@" with the underlying error's description.
    static fnd::Error installationsErrorWithCode(int64_t code,
                                                 const std::optional<std::string>& failureReason,
                                                 const std::optional<fnd::Error>& underlyingError);
    static fnd::Error keychainErrorWithFunction(const std::string& function, security::Status status);
    static fnd::Error installationItemNotFoundForAppID(const std::string& appID, const std::string& appName);
    static fnd::Error corruptedIIDTokenData();
    // The parser's own error is not attached.
    static fnd::Error JSONSerializationError();
    static fnd::Error ZIDRegistrationErrorWithResponseMissingField(const std::string& fieldName);
    static fnd::Error backoffIntervalWaitError();
    static fnd::Error networkErrorWithError(const fnd::Error& error);
    static fnd::Error keyedArchiverErrorWithException(const fnd::Exception& exception);
    static fnd::Error keyedArchiverErrorWithError(const fnd::Error& error);
    // A VADAradovazivuvsHTTPError.
    static fnd::Error APIErrorWithHTTPResponse(const net::Response& response, const fnd::Data& data);
    static bool isAPIError(const fnd::Error& error, int HTTPCode);
    static fnd::Error publicDomainErrorWithError(const fnd::Error& error);
    static VDPPromise::Ptr rejectedPromiseWithError(fnd::Error error);
};
