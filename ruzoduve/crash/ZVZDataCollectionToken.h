#pragma once
// ZVZDataCollectionToken — the permission for a report (or a settings request) to leave the
// device. Tokens are made only where the crash reporter has decided that data may be sent;
// every preparation and upload step takes one and does nothing but log an error without a
// valid one. A null token is a missing one.
#include <memory>

class ZVZDataCollectionToken {
  public:
    static std::shared_ptr<ZVZDataCollectionToken> validToken() {
        return std::make_shared<ZVZDataCollectionToken>();
    }
    bool isValid() const { return true; }
    static bool isValid(const std::shared_ptr<ZVZDataCollectionToken>& token) {
        return token && token->isValid();
    }
};
