/*
 * Builds, parses and formats 16-byte identifiers. random() fills the bytes from getrandom, falling
 * back to OpenSSL's RAND_bytes only when that call is missing. nameBased() takes the first 16
 * bytes of a SHA-1 over the namespace bytes followed by the name. Both then overwrite the high
 * nibble of byte 6 and the top two bits of byte 8. parse() and string() convert between the bytes
 * and the 36-character hyphenated form, and parse() accepts either case while string() emits upper
 * case; compactString() strips the hyphens from string(), and hash() folds the two 8-byte halves
 * into one word for std::hash.
 */
#include "platform/foundation/UUID.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "platform/foundation/Assert.h"
#include "platform/foundation/CryptoLibrary.h"

namespace fnd {

namespace {

// getrandom may return fewer bytes than asked or be interrupted by a signal, so this loops. Each
// pass asks only for the bytes still missing, writing from offset filled onward.
void secureRandom(uint8_t* out, size_t length) {
    // The kernel's generator: what a UUID needs, without setting up OpenSSL's generators
    // (whose first seeding costs a launch milliseconds). OpenSSL's is the fallback where the
    // call is missing.
    size_t filled = 0;
    while (filled < length) {
        ssize_t n = getrandom(out + filled, length - filled, 0);
        if (n > 0) {
            filled += static_cast<size_t>(n);
            continue;
        }
        // EINTR retries the same remaining range; any other error leaves the loop through the
        // branch below.
        if (errno == EINTR) continue;
        // Only ENOSYS, meaning the kernel lacks getrandom, tries OpenSSL, and then only for the
        // bytes not yet filled. Any other error, or a failed fallback, reaches the assertion as
        // false.
        const bool fellBack = errno == ENOSYS && CryptoLibrary::start() &&
                              RAND_bytes(out + filled, static_cast<int>(length - filled)) == 1;
        LK_ASSERT(fellBack, "No secure random source is available.");
        return;
    }
}

// Gives 0 to 15 for one hex digit in either case and -1 for anything else, which parse() treats as
// a rejection of the whole text.
int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

UUID UUID::random() {
    Bytes b;
    secureRandom(b.data(), b.size());
    // Keeps the low nibble and sets the high nibble to 4, which version() reads back. For example,
    // 0xA7 becomes 0x47.
    b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
    // Keeps the low six bits and sets the top two to binary 10, so this byte's first hex digit is
    // 8, 9, A or B. For example, 0xFF becomes 0xBF.
    b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    return UUID(b);
}

UUID UUID::nameBased(const UUID& nameSpace, std::string_view name) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    CryptoLibrary::start();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    LK_ASSERT(ctx, "Out of memory for a digest context.");
    // The namespace's 16 raw bytes are hashed first, then the name's bytes exactly as given with
    // no terminator. The && chain stops at the first call that fails.
    bool ok = EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1 &&
              EVP_DigestUpdate(ctx, nameSpace.bytes_.data(), nameSpace.bytes_.size()) == 1 &&
              EVP_DigestUpdate(ctx, name.data(), name.size()) == 1 &&
              EVP_DigestFinal_ex(ctx, digest, &digestLength) == 1;
    // Freed whether or not the digest succeeded, before the result is checked.
    EVP_MD_CTX_free(ctx);
    LK_ASSERT(ok && digestLength >= 16, "SHA-1 is unavailable.");
    Bytes b;
    // SHA-1 yields 20 bytes, and only the first 16 are copied; the assertion above guarantees at
    // least that many exist.
    std::memcpy(b.data(), digest, b.size());
    b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x50);  // version 5
    b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
    return UUID(b);
}

std::optional<UUID> UUID::parse(std::string_view text) {
    // Checking the length first keeps the fixed offsets below, and the read of text[i + 1], inside
    // the text. A braced form is 38 characters and fails here.
    if (text.size() != 36) return std::nullopt;
    Bytes b;
    size_t byte = 0;
    for (size_t i = 0; i < 36;) {
        // Hyphens must sit at exactly these offsets. Every other offset starts a two-digit pair,
        // so the 32 digits fill bytes 0 to 15 in order.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        int hi = hexDigitValue(text[i]), lo = hexDigitValue(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // The high digit comes first: "e6" gives 14 << 4 | 6 = 0xE6.
        b[byte++] = static_cast<uint8_t>(hi << 4 | lo);
        i += 2;
    }
    return UUID(b);
}

std::string UUID::string() const {
    // The table is upper case, so text parsed from lower case comes back upper case.
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(36);
    for (size_t i = 0; i < 16; ++i) {
        // Hyphens go before byte indexes 4, 6, 8 and 10, which gives the 8-4-4-4-12 digit
        // grouping.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[bytes_[i] >> 4];
        out += hex[bytes_[i] & 15];
    }
    return out;
}

std::string UUID::compactString() const {
    std::string s = string();
    std::string out;
    out.reserve(32);
    for (char c : s)
        if (c != '-') out += c;
    return out;
}

size_t UUID::hash() const {
    // Both halves are read in host byte order. Multiplying the second half before the XOR keeps
    // swapped halves from hashing alike, which a plain XOR would not. The nil UUID hashes to 0.
    uint64_t a, b;
    std::memcpy(&a, bytes_.data(), 8);
    std::memcpy(&b, bytes_.data() + 8, 8);
    return static_cast<size_t>(a ^ (b * 0x9e3779b97f4a7c15ULL));
}

}  // namespace fnd
