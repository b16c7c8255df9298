/*
 * Fills the span from OpenSSL's RAND_bytes after making sure the crypto library is started; an
 * empty span succeeds without a call.
 */
#include "platform/security/SecureRandom.h"

#include <openssl/rand.h>

#include <climits>

#include "platform/foundation/CryptoLibrary.h"

namespace security {

bool randomBytes(std::span<uint8_t> out) {
    fnd::CryptoLibrary::start();
    size_t done = 0;
    while (done < out.size()) {
        // RAND_bytes takes an int count, so larger buffers are filled in chunks of at most INT_MAX
        // bytes.
        const size_t chunk = std::min<size_t>(out.size() - done, INT_MAX);
        if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1) return false;
        done += chunk;
    }
    return true;
}

}  // namespace security
