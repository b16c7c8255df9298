#pragma once
// VADAradovazivuvsHTTPError — an answer of the installations service with a status outside
// 200–299, carried as an error of the installations domain with code 0 (every status maps
// to 0) whose failure reason is
//   "The server responded with an error: \n - URL: %@ \n - HTTP status code: %ld \n - Response body: %@".
//
// It travels as an fnd::Error (so promises and completions carry it like any other); the
// response and body ride in its user info under keys of this class, and from() gives them
// back. An error not made by make() is no HTTP error.

#include <optional>

#include "platform/foundation/Error.h"
#include "platform/net/HttpMessage.h"

class VADAradovazivuvsHTTPError {
  public:
    VADAradovazivuvsHTTPError(net::Response response, fnd::Data data)
        : response_(std::move(response)), data_(std::move(data)) {}

    const net::Response& HTTPResponse() const { return response_; }
    const fnd::Data& data() const { return data_; }
    fnd::Error error() const { return make(response_, data_); }

    static fnd::Error make(const net::Response& response, const fnd::Data& data);
    static std::optional<VADAradovazivuvsHTTPError> from(const fnd::Error& error);
    static int64_t errorCodeWithHTTPCode(int HTTPCode);
    static fnd::Dictionary userInfoWithHTTPResponse(const net::Response& response, const fnd::Data& data);

  private:
    net::Response response_;
    fnd::Data data_;
};
