/*
 * Computes SHA-1, SHA-256 and MD5 digests with one OpenSSL call over the whole input, and formats
 * digest bytes as lower-case hex text.
 */
#include "platform/security/Digest.h"

#include <openssl/evp.h>

#include "platform/foundation/Assert.h"
#include "platform/foundation/CryptoLibrary.h"

namespace security {
namespace {

// N must equal the algorithm's output size; the assertion checks it against the length OpenSSL
// reports, so a wrong N stops instead of returning a partly filled array.
template <size_t N>
std::array<uint8_t, N> digest(const EVP_MD* md, std::span<const uint8_t> data) {
    fnd::CryptoLibrary::start();
    std::array<uint8_t, N> out{};
    unsigned int len = 0;
    const int ok = EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
    LK_ASSERT(ok == 1 && len == N, "The crypto library failed to compute a built-in digest.");
    return out;
}

}  // namespace

Sha1Digest sha1(std::span<const uint8_t> data) {
    return digest<20>(EVP_sha1(), data);
}
Sha256Digest sha256(std::span<const uint8_t> data) {
    return digest<32>(EVP_sha256(), data);
}
Md5Digest md5(std::span<const uint8_t> data) {
    return digest<16>(EVP_md5(), data);
}

std::string hexString(std::span<const uint8_t> bytes) {
    static const char* kDigits = "0123456789abcdef";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        // High nibble first: the byte 0xA7 (167) gives 167>>4 = 10, 'a', then 167&15 = 7, '7'.
        s.push_back(kDigits[b >> 4]);
        s.push_back(kDigits[b & 15]);
    }
    return s;
}

}  // namespace security
