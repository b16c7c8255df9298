#pragma once
// PVSignatureValidator — checks the hub's signatures (connection graph, state pull, every
// state-push segment) against the hub's RSA public key and the keys the user trusts.
//
// What a caller may rely on:
// - Construction never blocks: the key is imported on a background queue. There is no
//   keychain step: a public key is not a secret and is read straight from its DER bytes.
//   A key that cannot be read logs "Key error: %d" and every check answers NO.
// - validateSignature() waits at most 1.0 s (on the dispatch clock) for the import; when
//   it is still running it logs "Timed out waiting for Security framework in %@" and
//   answers NO. The finished flag is atomic and every waiter is woken when it is set.
// - A signature is valid in one of two forms: a signature exactly as long as the modulus
//   whose bare public operation leaves SHA-1 of the content in the 20 bytes before its
//   last byte; otherwise a PKCS#1 v1.5 SHA-1 signature. An empty signature is never valid.
// - The default validator trusts the compiled-in release key and every key of the trust
//   store folder (PVHubTrustStore.h) of the sandbox it was made in; the folder is read
//   again whenever its modification time changes, so a key added later counts at once.
//   A signature is valid when it is valid for any of them.
// - Any thread may check; checks may run concurrently.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "platform/foundation/Object.h"
#include "platform/security/RsaPublicKey.h"

class PVSignatureValidator : public fnd::Object {
  public:
    // Produces the key, or nullopt with a status for the log line.
    struct ImportResult {
        std::optional<security::RsaPublicKey> key;
        int status = 0;
    };
    using KeyImport = std::function<ImportResult()>;

    static constexpr double kImportWait = 1.0;

    // The compiled-in hub key and the trust store's keys.
    PVSignatureValidator();
    // Another key in PKCS#1 DER form (tests, tools); no trust store.
    explicit PVSignatureValidator(std::vector<uint8_t> publicKeyDer);
    // Any import (tests hold or fail it); no trust store.
    explicit PVSignatureValidator(KeyImport import);
    ~PVSignatureValidator() override;

    bool validateSignature(std::span<const uint8_t> signature, std::span<const uint8_t> content) const;

    // Whether the import has finished (with or without a key).
    bool loadedPublicKey() const;

    static KeyImport importFromDer(std::vector<uint8_t> der);

  private:
    struct State;
    std::vector<security::RsaPublicKey> trustedStoreKeys() const;
    std::shared_ptr<State> state_;
};
