#include "ruzoduve/installations/VADAradovazivuvsStoredAuthToken.h"

#include "platform/foundation/KeyedArchiver.h"
#include "platform/foundation/KeyedUnarchiver.h"
#include "ruzoduve/core/RUZLogger.h"
#include "ruzoduve/installations/VADAradovazivuvsErrorUtil.h"
#include "ruzoduve/installations/VADAradovazivuvsStoredItem.h"

int64_t VADAradovazivuvsStoredAuthToken::status() const {
    std::lock_guard lock(mutex_);
    return status_;
}

void VADAradovazivuvsStoredAuthToken::setStatus(int64_t status) {
    std::lock_guard lock(mutex_);
    status_ = status;
}

std::optional<std::string> VADAradovazivuvsStoredAuthToken::token() const {
    std::lock_guard lock(mutex_);
    return token_;
}

void VADAradovazivuvsStoredAuthToken::setToken(std::optional<std::string> token) {
    std::lock_guard lock(mutex_);
    token_ = std::move(token);
}

std::optional<fnd::Date> VADAradovazivuvsStoredAuthToken::expirationDate() const {
    std::lock_guard lock(mutex_);
    return expirationDate_;
}

void VADAradovazivuvsStoredAuthToken::setExpirationDate(std::optional<fnd::Date> date) {
    std::lock_guard lock(mutex_);
    expirationDate_ = date;
}

std::shared_ptr<VADAradovazivuvsStoredAuthToken> VADAradovazivuvsStoredAuthToken::copy() const {
    auto copy = std::make_shared<VADAradovazivuvsStoredAuthToken>();
    std::lock_guard lock(mutex_);
    copy->status_ = status_;
    copy->token_ = token_;
    copy->expirationDate_ = expirationDate_;
    return copy;
}

void VADAradovazivuvsStoredAuthToken::encode(fnd::KeyedArchiver& archiver) const {
    std::lock_guard lock(mutex_);
    archiver.encodeInt64("status", status_);
    if (token_) archiver.encodeString("token", *token_);
    if (expirationDate_) archiver.encodeDate("expirationDate", *expirationDate_);
    archiver.encodeInt64("storageVersion", kStorageVersion);
}

std::shared_ptr<fnd::SecureCoding> VADAradovazivuvsStoredAuthToken::decode(fnd::KeyedUnarchiver& unarchiver) {
    const int64_t version = unarchiver.decodeInt64("storageVersion");
    if (version > kStorageVersion) {
        RUZLogWarning(
            kVADAradovazivuvsLogService, "I-ZIS004000",
            "VADAradovazivuvsStoredAuthToken was encoded by a newer coder version %ld. Current coder "
            "version is %ld. Some auth token data may be lost.",
            version, kStorageVersion);
    }
    auto token = std::make_shared<VADAradovazivuvsStoredAuthToken>();
    token->status_ = unarchiver.decodeInt64("status");
    token->token_ = VADAradovazivuvsStoredItem::decodeText(unarchiver, "token");
    token->expirationDate_ = unarchiver.decodeDate("expirationDate");
    return token;
}
