// Any bytes as a store receipt: the entry scan, matching by each product and date found,
// the purchase-event classification of what the entries claim, and both receipt flags must neither crash nor
// read outside the data.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "analytics/engine/VZAMeasurement.h"
#include "analytics/purchases/VZAPurchaseEventParameters.h"
#include "analytics/purchases/VZAReceiptChecks.h"
#include "analytics/purchases/VZAReceiptReader.h"

namespace {

std::string& VZAReceiptFuzzHome() {
    static std::string home;
    return home;
}

}  // namespace

// The monitor stores its sample in the sandbox after every input: a throwaway sandbox in
// memory (when the system has one) keeps that off the disk and out of the user's data.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (std::getenv("LARKSPAN_HOME")) return 0;
    std::string pattern = std::filesystem::is_directory("/dev/shm") ? "/dev/shm/receipt-fuzz-XXXXXX"
                                                                    : "/tmp/receipt-fuzz-XXXXXX";
    if (!::mkdtemp(pattern.data())) return 0;
    VZAReceiptFuzzHome() = pattern;
    ::setenv("LARKSPAN_HOME", pattern.c_str(), 1);
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(VZAReceiptFuzzHome(), ignored);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size copy, so a read past the end is caught.
    fnd::Data receipt(data, data + size);
    auto items = VZAParseReceiptPurchaseItems(receipt);
    if (items) {
        std::set<std::string> products;
        for (const auto& item : *items) {
            if (item.productID) products.insert(*item.productID);
            auto date = VZAReceiptPurchaseDate(item);
            (void)VZAReceiptItemsMatching(*items, item.productID, date);
            (void)VZAReceiptItemsMatching(*items, std::nullopt, date);
        }
        for (const auto& product : products) (void)VZAReceiptItemsMatching(*items, product, std::nullopt);
        // A purchase as each of the first entries describes it, classified against them all.
        size_t described = 0;
        for (const auto& item : *items) {
            if (!item.productID || ++described > 8) break;
            auto product = std::make_shared<store::Product>();
            product->productIdentifier = *item.productID;
            product->price = store::Decimal{99, -2};
            product->priceLocaleCurrencyCode = "USD";
            product->introductoryPrice = store::ProductDiscount{{199, -2}, store::PaymentMode::PayAsYouGo};
            auto original = std::make_shared<store::PaymentTransaction>();
            original->transactionState = store::TransactionState::Purchased;
            original->transactionIdentifier = item.originalTransactionID;
            auto transaction = std::make_shared<store::PaymentTransaction>();
            transaction->transactionState = store::TransactionState::Purchased;
            transaction->payment = {*item.productID, static_cast<int64_t>(described)};
            transaction->transactionIdentifier = item.transactionID;
            transaction->transactionDate = VZAReceiptPurchaseDate(item);
            transaction->originalTransaction = original;
            (void)VZAPurchaseEventParameters(product, transaction, *items);
        }
    }
    VZAReceiptCheckInputs inputs;
    inputs.receipt = std::move(receipt);
    inputs.vendorIdentifier = std::array<uint8_t, 16>{0x8F, 0x2C, 0x1A, 0x4E, 0x5B, 0x6D, 0x4E, 0x7F,
                                                      0x9A, 0x0B, 0x1C, 0x2D, 0x3E, 0x4F, 0x50, 0x61};
    inputs.bundleIdentifier = "com.vodade.larkspan";
    inputs.bundleVersion = "310";
    (void)VZAReceiptValidatedFor(inputs);
    (void)VZAReceiptOriginalVersionMatchesFor(inputs);
    // Waits for the monitor to take this input's messages, so its queue cannot grow
    // without bound while inputs arrive faster than it stores its sample.
    (void)VZAMeasurement::monitor()->sampledData();
    return 0;
}
