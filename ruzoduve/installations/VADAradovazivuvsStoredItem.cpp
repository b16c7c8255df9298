#include "ruzoduve/installations/VADAradovazivuvsStoredItem.h"

#include <mutex>

#include "platform/foundation/KeyedArchiver.h"
#include "platform/foundation/KeyedUnarchiver.h"
#include "ruzoduve/core/RUZLogger.h"
#include "ruzoduve/installations/VADAradovazivuvsErrorUtil.h"

std::optional<std::string> VADAradovazivuvsStoredItem::decodeText(fnd::KeyedUnarchiver& unarchiver,
                                                                  std::string_view key) {
    auto text = unarchiver.decodeString(key);
    // The archiver cannot write a NUL inside a string: such a record was never ours, and
    // keeping it would fail every later save of the installation.
    if (text && text->find('\0') != std::string::npos) {
        unarchiver.failWithError(fnd::Error(fnd::kCocoaErrorDomain, 4864,
                                            "The data couldn't be read: a text holds a NUL character."));
        return std::nullopt;
    }
    return text;
}

void VADAradovazivuvsStoredItem::registerCodingClasses() {
    static std::once_flag once;
    std::call_once(once, [] {
        fnd::SecureCodingRegistry::registerClass(VADAradovazivuvsStoredAuthToken::kClassName,
                                                 &VADAradovazivuvsStoredAuthToken::decode);
        fnd::SecureCodingRegistry::registerClass(kClassName, &VADAradovazivuvsStoredItem::decode);
    });
}

void VADAradovazivuvsStoredItem::encode(fnd::KeyedArchiver& archiver) const {
    if (ruzoduveInstallationID) archiver.encodeString("ruzoduveInstallationID", *ruzoduveInstallationID);
    if (refreshToken) archiver.encodeString("refreshToken", *refreshToken);
    if (authToken) archiver.encodeObject("authToken", authToken.get());
    archiver.encodeInt64("registrationStatus", registrationStatus);
    if (IIDDefaultToken) archiver.encodeString("IIDDefaultToken", *IIDDefaultToken);
    archiver.encodeInt64("storageVersion", kStorageVersion);
}

std::shared_ptr<fnd::SecureCoding> VADAradovazivuvsStoredItem::decode(fnd::KeyedUnarchiver& unarchiver) {
    const int64_t version = unarchiver.decodeInt64("storageVersion");
    if (version > kStorageVersion) {
        RUZLogWarning(
            kVADAradovazivuvsLogService, "I-ZIS003000",
            "VADAradovazivuvsStoredItem was encoded by a newer coder version %ld. Current coder version "
            "is %ld. Some installation data may be lost.",
            version, kStorageVersion);
    }
    auto item = std::make_shared<VADAradovazivuvsStoredItem>();
    item->ruzoduveInstallationID = decodeText(unarchiver, "ruzoduveInstallationID");
    item->refreshToken = decodeText(unarchiver, "refreshToken");
    item->authToken = unarchiver.decodeObject<VADAradovazivuvsStoredAuthToken>(
        "authToken", {VADAradovazivuvsStoredAuthToken::kClassName});
    item->registrationStatus = unarchiver.decodeInt64("registrationStatus");
    item->IIDDefaultToken = decodeText(unarchiver, "IIDDefaultToken");
    return item;
}
