#include "pavirel/util/PVSignatureValidator.h"

#include <algorithm>

#include "pavirel/util/PVHubPublicKey.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/foundation/Log.h"
#include "platform/security/Digest.h"

// The import and its waiters share this state; it outlives the validator while the
// background import still runs.
struct PVSignatureValidator::State {
    std::atomic<bool> loaded{false};
    std::mutex mutex;  // guards key
    std::optional<security::RsaPublicKey> key;
    // Signalled once when the import ends; each waiter that takes the unit hands it on,
    // so every waiter wakes, not only the first.
    dispatch::Semaphore finished{0};
};

PVSignatureValidator::KeyImport PVSignatureValidator::importFromDer(std::vector<uint8_t> der) {
    return [der = std::move(der)]() -> ImportResult {
        ImportResult r;
        r.key = security::RsaPublicKey::fromPkcs1Der(der);
        r.status = r.key ? 0 : -1;
        return r;
    };
}

PVSignatureValidator::PVSignatureValidator()
    : PVSignatureValidator(std::vector<uint8_t>(kPVHubPublicKey.begin(), kPVHubPublicKey.end())) {}

PVSignatureValidator::PVSignatureValidator(std::vector<uint8_t> publicKeyDer)
    : PVSignatureValidator(importFromDer(std::move(publicKeyDer))) {}

PVSignatureValidator::PVSignatureValidator(KeyImport import) : state_(std::make_shared<State>()) {
    dispatch::Queue::global(dispatch::Priority::Background)
        .async([state = state_, import = std::move(import)] {
            ImportResult result = import();
            if (!result.key) fnd::logf(fnd::LogLevel::Error, "Key error: %d", result.status);
            {
                std::lock_guard lock(state->mutex);
                state->key = std::move(result.key);
            }
            state->loaded.store(true, std::memory_order_release);
            state->finished.signal();
        });
}

PVSignatureValidator::~PVSignatureValidator() = default;

bool PVSignatureValidator::loadedPublicKey() const {
    return state_->loaded.load(std::memory_order_acquire);
}

bool PVSignatureValidator::validateSignature(std::span<const uint8_t> signature,
                                             std::span<const uint8_t> content) const {
    if (!loadedPublicKey()) {
        if (state_->finished.wait(kImportWait)) state_->finished.signal();
        if (!loadedPublicKey()) {
            fnd::logf(fnd::LogLevel::Error, "Timed out waiting for Security framework in %s",
                      className().c_str());
            return false;
        }
    }
    std::optional<security::RsaPublicKey> key;
    {
        std::lock_guard lock(state_->mutex);
        key = state_->key;
    }
    if (!key || signature.empty()) return false;
    const security::Sha1Digest digest = security::sha1(content);
    if (signature.size() == key->modulusLength() && signature.size() >= 21) {
        // The raw form: digest, then one trailer byte, at the end of the decrypted block.
        if (auto block = key->rawPublic(signature)) {
            const size_t n = block->size();
            if (std::equal(digest.begin(), digest.end(), block->begin() + (n - 21))) return true;
        }
    }
    return key->verifySha1(content, signature);
}
