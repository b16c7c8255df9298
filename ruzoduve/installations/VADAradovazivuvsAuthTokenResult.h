#pragma once
// VADAradovazivuvsAuthTokenResult — an auth token as the public interface hands it out:
// the token text and when it expires.

#include <string>

#include "platform/foundation/Date.h"

class VADAradovazivuvsAuthTokenResult {
  public:
    VADAradovazivuvsAuthTokenResult(std::string token, fnd::Date expirationDate)
        : authToken_(std::move(token)), expirationDate_(expirationDate) {}
    const std::string& authToken() const { return authToken_; }
    fnd::Date expirationDate() const { return expirationDate_; }

  private:
    std::string authToken_;
    fnd::Date expirationDate_;
};
