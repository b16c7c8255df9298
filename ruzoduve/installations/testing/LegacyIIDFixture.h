#pragma once
// Seeds what the older instance-ID SDK leaves on a device, made here from our own pieces:
// the flag property list, an RSA key pair in the keychain (the public key is our own
// fixture, testing/legacy-iid-public-key.der) and the default token archived under the
// older SDK's class name "RUZInstanceIDTokenInfo" with fields this SDK does not read.

#include <filesystem>
#include <string>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/KeyedArchive.h"
#include "platform/foundation/PropertyList.h"
#include "platform/security/Keychain.h"
#include "ruzoduve/installations/VADAradovazivuvsIIDStore.h"

namespace installations_test {

// The identifier the fixture key gives (SHA-1, prefix nibble, 8 bytes, URL-safe Base64).
inline constexpr const char* kLegacyFixtureIID = "fg1cDCt_qyw";

// The token record as the older SDK archived it.
class LegacyTokenInfoFixture : public fnd::SecureCoding {
  public:
    std::string token;
    std::string className() const override { return "RUZInstanceIDTokenInfo"; }
    void encode(fnd::KeyedArchiver& a) const override {
        a.encodeString("authorizedEntity", "448812730519");
        a.encodeString("scope", "*");
        if (!token.empty()) a.encodeString("token", token);
        a.encodeString("appVersion", "2.3");
        a.encodeDate("cacheTime", fnd::Date::fromUnix(1'600'000'000));
    }
};

struct LegacyIIDFixture {
    static fnd::Data bytes(const std::string& s) { return fnd::Data(s.begin(), s.end()); }

    static fnd::Data publicKey() {
        auto data = fnd::FileManager::defaultManager().contentsOfFile(
            std::string(LK_SOURCE_DIR) + "/ruzoduve/installations/testing/legacy-iid-public-key.der");
        return data ? *data : fnd::Data();
    }

    static void writeFlag(bool withFlagKey = true) {
        fnd::Dictionary d{{"|P|", "public"}};
        if (withFlagKey) d.set(kVADAradovazivuvsIIDFlagKey, "secret");
        auto path = VADAradovazivuvsIIDStore::plistPath();
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        auto out = fnd::plist::serialize(fnd::Value(d), fnd::plist::Format::Binary);
        (void)fnd::FileManager::defaultManager().writeFile(path, *out);
    }

    static security::Status addKey(const std::string& prefix, const fnd::Data& data) {
        namespace kc = security::keychain;
        const std::string tag = prefix + fnd::Bundle::main().bundleIdentifier();
        return security::Keychain::add({{kc::kClass, kc::kClassKey},
                                        {kc::kKeyType, kc::kKeyTypeRSA},
                                        {kc::kApplicationTag, bytes(tag)},
                                        {kc::kValueData, data}});
    }
    static void addKeyPair() {
        addKey(kVADAradovazivuvsIIDPublicKeyTagPrefix, publicKey());
        addKey(kVADAradovazivuvsIIDPrivateKeyTagPrefix, bytes("our own private key, never read"));
    }
    static bool hasKey(const std::string& prefix) {
        namespace kc = security::keychain;
        const std::string tag = prefix + fnd::Bundle::main().bundleIdentifier();
        return security::Keychain::copyMatching({{kc::kClass, kc::kClassKey},
                                                 {kc::kKeyType, kc::kKeyTypeRSA},
                                                 {kc::kApplicationTag, bytes(tag)}}) == security::kSuccess;
    }

    static fnd::Data tokenArchive(const std::string& token) {
        LegacyTokenInfoFixture info;
        info.token = token;
        auto data = fnd::archivedData(info);
        return data ? *data : fnd::Data();
    }
    static void addToken(const std::string& token, const std::string& sender = "448812730519") {
        addTokenData(tokenArchive(token), sender);
    }
    static void addTokenData(const fnd::Data& data, const std::string& sender = "448812730519") {
        namespace kc = security::keychain;
        security::Keychain::add({{kc::kClass, kc::kClassGenericPassword},
                                 {kc::kGeneric, bytes("com.vodade.iid-tokens")},
                                 {kc::kAccount, fnd::Bundle::main().bundleIdentifier()},
                                 {kc::kService, sender + ":*"},
                                 {kc::kValueData, data}});
    }

    // Everything: flag, key pair, token.
    static void seed(const std::string& token = "legacy-default-token") {
        writeFlag();
        addKeyPair();
        addToken(token);
    }
};

}  // namespace installations_test
