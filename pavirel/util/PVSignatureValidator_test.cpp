/*
 * Checks PVSignatureValidator against signatures made by the test hub signer and by freshly
 * generated keys. Plain tests build a validator for one explicit key, so no trust store is read.
 * The trust-store fixture gives each test its own sandbox so that the default validator reads a
 * store the test fills and empties while the same validator keeps running. The last test holds the
 * key import on a semaphore and drives the 1.0 s wait with a virtual clock, so the timeout costs
 * no real time.
 */
#include "pavirel/util/PVSignatureValidator.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "pavirel/util/PVHubPublicKey.h"
#include "pavirel/util/PVHubTrustStore.h"
#include "pavirel/util/testing/HubSigner.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"

namespace {

// Arbitrary content bytes; the tests sign these and then check that changing any one of them
// breaks every signature.
const std::vector<uint8_t> kContent = {3, 3, 7, 28, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

// Returns a copy of the vector with the low bit of byte `at` inverted, so each call changes
// exactly one byte.
std::vector<uint8_t> flipped(std::vector<uint8_t> v, size_t at) {
    v[at] ^= 0x01;
    return v;
}

// A sandbox of its own whose trust store the test fills.
class PVSignatureValidatorTrustStore : public ::testing::Test {
  protected:
    void SetUp() override {
        // Adding the process id and the test name keeps concurrent runs and separate tests from
        // sharing one trust store.
        root_ = std::filesystem::temp_directory_path() /
                ("validator-trust-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // The sandbox root is set before each test body runs, so a validator made in the test
        // reads this folder's trust store.
        fnd::FileManager::setSandboxRoot(root_.string());
    }
    void TearDown() override {
        // Resets the sandbox root and deletes the folder, so no later test sees keys this test
        // added.
        fnd::FileManager::setSandboxRoot("");
        std::filesystem::remove_all(root_);
    }
    std::filesystem::path root_;
};

// The release key has a 768-bit modulus and differs from the test hub key, so a test-hub signature
// must fail against it.
TEST(PVSignatureValidator, ReleaseKeyIsA768BitKeyNoTestHubHolds) {
    const std::vector<uint8_t> release(kPVHubPublicKey.begin(), kPVHubPublicKey.end());
    auto key = security::RsaPublicKey::fromPkcs1Der(release);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->modulusBits(), 768u);
    EXPECT_NE(pvtest::hubPublicKeyDer(), release);
    PVSignatureValidator releaseOnly(release);
    EXPECT_FALSE(releaseOnly.validateSignature(pvtest::hubSign(kContent), kContent));
}

// The default validator trusts what the trust store holds, from the moment a key is added
// to the moment it is taken out, without being made again; files that hold no key count
// for nothing.
TEST_F(PVSignatureValidatorTrustStore, KeysCountWhileTheyAreInTheStore) {
    // The log is captured before the validator is made, so the line about the unreadable file can
    // be checked.
    fnd::LogCapture log;
    PVSignatureValidator v;
    const auto sig = pvtest::hubSign(kContent);
    EXPECT_FALSE(v.validateSignature(sig, kContent));  // no store yet

    const std::string dir = PVHubTrustStore::directory();
    ASSERT_TRUE(fnd::FileManager::defaultManager().createDirectory(dir));
    // A `.der` file that does not parse as a key is logged and adds no key.
    std::ofstream(dir + "/junk.der") << "not a key";
    std::ofstream(dir + "/readme.txt") << "ignored";
    EXPECT_FALSE(v.validateSignature(sig, kContent));
    EXPECT_TRUE(log.contains("junk.der is not an RSA public key"));

    // Puts `test-hub.der` into the store; the same validator `v` accepts at once, because the
    // changed folder is read again.
    ASSERT_TRUE(pvtest::trustTestHub());
    EXPECT_TRUE(v.validateSignature(sig, kContent));
    EXPECT_TRUE(v.validateSignature(pvtest::hubSignRaw(kContent), kContent));
    EXPECT_FALSE(v.validateSignature(sig, flipped(kContent, 3)));
    // Only the one parsed key is counted; the junk file adds nothing.
    EXPECT_EQ(PVHubTrustStore::keysIn(dir).size(), 1u);

    // Taking the key file out changes the folder again, so the next check no longer trusts the
    // test hub.
    std::filesystem::remove(dir + "/test-hub.der");
    EXPECT_FALSE(v.validateSignature(sig, kContent));
}

// A validator made for one key never reads a trust store.
TEST_F(PVSignatureValidatorTrustStore, AnExplicitKeyIgnoresTheStore) {
    // The store does hold the test hub key here, yet the validator made for another key still
    // rejects the hub signature.
    ASSERT_TRUE(pvtest::trustTestHub());
    auto other = security::testing::RsaPrivateKey::generate(768);
    PVSignatureValidator v(other->publicKey().pkcs1Der());
    EXPECT_FALSE(v.validateSignature(pvtest::hubSign(kContent), kContent));
}

TEST(PVSignatureValidator, BothFormsAcceptedAndOneFlippedByteFailsBoth) {
    PVSignatureValidator v(pvtest::hubPublicKeyDer());
    const auto pkcs = pvtest::hubSign(kContent);
    const auto raw = pvtest::hubSignRaw(kContent);
    EXPECT_TRUE(v.validateSignature(pkcs, kContent));
    EXPECT_TRUE(v.validateSignature(raw, kContent));
    // The raw form's first filler bytes and trailer are free.
    EXPECT_TRUE(v.validateSignature(pvtest::hubSignRaw(kContent, 0x00, 0x01), kContent));
    // Flips the first, a middle and the last content byte.
    for (size_t at : {size_t(0), size_t(7), kContent.size() - 1}) {
        EXPECT_FALSE(v.validateSignature(pkcs, flipped(kContent, at))) << at;
        EXPECT_FALSE(v.validateSignature(raw, flipped(kContent, at))) << at;
    }
    // Flipping a byte inside the 96-byte signature itself must also fail both forms.
    EXPECT_FALSE(v.validateSignature(flipped(pkcs, 40), kContent));
    EXPECT_FALSE(v.validateSignature(flipped(raw, 40), kContent));
}

// A 768-bit modulus is 96 bytes: 95 and 97 bytes fail the raw form's length rule and the PKCS#1
// check. Twenty-one bytes is more than a 20-byte SHA-1 but is no signature at all.
TEST(PVSignatureValidator, EmptyAndWrongLengthSignaturesRejected) {
    PVSignatureValidator v(pvtest::hubPublicKeyDer());
    auto pkcs = pvtest::hubSign(kContent);
    EXPECT_FALSE(v.validateSignature({}, kContent));
    EXPECT_FALSE(v.validateSignature(std::span(pkcs).first(pkcs.size() - 1), kContent));
    pkcs.push_back(0);
    EXPECT_FALSE(v.validateSignature(pkcs, kContent));
    const std::vector<uint8_t> short21(21, 0xAB);
    EXPECT_FALSE(v.validateSignature(short21, kContent));
    // A modulus-sized block above the modulus is not a signature.
    EXPECT_FALSE(v.validateSignature(std::vector<uint8_t>(96, 0xFF), kContent));
}

TEST(PVSignatureValidator, AnotherKeyRejectsHubSignatures) {
    auto other = security::testing::RsaPrivateKey::generate(768);
    PVSignatureValidator v(other->publicKey().pkcs1Der());
    EXPECT_FALSE(v.validateSignature(pvtest::hubSign(kContent), kContent));
    EXPECT_TRUE(v.validateSignature(other->signSha1(kContent), kContent));
}

TEST(PVSignatureValidator, FailedImportLogsAndRejectsEverything) {
    fnd::LogCapture log;
    // These DER bytes yield no key. The import still finishes, which is why `loadedPublicKey()` is
    // true, and it logs status -1.
    PVSignatureValidator v(std::vector<uint8_t>{0x30, 0x03, 0x02, 0x01, 0x05});
    EXPECT_FALSE(v.validateSignature(pvtest::hubSign(kContent), kContent));
    EXPECT_TRUE(v.loadedPublicKey());
    EXPECT_TRUE(log.contains("Key error: -1"));
}

TEST(PVSignatureValidator, HeldImportTimesOutAfterOneSecondThenEveryWaiterSeesTheKey) {
    // The 1.0 s wait on the driving thread ends in virtual time, once every thread is idle.
    dispatch::VirtualClock clock;
    fnd::LogCapture log;
    dispatch::Semaphore importDone(0);  // a wait of the dispatch module counts as idle
    auto v = std::make_shared<PVSignatureValidator>([&]() -> PVSignatureValidator::ImportResult {
        importDone.wait();
        return {pvtest::hubPrivateKey().publicKey(), 0};
    });
    const auto sig = pvtest::hubSign(kContent);
    EXPECT_FALSE(v->validateSignature(sig, kContent));  // the driving thread's wait ends in virtual time
    EXPECT_TRUE(log.contains("Timed out waiting for Security framework in PVSignatureValidator"));
    // Still false: the import is blocked on `importDone`.
    EXPECT_FALSE(v->loadedPublicKey());

    // Two waiters on other threads; the finished import wakes both.
    std::atomic<int> accepted{0};
    std::vector<std::thread> waiters;
    // Each waiter's wait begins with its own call, so `signal()` finishes the import before those
    // waits end, and both waiters accept.
    for (int i = 0; i < 2; ++i)
        waiters.emplace_back([&] { accepted += v->validateSignature(sig, kContent) ? 1 : 0; });
    importDone.signal();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(accepted.load(), 2);
    EXPECT_TRUE(v->validateSignature(sig, kContent));
}

}  // namespace
