#pragma once
// PVHubTrustStore — the hub keys a user trusts besides the one compiled into the SDK: a
// folder "Pavirel Hub Keys" in the sandbox's preferences
// ($LARKSPAN_HOME/Library/Preferences/Pavirel Hub Keys). Each file in it whose name ends
// in ".der" holds one RSA public key in PKCS#1 DER form (what `openssl rsa -RSAPublicKey_out
// -outform DER` writes, and what tools/bus-hub leaves beside its own key pair).
//
// What a caller may rely on:
// - keysIn() reads at most kMaximumKeys files (in name order) of at most kMaximumKeyFileBytes
//   each; a file that is not exactly one well-formed key is skipped with one log line.
//   A folder that does not exist holds no key.
// - Nothing here caches: PVSignatureValidator reads the folder again when its modification
//   time changes, so a key added while the app runs counts from the next signed message.
// - addKey() writes atomically and creates the folder; the file is readable by the user only.
// Any thread.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/security/RsaPublicKey.h"

class PVHubTrustStore {
  public:
    static constexpr const char* kDirectoryName = "Pavirel Hub Keys";
    static constexpr const char* kKeyExtension = ".der";
    static constexpr size_t kMaximumKeys = 16;
    static constexpr uint64_t kMaximumKeyFileBytes = 4096;

    // The folder of the current sandbox.
    static std::string directory();
    static std::vector<security::RsaPublicKey> keysIn(const std::string& directory);
    // Writes `der` as "<name>.der" into `directory` (or the current sandbox's folder).
    static fnd::Status addKey(std::span<const uint8_t> der, const std::string& name,
                              const std::string& directory = {});
};
