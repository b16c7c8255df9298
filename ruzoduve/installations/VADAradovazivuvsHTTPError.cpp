#include "ruzoduve/installations/VADAradovazivuvsHTTPError.h"

#include "ruzoduve/installations/VADAradovazivuvsErrorUtil.h"
#include "ruzoduve/utilities/VDUFormat.h"

namespace {
// Where the response travels inside the error's user info.
constexpr const char* kVADAradovazivuvsHTTPErrorStatusKey = "VADAradovazivuvsHTTPError.status";
constexpr const char* kVADAradovazivuvsHTTPErrorURLKey = "VADAradovazivuvsHTTPError.URL";
constexpr const char* kVADAradovazivuvsHTTPErrorDataKey = "VADAradovazivuvsHTTPError.data";
}  // namespace

int64_t VADAradovazivuvsHTTPError::errorCodeWithHTTPCode(int) {
    return VADAradovazivuvsErrorCodeUnknown;
}

fnd::Dictionary VADAradovazivuvsHTTPError::userInfoWithHTTPResponse(const net::Response& response,
                                                                    const fnd::Data& data) {
    const std::string body(data.begin(), data.end());
    std::string reason = VDUFormat(
        "The server responded with an error: \n - URL: %@ \n - HTTP status code: %ld \n - Response body: %@",
        response.url.absoluteString(), int64_t(response.statusCode), body);
    fnd::Dictionary info;
    info.set(fnd::kErrorDescriptionKey, "The operation couldn\u2019t be completed. " + reason);
    info.set(fnd::kErrorFailureReasonKey, std::move(reason));
    return info;
}

fnd::Error VADAradovazivuvsHTTPError::make(const net::Response& response, const fnd::Data& data) {
    fnd::Dictionary info = userInfoWithHTTPResponse(response, data);
    info.set(kVADAradovazivuvsHTTPErrorStatusKey, int64_t(response.statusCode));
    info.set(kVADAradovazivuvsHTTPErrorURLKey, response.url.absoluteString());
    info.set(kVADAradovazivuvsHTTPErrorDataKey, data);
    return fnd::Error(kVADAradovazivuvsErrorDomain, errorCodeWithHTTPCode(response.statusCode),
                      std::move(info));
}

std::optional<VADAradovazivuvsHTTPError> VADAradovazivuvsHTTPError::from(const fnd::Error& error) {
    if (error.domain() != kVADAradovazivuvsErrorDomain) return std::nullopt;
    const fnd::Value& status = error.userInfo()[kVADAradovazivuvsHTTPErrorStatusKey];
    const fnd::Value& url = error.userInfo()[kVADAradovazivuvsHTTPErrorURLKey];
    const fnd::Value& data = error.userInfo()[kVADAradovazivuvsHTTPErrorDataKey];
    if (!status.isInteger() || !url.isString() || !data.isData()) return std::nullopt;
    net::Response response;
    if (auto parsed = fnd::URL::parse(url.string())) response.url = *parsed;
    response.statusCode = int(status.integerValue());
    return VADAradovazivuvsHTTPError(std::move(response), data.data());
}
