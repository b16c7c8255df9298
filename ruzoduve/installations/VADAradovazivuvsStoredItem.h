#pragma once
// VADAradovazivuvsStoredItem — the secure-coded form of one installation record as the
// keychain keeps it. It carries neither the app ID nor the app name: those form the key
// it is stored under.
//
// Coding keys, in order: "ruzoduveInstallationID", "refreshToken", "authToken" (a nested
// VADAradovazivuvsStoredAuthToken), "registrationStatus", "IIDDefaultToken",
// "storageVersion" (1). An absent key decodes as nil or 0; an archive of a newer storage
// version logs "I-ZIS003000" and keeps what it knows.
//
// registerCodingClasses() registers both stored classes with the secure-coding registry;
// every user of the archives calls it first (it runs once).

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Object.h"
#include "platform/foundation/SecureCoding.h"
#include "ruzoduve/installations/VADAradovazivuvsStoredAuthToken.h"

class VADAradovazivuvsStoredItem : public fnd::Object, public fnd::SecureCoding {
  public:
    static constexpr const char* kClassName = "VADAradovazivuvsStoredItem";
    static constexpr int64_t kStorageVersion = 1;
    static void registerCodingClasses();

    std::optional<std::string> ruzoduveInstallationID;
    std::optional<std::string> refreshToken;
    std::shared_ptr<VADAradovazivuvsStoredAuthToken> authToken;
    int64_t registrationStatus = 0;
    std::optional<std::string> IIDDefaultToken;
    int64_t storageVersion() const { return kStorageVersion; }

    std::string className() const override { return kClassName; }
    void encode(fnd::KeyedArchiver& archiver) const override;
    static std::shared_ptr<fnd::SecureCoding> decode(fnd::KeyedUnarchiver& unarchiver);
    static bool supportsSecureCoding() { return true; }

    // A string field, refusing (and failing the decode on) texts the archiver cannot write.
    static std::optional<std::string> decodeText(fnd::KeyedUnarchiver& unarchiver, std::string_view key);
};
