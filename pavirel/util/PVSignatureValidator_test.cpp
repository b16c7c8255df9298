#include "pavirel/util/PVSignatureValidator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pavirel/util/PVHubPublicKey.h"
#include "pavirel/util/testing/HubSigner.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/Log.h"

namespace {

const std::vector<uint8_t> kContent = {3, 3, 7, 28, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

std::vector<uint8_t> flipped(std::vector<uint8_t> v, size_t at) {
    v[at] ^= 0x01;
    return v;
}

TEST(PVSignatureValidator, CompiledInKeyIsTheFixturePairsPublicHalf) {
    EXPECT_EQ(pvtest::hubPrivateKey().publicKey().pkcs1Der(),
              std::vector<uint8_t>(kPVHubPublicKey.begin(), kPVHubPublicKey.end()));
    EXPECT_EQ(pvtest::hubPrivateKey().publicKey().modulusBits(), 768u);
}

TEST(PVSignatureValidator, BothFormsAcceptedAndOneFlippedByteFailsBoth) {
    PVSignatureValidator v;
    const auto pkcs = pvtest::hubSign(kContent);
    const auto raw = pvtest::hubSignRaw(kContent);
    EXPECT_TRUE(v.validateSignature(pkcs, kContent));
    EXPECT_TRUE(v.validateSignature(raw, kContent));
    // The raw form's first filler bytes and trailer are free.
    EXPECT_TRUE(v.validateSignature(pvtest::hubSignRaw(kContent, 0x00, 0x01), kContent));
    for (size_t at : {size_t(0), size_t(7), kContent.size() - 1}) {
        EXPECT_FALSE(v.validateSignature(pkcs, flipped(kContent, at))) << at;
        EXPECT_FALSE(v.validateSignature(raw, flipped(kContent, at))) << at;
    }
    EXPECT_FALSE(v.validateSignature(flipped(pkcs, 40), kContent));
    EXPECT_FALSE(v.validateSignature(flipped(raw, 40), kContent));
}

TEST(PVSignatureValidator, EmptyAndWrongLengthSignaturesRejected) {
    PVSignatureValidator v;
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
    PVSignatureValidator v(std::vector<uint8_t>{0x30, 0x03, 0x02, 0x01, 0x05});
    EXPECT_FALSE(v.validateSignature(pvtest::hubSign(kContent), kContent));
    EXPECT_TRUE(v.loadedPublicKey());
    EXPECT_TRUE(log.contains("Key error: -1"));
}

TEST(PVSignatureValidator, HeldImportTimesOutAfterOneSecondThenEveryWaiterSeesTheKey) {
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
    EXPECT_FALSE(v->loadedPublicKey());

    // Two waiters on other threads; the finished import wakes both.
    std::atomic<int> accepted{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i)
        waiters.emplace_back([&] { accepted += v->validateSignature(sig, kContent) ? 1 : 0; });
    importDone.signal();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(accepted.load(), 2);
    EXPECT_TRUE(v->validateSignature(sig, kContent));
}

}  // namespace
