/*
 * Tests digests, secure random bytes and the RSA key types. SHA-1, SHA-256 and MD5 are checked
 * against known vectors. A death test checks that the process still exits with code 0 while
 * threads keep hashing. Random fills must succeed and differ. One 768-bit private key, generated
 * once per suite, checks DER sizes, rejection of malformed DER, signature verification, that raw
 * private and public operations are inverses, and a PEM round trip.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/UUID.h"
#include "platform/security/Digest.h"
#include "platform/security/RsaPublicKey.h"
#include "platform/security/SecureRandom.h"
#include "platform/security/testing/RsaPrivateKey.h"

namespace {

// Views the string's characters as bytes without copying; the span is valid only while the string
// lives.
std::span<const uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Each input is hashed with all three digests and compared as lower-case hex.
TEST(Digest, KnownVectors) {
    struct Case {
        std::string input, sha1, sha256, md5;
    } cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
         "900150983cd24fb0d6963f7d28e17f72"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(security::hexString(security::sha1(bytes(c.input))), c.sha1);
        EXPECT_EQ(security::hexString(security::sha256(bytes(c.input))), c.sha256);
        EXPECT_EQ(security::hexString(security::md5(bytes(c.input))), c.md5);
    }
}

// Worker threads of the SDKs may still be digesting (bundle checksums, purchase
// fingerprints) or drawing random bytes and UUIDs when the app's main returns; the process
// must end quietly rather than fail or crash as the crypto library's tables go away under them.
TEST(DigestDeathTest, AThreadStillDigestingAsTheProcessEndsDoesNotBringItDown) {
    // The "threadsafe" style makes the death-test child re-run the test binary instead of only
    // forking the current process, which gtest advises once threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The race between exit and the workers varies from run to run, so it is tried five times.
    for (int round = 0; round < 5; ++round) {
        EXPECT_EXIT(
            {
                std::atomic<bool> digesting{false};
                for (int t = 0; t < 4; ++t) {
                    // Each detached thread loops forever, so it is still running when std::exit
                    // runs the static destructors.
                    std::thread([&digesting] {
                        const std::vector<uint8_t> data(256, 7);
                        for (;;) {
                            security::md5(data);
                            security::sha1(data);
                            std::vector<uint8_t> random(16);
                            (void)security::randomBytes(random);
                            (void)fnd::UUID::random();
                            // Set only after one full round, so exit comes after every kind of
                            // call has been made at least once.
                            digesting.store(true);
                        }
                    }).detach();
                }
                while (!digesting.load()) std::this_thread::yield();
                std::exit(0);
            },
            ::testing::ExitedWithCode(0), "")
            << "round " << round;
    }
}

// Two 32-byte draws that came out equal would mean a broken generator. An empty span must still
// report success.
TEST(SecureRandom, FillsAndDiffers) {
    std::vector<uint8_t> a(32), b(32);
    ASSERT_TRUE(security::randomBytes(a));
    ASSERT_TRUE(security::randomBytes(b));
    EXPECT_NE(a, b);
    EXPECT_TRUE(security::randomBytes({}));
}

class Rsa : public ::testing::Test {
  protected:
    // One key shared by every test in the suite. The result of generate is dereferenced without a
    // check, so this assumes generation succeeded.
    static void SetUpTestSuite() { key_ = new auto(*security::testing::RsaPrivateKey::generate(768)); }
    static void TearDownTestSuite() { delete key_; }
    static security::testing::RsaPrivateKey* key_;
};
security::testing::RsaPrivateKey* Rsa::key_ = nullptr;

// The 768-bit modulus takes 96 bytes plus a leading zero, with a 2-byte INTEGER header (99 bytes).
// The exponent 65537 takes 3 bytes plus its header (5 bytes). That is 104 bytes of content, and
// with the 2-byte SEQUENCE header, 106.
TEST_F(Rsa, Pkcs1DerOf768BitKeyIs106Bytes) {
    const auto der = key_->publicKey().pkcs1Der();
    EXPECT_EQ(der.size(), 106u);
    auto key = security::RsaPublicKey::fromPkcs1Der(der);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->modulusBits(), 768u);
    EXPECT_EQ(key->modulusLength(), 96u);
    EXPECT_EQ(key->pkcs1Der(), der);
}

TEST_F(Rsa, MalformedDerIsRefused) {
    auto der = key_->publicKey().pkcs1Der();
    auto trailing = der;
    trailing.push_back(0);
    std::vector<uint8_t> truncated(der.begin(), der.end() - 1);
    auto notSequence = der;
    // 0x31 is the DER tag of a SET where a SEQUENCE (0x30) is required; {0x30, 0} is an empty
    // sequence.
    notSequence[0] = 0x31;
    for (const auto& d :
         {trailing, truncated, notSequence, std::vector<uint8_t>{}, std::vector<uint8_t>{0x30, 0}})
        EXPECT_FALSE(security::RsaPublicKey::fromPkcs1Der(d));
}

TEST_F(Rsa, SignatureVerifiesAndTamperingFails) {
    const std::string content = "graph message content";
    auto sig = key_->signSha1(bytes(content));
    auto pub = key_->publicKey();
    EXPECT_TRUE(pub.verifySha1(bytes(content), sig));
    EXPECT_FALSE(pub.verifySha1(bytes(content + "x"), sig));
    auto bad = sig;
    // Flipping one bit of the signature must make it invalid, as must a signature one byte short
    // or made with another key.
    bad[10] ^= 1;
    EXPECT_FALSE(pub.verifySha1(bytes(content), bad));
    EXPECT_FALSE(pub.verifySha1(bytes(content), std::span(sig).first(sig.size() - 1)));
    auto other = security::testing::RsaPrivateKey::generate(768);
    EXPECT_FALSE(other->publicKey().verifySha1(bytes(content), sig));
}

TEST_F(Rsa, RawOperationsAreInverse) {
    auto pub = key_->publicKey();
    std::vector<uint8_t> block(pub.modulusLength(), 0);
    // The modulus fills all 96 bytes with a non-zero top byte, so a block starting with zero is
    // always below it. The following bytes i*7 wrap modulo 256.
    block[0] = 0x00;  // below the modulus
    for (size_t i = 1; i < block.size(); ++i) block[i] = uint8_t(i * 7);
    auto signedBlock = key_->rawPrivate(block);
    ASSERT_TRUE(signedBlock);
    auto back = pub.rawPublic(*signedBlock);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, block);
}

TEST_F(Rsa, RawPublicNeedsExactlyOneBlockBelowModulus) {
    auto pub = key_->publicKey();
    EXPECT_FALSE(pub.rawPublic(std::vector<uint8_t>(pub.modulusLength() - 1, 1)));
    EXPECT_FALSE(pub.rawPublic(std::vector<uint8_t>(pub.modulusLength() + 1, 1)));
    // All 0xff bytes give a value at least the modulus; a block holding just 2 is well below it.
    EXPECT_FALSE(pub.rawPublic(std::vector<uint8_t>(pub.modulusLength(), 0xff)));  // above n
    auto small = std::vector<uint8_t>(pub.modulusLength(), 0);
    small.back() = 2;
    auto r = pub.rawPublic(small);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), pub.modulusLength());
}

TEST_F(Rsa, PemRoundTrip) {
    auto again = security::testing::RsaPrivateKey::fromPem(key_->pem());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->publicKey().pkcs1Der(), key_->publicKey().pkcs1Der());
    // Text that is not PEM must give nullopt rather than a key.
    EXPECT_FALSE(security::testing::RsaPrivateKey::fromPem("not a key"));
}

}  // namespace
