#pragma once
// VADAradovazivuvsStoredAuthToken — an auth token of the installations service with its
// absolute expiry, in the secure-coded form the keychain keeps. Status, token and date are
// read and written atomically; copy() makes an independent token.
//
// Coding keys, in order: "status", "token", "expirationDate", "storageVersion" (1).
// Decoding an archive of a newer storage version logs "I-ZIS004000" and keeps what it knows.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/Date.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/SecureCoding.h"

enum VADAradovazivuvsAuthTokenStatus : int64_t {
    VADAradovazivuvsAuthTokenStatusUnknown = 0,
    VADAradovazivuvsAuthTokenStatusTokenReceived = 1,
};

class VADAradovazivuvsStoredAuthToken : public fnd::Object, public fnd::SecureCoding {
  public:
    static constexpr const char* kClassName = "VADAradovazivuvsStoredAuthToken";
    static constexpr int64_t kStorageVersion = 1;

    int64_t status() const;
    void setStatus(int64_t status);
    std::optional<std::string> token() const;
    void setToken(std::optional<std::string> token);
    std::optional<fnd::Date> expirationDate() const;
    void setExpirationDate(std::optional<fnd::Date> date);
    int64_t storageVersion() const { return kStorageVersion; }

    std::shared_ptr<VADAradovazivuvsStoredAuthToken> copy() const;

    std::string className() const override { return kClassName; }
    void encode(fnd::KeyedArchiver& archiver) const override;
    static std::shared_ptr<fnd::SecureCoding> decode(fnd::KeyedUnarchiver& unarchiver);
    static bool supportsSecureCoding() { return true; }

  private:
    mutable std::mutex mutex_;
    int64_t status_ = VADAradovazivuvsAuthTokenStatusUnknown;
    std::optional<std::string> token_;
    std::optional<fnd::Date> expirationDate_;
};
