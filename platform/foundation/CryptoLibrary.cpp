#include "platform/foundation/CryptoLibrary.h"

#include <openssl/crypto.h>

namespace fnd {

bool CryptoLibrary::start() {
    // The library runs its initialisation once; the first call decides whether the exit
    // cleanup is registered, which is why this also runs before main.
    static const bool started = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
    return started;
}

namespace {
[[maybe_unused]] const bool kCryptoLibraryStartedBeforeMain = CryptoLibrary::start();
}  // namespace

}  // namespace fnd
