#pragma once
// VADAradovazivuvsHTTPError — an answer of the installations service with a status outside
// 200–299, carried as an error of the installations domain with code 0 (every status maps
// to 0) whose failure reason is
//   "The server responded with an error: \n - URL: %@ \n - HTTP status code: %ld \n - Response body: %@".
//
// It travels as an fnd::Error (so promises and completions carry it like any other). The
// user info holds only the failure reason and the description made from it; the whole
// response (status, URL, header fields) and the body ride as the error's typed payload,
// which every copy of the error shares, and from() gives them back. An error not made by
// make() is no HTTP error.
//
// Copies are independent values of the same response and body. The class is also secure
// coding: a keyed archive holds "HTTPResponse" (class "NSHTTPURLResponse": URL, status,
// header fields) and "data"; an archive without "HTTPResponse" decodes to no object.

#include <optional>

#include "platform/foundation/Error.h"
#include "platform/foundation/SecureCoding.h"
#include "platform/net/HttpMessage.h"

class VADAradovazivuvsHTTPError : public fnd::ErrorPayload, public fnd::SecureCoding {
  public:
    static constexpr const char* kClassName = "VADAradovazivuvsHTTPError";

    VADAradovazivuvsHTTPError(net::Response response, fnd::Data data)
        : response_(std::move(response)), data_(std::move(data)) {}

    const net::Response& HTTPResponse() const { return response_; }
    const fnd::Data& data() const { return data_; }
    fnd::Error error() const { return make(response_, data_); }

    static fnd::Error make(const net::Response& response, const fnd::Data& data);
    static std::optional<VADAradovazivuvsHTTPError> from(const fnd::Error& error);
    static int64_t errorCodeWithHTTPCode(int HTTPCode);
    static fnd::Dictionary userInfoWithHTTPResponse(const net::Response& response, const fnd::Data& data);

    // Secure coding. registerCodingClass() makes the class (and its response's class)
    // known to the unarchiver; unarchive() calls it.
    static bool supportsSecureCoding() { return true; }
    std::string className() const override { return kClassName; }
    void encode(fnd::KeyedArchiver& archiver) const override;
    static void registerCodingClass();
    static fnd::Result<std::shared_ptr<VADAradovazivuvsHTTPError>> unarchive(const fnd::Data& archive);

  private:
    net::Response response_;
    fnd::Data data_;
};
