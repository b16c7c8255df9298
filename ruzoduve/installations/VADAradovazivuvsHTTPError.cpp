/*
 * Carries a failed service response as an installations-domain error and can archive it. make()
 * builds the error's user info from the URL, status and body, and attaches the full response and
 * body as a typed payload. from() recovers that payload only from this domain. For secure coding,
 * encode() writes the response through a private coding class and the body as data.
 * registerCodingClass() registers decoders for both classes once per process, and unarchive()
 * registers first and then accepts only this class as root.
 */
#include "ruzoduve/installations/VADAradovazivuvsHTTPError.h"

#include <memory>
#include <mutex>

#include "platform/foundation/KeyedArchiver.h"
#include "platform/foundation/KeyedUnarchiver.h"
#include "ruzoduve/installations/VADAradovazivuvsErrorUtil.h"
#include "ruzoduve/utilities/VDUFormat.h"

namespace {

// The class names written into and accepted from archives; decoding matches on these strings.
constexpr const char* kVADAradovazivuvsHTTPErrorResponseClass = "NSHTTPURLResponse";
constexpr const char* kVADAradovazivuvsHTTPErrorResponseSuperclass = "NSURLResponse";

// The response inside an archived HTTP error: its URL, status and header fields (in order,
// as [name, value] pairs, so repeated names survive).
class VADAradovazivuvsHTTPErrorResponseCoding : public fnd::SecureCoding {
  public:
    // Takes the response by value, so the coding object owns a copy independent of the error.
    explicit VADAradovazivuvsHTTPErrorResponseCoding(net::Response response)
        : response(std::move(response)) {}
    std::string className() const override { return kVADAradovazivuvsHTTPErrorResponseClass; }
    void encode(fnd::KeyedArchiver& archiver) const override {
        archiver.encodeString("URL", response.url.absoluteString());
        archiver.encodeInt64("statusCode", response.statusCode);
        fnd::Array fields;
        // Each header becomes a two-element array, keeping order and any repeated names.
        for (const auto& [name, value] : response.headers) fields.push_back(fnd::Array{name, value});
        archiver.encodeValue("headerFields", fnd::Value(std::move(fields)));
    }

    net::Response response;
};

// A missing or unparsable URL returns no object. The outer decoder then also returns nothing, so
// the whole HTTP error fails to decode.
std::shared_ptr<fnd::SecureCoding> VADAradovazivuvsHTTPErrorDecodeResponse(fnd::KeyedUnarchiver& unarchiver) {
    auto url = unarchiver.decodeString("URL");
    auto parsed = url ? fnd::URL::parse(*url) : std::nullopt;
    if (!parsed) return nullptr;
    net::Response response;
    response.url = *parsed;
    response.statusCode = int(unarchiver.decodeInt64("statusCode"));
    // Header values may only decode as arrays and strings. An absent or wrongly shaped list simply
    // leaves the headers empty.
    if (auto fields = unarchiver.decodeValue("headerFields", {"NSArray", "NSString"});
        fields && fields->isArray()) {
        for (const fnd::Value& field : fields->array()) {
            // Entries that aren't a pair of strings are skipped one by one instead of failing the
            // whole decode.
            if (!field.isArray() || field.array().size() != 2) continue;
            const fnd::Value& name = field.array()[0];
            const fnd::Value& value = field.array()[1];
            if (name.isString() && value.isString()) response.headers.add(name.string(), value.string());
        }
    }
    return std::make_shared<VADAradovazivuvsHTTPErrorResponseCoding>(std::move(response));
}

}  // namespace

// The status is ignored, so every HTTP error gets code 0; callers tell statuses apart through
// from().
int64_t VADAradovazivuvsHTTPError::errorCodeWithHTTPCode(int) {
    return VADAradovazivuvsErrorCodeUnknown;
}

fnd::Dictionary VADAradovazivuvsHTTPError::userInfoWithHTTPResponse(const net::Response& response,
                                                                    const fnd::Data& data) {
    // The body bytes are copied into the reason as text, unchanged.
    const std::string body(data.begin(), data.end());
    std::string reason = VDUFormat(
        "The server responded with an error: \n - URL: %@ \n - HTTP status code: %ld \n - Response body: %@",
        response.url.absoluteString(), int64_t(response.statusCode), body);
    fnd::Dictionary info;
    info.set(fnd::kErrorDescriptionKey, "The operation couldn\u2019t be completed. " + reason);
    info.set(fnd::kErrorFailureReasonKey, std::move(reason));
    return info;
}

// The error's code and user info come from the response, and the payload keeps the full response
// and body. Every copy of the returned error shares that one payload.
fnd::Error VADAradovazivuvsHTTPError::make(const net::Response& response, const fnd::Data& data) {
    fnd::Error error(kVADAradovazivuvsErrorDomain, errorCodeWithHTTPCode(response.statusCode),
                     userInfoWithHTTPResponse(response, data));
    error.setPayload(std::make_shared<const VADAradovazivuvsHTTPError>(response, data));
    return error;
}

// The domain check comes first, so a payload of this type on a foreign-domain error is not
// recognized. The result is a copy of the payload.
std::optional<VADAradovazivuvsHTTPError> VADAradovazivuvsHTTPError::from(const fnd::Error& error) {
    if (error.domain() != kVADAradovazivuvsErrorDomain) return std::nullopt;
    const auto* http = error.payload<VADAradovazivuvsHTTPError>();
    if (!http) return std::nullopt;
    return *http;
}

// The response goes through its own coding class under "HTTPResponse", because the decoder
// requires that class name there.
void VADAradovazivuvsHTTPError::encode(fnd::KeyedArchiver& archiver) const {
    archiver.encodeObject("HTTPResponse",
                          std::make_shared<const VADAradovazivuvsHTTPErrorResponseCoding>(response_));
    archiver.encodeData("data", data_);
}

// Guarded by once_flag, so concurrent or repeated calls register each class exactly once.
void VADAradovazivuvsHTTPError::registerCodingClass() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The response class is registered before the error class, whose decoder looks it up by
        // name.
        fnd::SecureCodingRegistry::registerClass(kVADAradovazivuvsHTTPErrorResponseClass,
                                                 VADAradovazivuvsHTTPErrorDecodeResponse,
                                                 {kVADAradovazivuvsHTTPErrorResponseSuperclass});
        fnd::SecureCodingRegistry::registerClass(
            kClassName,
            [](fnd::KeyedUnarchiver& unarchiver) -> std::shared_ptr<fnd::SecureCoding> {
                auto response = unarchiver.decodeObject<VADAradovazivuvsHTTPErrorResponseCoding>(
                    "HTTPResponse", {kVADAradovazivuvsHTTPErrorResponseClass});
                // Without a decodable response there is no error object; a missing body only falls
                // back to empty data.
                if (!response) return nullptr;
                return std::make_shared<VADAradovazivuvsHTTPError>(
                    response->response, unarchiver.decodeData("data").value_or(fnd::Data()));
            },
            {"NSError"});
    });
}

// Registration runs first, so unarchiving works even if nothing has registered the classes yet.
fnd::Result<std::shared_ptr<VADAradovazivuvsHTTPError>> VADAradovazivuvsHTTPError::unarchive(
    const fnd::Data& archive) {
    registerCodingClass();
    // Only this class is allowed as the archive's root.
    auto object = fnd::KeyedUnarchiver::unarchivedObject({kClassName}, archive);
    if (!object) return object.error();
    auto error = std::dynamic_pointer_cast<VADAradovazivuvsHTTPError>(*object);
    // Rejects a root object that decodes but is not this type, using the Cocoa error domain and
    // the code shown.
    if (!error) return fnd::Error(fnd::kCocoaErrorDomain, 4864, "The root object is no HTTP error.");
    return error;
}
