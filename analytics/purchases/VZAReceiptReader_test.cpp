// The receipt reader and the two receipt flags, on receipts written by the fixture tool.

#include "analytics/purchases/VZAReceiptReader.h"

#include <gtest/gtest.h>
#include <openssl/pkcs7.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "analytics/engine/VZAMonitorCapture.h"
#include "analytics/identity/VZAAEU.h"
#include "analytics/purchases/VZAReceiptChecks.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Device.h"
#include "platform/store/ReceiptLocation.h"
#include "tools/receipt-fixture/ReceiptFixture.h"

namespace {

using VZAReceiptTestJson = nlohmann::ordered_json;
using receiptfixture::ReceiptFixture;

// The vendor identifier passed as input; it equals the description's vendor_id, so the receipt's
// hash matches it.
constexpr const char* kVZAReceiptTestVendor = "8F2C1A4E-5B6D-4E7F-9A0B-1C2D3E4F5061";
// The app's bundle identifier in the inputs, equal to the description's bundle_id.
constexpr const char* kVZAReceiptTestBundle = "com.vodade.larkspan";

// Two entries of the edge list, with fields deliberately out of the usual order.
VZAReceiptTestJson VZAReceiptTestDescription() {
    // Four entries. The first carries trial byte 2, introductory byte 1 and line item 0; the
    // second has no product identifier. The third has a +01:00 purchase date and the largest
    // 64-bit line item, and the fourth is a February pro purchase listed after the March one.
    return VZAReceiptTestJson::parse(R"({
      "bundle_id": "com.vodade.larkspan", "app_version": "3.1", "opaque": "0a1b2c3d4e5f6071",
      "vendor_id": "8F2C1A4E-5B6D-4E7F-9A0B-1C2D3E4F5061", "original_version": "310",
      "in_app": [
        {"purchase_type": 3, "expires_date": "2024-04-01T10:00:00Z", "product_id": "pro",
         "web_order_line_item_id": 0, "is_trial_period": 2, "transaction_id": "2001",
         "original_transaction_id": "2000", "purchase_date": "2024-03-01T10:00:00Z",
         "is_in_intro_offer_period": 1},
        {"transaction_id": "9", "purchase_date": "2024-01-01T00:00:00Z"},
        {"quantity": 2, "product_id": "coins", "transaction_id": "1000",
         "original_transaction_id": "1000", "purchase_date": "2024-02-01T09:00:00+01:00",
         "purchase_type": 1, "web_order_line_item_id": 18446744073709551615,
         "cancellation_date": "2024-02-02T00:00:00Z", "original_purchase_date": "2024-02-01T08:00:00Z"},
        {"purchase_date": "2024-02-01T10:00:00Z", "product_id": "pro", "transaction_id": "2000",
         "is_trial_period": 1, "original_transaction_id": "2000", "purchase_type": 3,
         "web_order_line_item_id": 77}
      ]})");
}

// Turns nullopt into an empty vector, so that tests can index and compare the result directly.
std::vector<VZAInAppPurchaseItem> VZAReceiptTestParse(const fnd::Data& receipt) {
    auto items = VZAParseReceiptPurchaseItems(receipt);
    return items ? *items : std::vector<VZAInAppPurchaseItem>{};
}

TEST(VZAReceiptReaderTest, ReadsTheEdgeListWhateverTheFieldOrder) {
    // Records the monitor codes logged while it lives.
    VZAMonitorCapture capture;
    auto items = VZAReceiptTestParse(ReceiptFixture::make(VZAReceiptTestDescription()));
    // The entry without a product identifier is left out.
    ASSERT_EQ(3u, items.size());

    // items[0] is the description's first entry.
    const auto& first = items[0];
    EXPECT_EQ("pro", first.productID);
    EXPECT_EQ("2001", first.transactionID);
    EXPECT_EQ("2000", first.originalTransactionID);
    EXPECT_EQ(3, first.purchaseType);  // purchase type directly followed by the expiry
    EXPECT_EQ("2024-04-01T10:00:00Z", first.subscriptionExpirationDateIA5String);
    EXPECT_EQ(std::nullopt, first.webOrderLineItemID);  // 0 is no line item
    EXPECT_FALSE(first.isFreeTrial());                  // byte 2: not a trial, logged
    EXPECT_TRUE(first.isIntroductoryOffer());
    EXPECT_EQ("2024-03-01T10:00:00Z", first.purchaseDateIA5String);
    // The trial byte 2 is the only thing logged.
    EXPECT_EQ(std::vector<int64_t>{39025}, capture.codes());

    // The third description entry; the second was dropped because it has no product identifier.
    const auto& coins = items[1];
    EXPECT_EQ("coins", coins.productID);
    EXPECT_EQ(1, coins.purchaseType);
    EXPECT_EQ(UINT64_MAX, coins.webOrderLineItemID);  // nine INTEGER bytes: the last eight
    EXPECT_EQ("2024-02-02T00:00:00Z", coins.cancellationDateIA5String);
    EXPECT_EQ("2024-02-01T08:00:00Z", coins.originalPurchaseDateIA5String);
    EXPECT_FALSE(coins.isIntroductoryOffer());

    // items[2] is the fourth entry, whose trial byte 1 sets the flag.
    EXPECT_TRUE(items[2].isFreeTrial());
    EXPECT_EQ(77u, items[2].webOrderLineItemID);
}

// The same description, with and without the signed envelope, must give equal entries, so nothing
// in the certificate or signature is read as an entry.
TEST(VZAReceiptReaderTest, EnvelopeGivesTheSameEntriesAndNoneFromItsCertificate) {
    VZAReceiptTestJson description = VZAReceiptTestDescription();
    auto signedItems = VZAReceiptTestParse(ReceiptFixture::make(description));
    // With no envelope, the fixture emits only the receipt payload.
    description["envelope"] = "none";
    fnd::Data bare = ReceiptFixture::make(description);
    auto bareItems = VZAReceiptTestParse(bare);
    EXPECT_EQ(bareItems, signedItems);

    // The envelope is real signed data: its signature verifies and its content is the
    // bare receipt.
    fnd::Data signedReceipt = ReceiptFixture::envelope(bare);
    // d2i_PKCS7 advances the cursor, so a copy of the pointer is passed.
    const unsigned char* cursor = signedReceipt.data();
    std::unique_ptr<PKCS7, decltype(&PKCS7_free)> envelope(
        d2i_PKCS7(nullptr, &cursor, long(signedReceipt.size())), PKCS7_free);
    ASSERT_TRUE(envelope);
    std::unique_ptr<BIO, decltype(&BIO_free)> content(BIO_new(BIO_s_mem()), BIO_free);
    // PKCS7_NOVERIFY skips the signer certificate chain check but still checks the signature, and
    // the signed content is written into the memory BIO.
    ASSERT_EQ(1, PKCS7_verify(envelope.get(), nullptr, nullptr, nullptr, content.get(), PKCS7_NOVERIFY));
    char* contentBytes = nullptr;
    long contentLength = BIO_get_mem_data(content.get(), &contentBytes);
    EXPECT_EQ(bare, fnd::Data(contentBytes, contentBytes + contentLength));
    EXPECT_EQ(3u, signedItems.size());
    // Empty data is the only input that gives nullopt; an envelope with no entries gives an empty
    // list.
    EXPECT_EQ(std::nullopt, VZAParseReceiptPurchaseItems(fnd::Data{}));
    EXPECT_EQ(std::vector<VZAInAppPurchaseItem>{},
              VZAReceiptTestParse(ReceiptFixture::envelope(fnd::Data{0x31, 0x00})));
}

// Three entries. The first has an oversized expiry plus a raw expiry with a long-form inner
// length; the second has an oversized product identifier; the third has a raw product identifier
// with a long-form inner length.
TEST(VZAReceiptReaderTest, LongLengthFieldIsSkipped) {
    // A long value forces long lengths around it, which no pattern matches: skipped
    // silently. A long inner length inside a short field is logged and skipped.
    VZAReceiptTestJson description = VZAReceiptTestJson::parse(R"({"envelope": "none", "in_app": [
        {"product_id": "p", "expires_date": "2024-04-01T10:00:00Z", "transaction_id": "1",
         "oversized": ["expires_date"], "raw": [{"type": 1708, "hex": "16 85 32 30 32 34 2d"}]},
        {"product_id": "q", "transaction_id": "2", "oversized": ["product_id"]},
        {"raw": [{"type": 1702, "hex": "0c 81 01 41"}], "transaction_id": "3"}]})");
    // Capture starts here, so only the parse's codes count: one 39027 for each raw long-form
    // length.
    VZAMonitorCapture capture;
    auto items = VZAReceiptTestParse(ReceiptFixture::make(description));
    ASSERT_EQ(1u, items.size());  // the entries whose product identifier is long are left out
    EXPECT_EQ("p", items[0].productID);
    EXPECT_EQ("1", items[0].transactionID);
    // Neither expiry is stored: the oversized one never matches, and the raw one is logged and
    // refused.
    EXPECT_EQ(std::nullopt, items[0].subscriptionExpirationDateIA5String);
    EXPECT_EQ((std::vector<int64_t>{39027, 39027}), capture.codes());
}

// Parses every prefix of both the bare and the signed receipt, and runs both flag computations on
// each prefix.
TEST(VZAReceiptReaderTest, EveryTruncationStaysInsideTheData) {
    for (const char* envelope : {"none", "pkcs7"}) {
        VZAReceiptTestJson description = VZAReceiptTestDescription();
        description["envelope"] = envelope;
        fnd::Data full = ReceiptFixture::make(description);
        for (size_t length = 0; length <= full.size(); ++length) {
            // An exact-size copy, so AddressSanitizer sees any read past the end.
            fnd::Data cut(full.begin(), full.begin() + ptrdiff_t(length));
            auto items = VZAParseReceiptPurchaseItems(cut);
            // No prefix may yield more than the full receipt's three entries.
            EXPECT_LE(items ? items->size() : 0, 3u);
            // The inputs match the full receipt, so only the cut can make the flag false.
            VZAReceiptCheckInputs inputs{.receipt = cut,
                                         .vendorIdentifier = ReceiptFixture::uuidBytes(kVZAReceiptTestVendor),
                                         .bundleIdentifier = kVZAReceiptTestBundle,
                                         .bundleVersion = "310"};
            bool validated = VZAReceiptValidatedFor(inputs);
            if (std::string(envelope) == "none" && length < full.size()) {
                EXPECT_FALSE(validated) << length;  // the hash comes last: any cut loses it
            }
            // Its result is not checked; the call only has to stay within the prefix.
            VZAReceiptOriginalVersionMatchesFor(inputs);
        }
    }
}

TEST(VZAReceiptReaderTest, PatternMatchRefusesWhatItCannotRead) {
    const uint8_t data[] = {0x01, 0x02, 0x03, 0x04, 0x05};
    const uint8_t any[] = {0x01, kVZAReceiptAnyByte};
    const uint8_t fixed[] = {0x01, 0x02};
    // A negative offset is refused before any read.
    EXPECT_EQ(std::nullopt, VZAReceiptMatchPattern(any, data, -1));
    // An empty pattern never matches.
    EXPECT_EQ(std::nullopt, VZAReceiptMatchPattern({}, data, 0));
    EXPECT_EQ(std::nullopt, VZAReceiptMatchPattern(fixed, data, 0));  // captures nothing
    // Byte 01 matches and 02 is captured as the length, so the contents are the next two bytes.
    auto two = VZAReceiptMatchPattern(any, data, 0);                  // length 2: 03 04
    ASSERT_TRUE(two);
    EXPECT_EQ((std::vector<uint8_t>{0x03, 0x04}), std::vector<uint8_t>(two->begin(), two->end()));
    const uint8_t tooLong[] = {0x01, 0x03, 0x00, 0x00};
    EXPECT_EQ(std::nullopt, VZAReceiptMatchPattern(any, tooLong, 0));  // would pass the end
    const uint8_t zero[] = {0x01, 0x00, 0x00};
    // A captured length of zero is refused.
    EXPECT_EQ(std::nullopt, VZAReceiptMatchPattern(any, zero, 0));
    const uint8_t exact[] = {0x01, 0x01, 0x09};
    // Contents may end exactly at the data's end.
    EXPECT_TRUE(VZAReceiptMatchPattern(any, exact, 0));
    EXPECT_EQ(std::nullopt, VZAReceiptMatchPattern(any, exact, 1));  // pattern + offset reach the end
}

// Uses the edge list's two pro entries and the coins entry dated 09:00+01:00.
TEST(VZAReceiptReaderTest, MatchingByProductAndExactDateOldestFirst) {
    auto items = VZAReceiptTestParse(ReceiptFixture::make(VZAReceiptTestDescription()));
    // Empty items, an empty identifier or no criterion at all each give nullopt.
    EXPECT_EQ(std::nullopt, VZAReceiptItemsMatching({}, "pro", std::nullopt));
    EXPECT_EQ(std::nullopt, VZAReceiptItemsMatching(items, "", std::nullopt));
    EXPECT_EQ(std::nullopt, VZAReceiptItemsMatching(items, std::nullopt, std::nullopt));

    // The entry without a product identifier is not among the items, so two pro entries remain.
    auto pro = VZAReceiptItemsMatching(items, "pro", std::nullopt);
    ASSERT_TRUE(pro);
    ASSERT_EQ(2u, pro->size());
    EXPECT_EQ("2000", (*pro)[0].transactionID);  // February before March, whatever the file says
    EXPECT_EQ("2001", (*pro)[1].transactionID);

    // "+01:00" and "Z" name the same instant; a second later is no match.
    auto nineUtc = VZAReceiptDate("2024-02-01T08:00:00Z");
    ASSERT_TRUE(nineUtc);
    // Only coins was bought at 08:00Z, which its receipt writes as 09:00+01:00.
    auto byDate = VZAReceiptItemsMatching(items, std::nullopt, *nineUtc);
    ASSERT_TRUE(byDate);
    ASSERT_EQ(1u, byDate->size());
    EXPECT_EQ("coins", (*byDate)[0].productID);
    // A criterion that matches nothing gives an empty vector, which is why the result can be
    // dereferenced.
    EXPECT_EQ(0u, VZAReceiptItemsMatching(items, "coins", nineUtc->adding(1))->size());
    // Both criteria must hold, and pro was never bought at that instant.
    EXPECT_EQ(0u, VZAReceiptItemsMatching(items, "pro", *nineUtc)->size());
    EXPECT_EQ(1u, VZAReceiptItemsMatching(items, "coins", *nineUtc)->size());
    // A space instead of T, or a missing time zone, does not parse.
    EXPECT_EQ(std::nullopt, VZAReceiptDate("2024-02-01 08:00:00Z"));
    EXPECT_EQ(std::nullopt, VZAReceiptDate("2024-02-01T08:00:00"));
}

// One row of the flag table: change edits the description, the inputs or both, and the remaining
// fields give each flag's expected result and the monitor codes it must log.
struct VZAReceiptCheckCase {
    const char* name;
    std::function<void(VZAReceiptTestJson&, VZAReceiptCheckInputs&)> change;
    bool validated;
    std::vector<int64_t> validatedCodes;
    bool versionMatches;
    std::vector<int64_t> versionCodes;
};

TEST(VZAReceiptReaderTest, ValidatedAndVersionFlags) {
    // Each case starts from the test device, whose receipt validates and whose original version is
    // 310, and changes one thing.
    const VZAReceiptCheckCase cases[] = {
        {"test device", [](VZAReceiptTestJson&, VZAReceiptCheckInputs&) {}, true, {}, true, {}},
        {"another vendor",
         [](VZAReceiptTestJson&, VZAReceiptCheckInputs& in) { in.vendorIdentifier->at(0) ^= 1; },
         false,
         {39018},
         true,
         {}},
        {"another bundle, hash made for it",
         [](VZAReceiptTestJson& d, VZAReceiptCheckInputs&) { d["bundle_id"] = "com.other.app"; },
         true,
         {39022},
         true,
         {}},
        {"no entries",
         [](VZAReceiptTestJson& d, VZAReceiptCheckInputs&) { d.erase("in_app"); },
         false,
         {39014},
         true,
         {}},
        {"no opaque value",
         [](VZAReceiptTestJson& d, VZAReceiptCheckInputs&) { d.erase("opaque"); },
         false,
         {39015},
         true,
         {}},
        {"no bundle",
         [](VZAReceiptTestJson& d, VZAReceiptCheckInputs&) { d.erase("bundle_id"); },
         false,
         {39016},
         true,
         {}},
        {"no hash",
         [](VZAReceiptTestJson& d, VZAReceiptCheckInputs&) { d["hash"] = "none"; },
         false,
         {39017},
         true,
         {}},
        {"simulator",
         [](VZAReceiptTestJson&, VZAReceiptCheckInputs& in) { in.simulator = true; },
         false,
         {39000},
         true,
         {}},
        {"sandbox",
         [](VZAReceiptTestJson&, VZAReceiptCheckInputs& in) { in.sandbox = true; },
         false,
         {39001},
         true,
         {}},
        {"no receipt",
         [](VZAReceiptTestJson&, VZAReceiptCheckInputs& in) { in.receipt.reset(); },
         false,
         {39009},
         false,
         {39002}},
        {"empty receipt",
         [](VZAReceiptTestJson&, VZAReceiptCheckInputs& in) { in.receipt = fnd::Data{}; },
         false,
         {39011},
         false,
         {39004}},
        {"no device identifier",
         [](VZAReceiptTestJson&, VZAReceiptCheckInputs& in) { in.vendorIdentifier.reset(); },
         false,
         {39013},
         true,
         {}},
        {"another build",
         [](VZAReceiptTestJson&, VZAReceiptCheckInputs& in) { in.bundleVersion = "311"; },
         true,
         {},
         false,
         {}},
        {"no build version",
         [](VZAReceiptTestJson&, VZAReceiptCheckInputs& in) { in.bundleVersion.reset(); },
         true,
         {},
         false,
         {}},
        {"no original version",
         [](VZAReceiptTestJson& d, VZAReceiptCheckInputs&) { d.erase("original_version"); },
         true,
         {},
         false,
         {39006}},
        {"one-letter original version",
         [](VZAReceiptTestJson& d, VZAReceiptCheckInputs&) { d["original_version"] = ""; },
         true,
         {},
         false,
         {39006}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VZAReceiptTestJson description = VZAReceiptTestDescription();
        // The receipt starts empty, so a receipt that the case sets in change is kept.
        VZAReceiptCheckInputs inputs{.receipt = std::nullopt,
                                     .vendorIdentifier = ReceiptFixture::uuidBytes(kVZAReceiptTestVendor),
                                     .bundleIdentifier = kVZAReceiptTestBundle,
                                     .bundleVersion = "310"};
        // The case changes the description first, then the receipt is made, then the inputs.
        c.change(description, inputs);
        // Made after change, so edits to the description reach the receipt; the no receipt case
        // keeps none.
        if (!inputs.receipt && std::string(c.name) != "no receipt")
            inputs.receipt = ReceiptFixture::make(description);
        // Captures only the flag computations, not the fixture's work.
        VZAMonitorCapture capture;
        // The computations run directly on the inputs, without the once-guard.
        EXPECT_EQ(c.validated, VZAReceiptValidatedFor(inputs));
        auto codes = capture.codes();
        std::erase(codes, 39025);  // the fixture's trial byte 2
        EXPECT_EQ(c.validatedCodes, codes);
        // Cleared so the version codes are checked on their own.
        capture.clear();
        EXPECT_EQ(c.versionMatches, VZAReceiptOriginalVersionMatchesFor(inputs));
        EXPECT_EQ(c.versionCodes, capture.codes());
    }
}

// Checks the once-guard: the flags come from the environment, are computed once per reset, and
// keep their values afterwards.
TEST(VZAReceiptReaderTest, FlagsAreComputedOnceFromTheEnvironment) {
    // From the environment: the receipt at the store's location, the device's vendor ID.
    auto directory = std::filesystem::temp_directory_path() / ("vza-receipt-" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory);
    auto path = directory / "receipt";
    VZAReceiptTestJson description = VZAReceiptTestDescription();
    auto device = fnd::Device::current();
    // Uses this device's vendor identifier and the main bundle's identifier, so the receipt's hash
    // matches the environment.
    description["vendor_id"] = device.identifierForVendor().string();
    description["bundle_id"] = fnd::Bundle::main().bundleIdentifier();
    {
        fnd::Data receipt = ReceiptFixture::make(description);
        // Written and closed in its own scope before any check reads the file.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(receipt.data()), std::streamsize(receipt.size()));
    }
    // Points the receipt location at the file just written.
    store::ReceiptLocation::setOverride(path.string());
    VZAAEU::setProbes(std::nullopt);
    // With no source, the inputs come from VZAReceiptCheckInputsFromEnvironment.
    VZAResetReceiptChecks();
    EXPECT_TRUE(VZAIsAppStoreReceiptValidated());

    // A source that counts its calls: concurrent first callers share one computation.
    std::atomic<int> calls{0};
    // bundleVersion is fixed to the description's original version, so the version flag is true.
    VZAResetReceiptChecks([&] {
        ++calls;
        VZAReceiptCheckInputs inputs = VZAReceiptCheckInputsFromEnvironment();
        inputs.bundleVersion = "310";
        return inputs;
    });
    std::vector<std::thread> threads;
    std::atomic<int> yes{0};
    // Eight threads call both flags at once, while neither flag has been computed yet.
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            // Counts the threads that saw the flag set; all eight must.
            if (VZAIsAppStoreReceiptValidated()) ++yes;
            VZAIsAppVersionSameAsReceiptOriginalVersion();
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(8, yes.load());
    // Although eight threads called, the source ran only once for each flag.
    EXPECT_EQ(2, calls.load());  // one per flag
    EXPECT_TRUE(VZAIsAppVersionSameAsReceiptOriginalVersion());
    // The flags do not change once computed, even when the receipt goes.
    std::filesystem::remove_all(directory);
    EXPECT_TRUE(VZAIsAppStoreReceiptValidated());

    // A sandbox receipt: not validated, and the version check is not even read.
    store::ReceiptLocation::setOverride((directory / "sandboxReceipt").string());
    // Reset again, so the flags are recomputed for the new location.
    VZAResetReceiptChecks();
    EXPECT_FALSE(VZAIsAppStoreReceiptValidated());
    // Expected true, as the header states for a sandbox receipt.
    EXPECT_TRUE(VZAIsAppVersionSameAsReceiptOriginalVersion());
    // Back to the platform's own receipt location.
    store::ReceiptLocation::setOverride(std::nullopt);
    VZAResetReceiptChecks();
    EXPECT_FALSE(VZAIsAppStoreReceiptValidated());  // no receipt on this platform
}

}  // namespace
