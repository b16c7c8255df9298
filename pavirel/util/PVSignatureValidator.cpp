#include "pavirel/util/PVSignatureValidator.h"

#include <algorithm>

#include <sys/stat.h>
#include <time.h>

#include "pavirel/util/PVHubPublicKey.h"
#include "pavirel/util/PVHubTrustStore.h"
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
    // The trust store folder (empty: none) and what was read of it at which modification
    // time; guarded by storeMutex.
    std::string storeDirectory;
    std::mutex storeMutex;
    bool storeRead = false;
    struct timespec storeTime {};
    std::vector<security::RsaPublicKey> storeKeys;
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
    : PVSignatureValidator(std::vector<uint8_t>(kPVHubPublicKey.begin(), kPVHubPublicKey.end())) {
    state_->storeDirectory = PVHubTrustStore::directory();
}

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

std::vector<security::RsaPublicKey> PVSignatureValidator::trustedStoreKeys() const {
    State& s = *state_;
    if (s.storeDirectory.empty()) return {};
    struct stat st {};
    const bool exists = ::stat(s.storeDirectory.c_str(), &st) == 0;
    std::lock_guard lock(s.storeMutex);
    const struct timespec now = exists ? st.st_mtim : timespec{};
    // A folder changed within the last seconds is read again each time: two changes within
    // one tick of the file system's clock leave the same modification time.
    struct timespec wall {};
    ::clock_gettime(CLOCK_REALTIME, &wall);
    const bool recent = exists && wall.tv_sec - now.tv_sec < 2;
    if (!s.storeRead || recent || now.tv_sec != s.storeTime.tv_sec || now.tv_nsec != s.storeTime.tv_nsec) {
        s.storeKeys = exists ? PVHubTrustStore::keysIn(s.storeDirectory) : std::vector<security::RsaPublicKey>{};
        s.storeTime = now;
        s.storeRead = true;
    }
    return s.storeKeys;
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
    if (signature.empty()) return false;
    std::vector<security::RsaPublicKey> keys = trustedStoreKeys();
    if (key) keys.insert(keys.begin(), std::move(*key));
    const security::Sha1Digest digest = security::sha1(content);
    for (const auto& k : keys) {
        if (signature.size() == k.modulusLength() && signature.size() >= 21) {
            // The raw form: digest, then one trailer byte, at the end of the decrypted block.
            if (auto block = k.rawPublic(signature)) {
                const size_t n = block->size();
                if (std::equal(digest.begin(), digest.end(), block->begin() + (n - 21))) return true;
            }
        }
        if (k.verifySha1(content, signature)) return true;
    }
    return false;
}
