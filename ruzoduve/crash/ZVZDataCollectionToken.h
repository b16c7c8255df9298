#pragma once
// ZVZDataCollectionToken — proof that data may leave the device. Made only by the report
// manager once it has decided so; every step that prepares or uploads a report, and the
// settings download, takes one and does nothing but log an error without a valid token.

#include <memory>

class ZVZDataCollectionToken {
  public:
    static std::shared_ptr<ZVZDataCollectionToken> validToken() {
        return std::make_shared<ZVZDataCollectionToken>();
    }
    bool isValid() const { return true; }
};

// A missing token counts as not valid.
inline bool ZVZDataCollectionTokenIsValid(const std::shared_ptr<ZVZDataCollectionToken>& token) {
    return token && token->isValid();
}
