#pragma once
// VADAradovazivuvsIIDStore — what the older instance-ID SDK left on the device: a flag in
// Application Support "Vodade/RuzoduveInstanceID/com.vodade.iid-keypair.plist" (the key
// "|S|cre") and an RSA key pair in the keychain, tagged "com.vodade.iid.keypair.public-"
// and "com.vodade.iid.keypair.private-" followed by the main bundle identifier. The legacy
// identifier is derived from the public key. Legacy data is read and removed, never
// written.
//
// What a caller may rely on:
// - existingIID() fulfils with an 11-character identifier beginning with "c" to "f", the
//   same for the same key every time; without the flag or the key it rejects.
// - deleteExistingIID() removes the flag and both keys; what is missing counts as removed.
// - Blocking work runs on the low-priority global queue; nothing is cached.

#include <optional>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"
#include "ruzoduve/promises/VDPPromise.h"

inline constexpr const char* kVADAradovazivuvsIIDFlagKey = "|S|cre";
inline constexpr const char* kVADAradovazivuvsIIDPublicKeyTagPrefix = "com.vodade.iid.keypair.public-";
inline constexpr const char* kVADAradovazivuvsIIDPrivateKeyTagPrefix = "com.vodade.iid.keypair.private-";

class VADAradovazivuvsIIDStore {
  public:
    VDPPromise::Ptr existingIID();
    VDPPromise::Ptr deleteExistingIID();

    // --- steps ---------------------------------------------------------------------------
    static bool hasPlistIIDFlag();
    static std::optional<fnd::Data> IIDPublicKeyData();
    static std::optional<std::string> IIDWithPublicKeyData(const fnd::Data& publicKeyData);
    static fnd::Data sha1WithData(const fnd::Data& data);
    // Base64 with "/" as "_", "+" as "-" and every "=" removed.
    static std::string base64URLEncodedStringWithData(const fnd::Data& data);
    static fnd::Status deleteIIDFlagFromPlist();
    static fnd::Status deleteIID();
    static fnd::Status deleteKeychainKeyWithTagPrefix(const std::string& prefix);
    static fnd::Dictionary keyPairQueryWithTag(const std::optional<fnd::Data>& tag, bool returnData);
    // Absent when the main bundle has no identifier.
    static std::optional<fnd::Data> keychainKeyTagWithPrefix(const std::string& prefix);
    static std::string plistPath();
    static std::string supportedDirectory();
    static std::optional<std::string> mainbundleIdentifier();
};
