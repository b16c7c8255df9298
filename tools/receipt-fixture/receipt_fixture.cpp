// receipt-fixture: writes store receipts from a JSON description and shows what the
// analytics receipt reader finds in any receipt file.
//
//   receipt-fixture make <description.json | -> <receipt-file>
//   receipt-fixture read <receipt-file> [--vendor-id UUID] [--bundle-id ID]
//                        [--bundle-version V] [--simulator] [--sandbox]
//
// `read` prints one JSON object: the entries in file order, the two receipt flags for the
// given device and bundle, and the reader's monitor messages. The description format is
// in ReceiptFixture.h.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "analytics/engine/VZAMonitorCapture.h"
#include "analytics/purchases/VZAReceiptChecks.h"
#include "analytics/purchases/VZAReceiptReader.h"
#include "tools/receipt-fixture/ReceiptFixture.h"

namespace {

int usage() {
    std::cerr << "usage: receipt-fixture make <description.json | -> <receipt-file>\n"
                 "       receipt-fixture read <receipt-file> [--vendor-id UUID] [--bundle-id ID]\n"
                 "                            [--bundle-version V] [--simulator] [--sandbox]\n";
    return 2;
}

std::optional<std::string> readAll(const std::string& path) {
    std::ostringstream text;
    if (path == "-") {
        text << std::cin.rdbuf();
        return text.str();
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    text << in.rdbuf();
    return text.str();
}

int makeCommand(const std::string& descriptionPath, const std::string& outputPath) {
    auto text = readAll(descriptionPath);
    if (!text) {
        std::cerr << "receipt-fixture: cannot read " << descriptionPath << "\n";
        return 1;
    }
    try {
        auto description = nlohmann::ordered_json::parse(*text);
        receiptfixture::Bytes receipt = receiptfixture::ReceiptFixture::make(description);
        std::string temporary = outputPath + ".tmp";
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(receipt.data()), std::streamsize(receipt.size()));
            if (!out.flush()) throw std::runtime_error("cannot write " + temporary);
        }
        std::filesystem::rename(temporary, outputPath);
    } catch (const std::exception& error) {
        std::cerr << "receipt-fixture: " << error.what() << "\n";
        return 1;
    }
    return 0;
}

nlohmann::ordered_json describe(const VZAInAppPurchaseItem& item) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    auto put = [&](const char* key, const std::optional<std::string>& value) {
        if (value) entry[key] = *value;
    };
    put("product_id", item.productID);
    put("transaction_id", item.transactionID);
    put("original_transaction_id", item.originalTransactionID);
    put("purchase_date", item.purchaseDateIA5String);
    put("original_purchase_date", item.originalPurchaseDateIA5String);
    put("expires_date", item.subscriptionExpirationDateIA5String);
    put("cancellation_date", item.cancellationDateIA5String);
    if (item.purchaseType) entry["purchase_type"] = *item.purchaseType;
    if (item.webOrderLineItemID) entry["web_order_line_item_id"] = *item.webOrderLineItemID;
    entry["is_trial_period"] = item.freeTrial;
    entry["is_in_intro_offer_period"] = item.introductoryOffer;
    return entry;
}

int readCommand(const std::string& path, int argc, char** argv) {
    VZAReceiptCheckInputs inputs;
    for (int i = 0; i < argc; ++i) {
        std::string option = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) throw std::invalid_argument(option + " needs a value");
            return argv[++i];
        };
        if (option == "--vendor-id") {
            inputs.vendorIdentifier = receiptfixture::ReceiptFixture::uuidBytes(next());
        } else if (option == "--bundle-id") {
            inputs.bundleIdentifier = next();
        } else if (option == "--bundle-version") {
            inputs.bundleVersion = next();
        } else if (option == "--simulator") {
            inputs.simulator = true;
        } else if (option == "--sandbox") {
            inputs.sandbox = true;
        } else {
            throw std::invalid_argument("unknown option " + option);
        }
    }
    if (auto text = readAll(path)) inputs.receipt = fnd::Data(text->begin(), text->end());

    VZAMonitorCapture capture;
    nlohmann::ordered_json report = nlohmann::ordered_json::object();
    report["entries"] = nlohmann::ordered_json::array();
    if (inputs.receipt) {
        if (auto items = VZAParseReceiptPurchaseItems(*inputs.receipt)) {
            for (const auto& item : *items) report["entries"].push_back(describe(item));
        }
    }
    report["validated"] = VZAReceiptValidatedFor(inputs);
    report["original_version_matches"] = VZAReceiptOriginalVersionMatchesFor(inputs);
    report["messages"] = nlohmann::ordered_json::array();
    for (const auto& record : capture.records()) {
        nlohmann::ordered_json message = {{"code", record.code}, {"message", record.message}};
        for (const auto& context : record.contexts) message["context"].push_back(context.description());
        report["messages"].push_back(message);
    }
    std::cout << report.dump(2) << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    std::string command = argv[1];
    if (command == "make" && argc == 4) return makeCommand(argv[2], argv[3]);
    if (command != "read") return usage();
    // The analytics monitor keeps its settings in the sandbox: give it one of the tool's own,
    // kept between runs. Its writes are asynchronous and may still be under way when the
    // tool ends, so the folder is never removed under them.
    if (!std::getenv("LARKSPAN_HOME")) {
        const auto scratch =
            std::filesystem::temp_directory_path() / ("receipt-fixture-" + std::to_string(::getuid()));
        std::error_code ignored;
        std::filesystem::create_directories(scratch, ignored);
        ::setenv("LARKSPAN_HOME", scratch.c_str(), 1);
    }
    int status;
    try {
        status = readCommand(argv[2], argc - 3, argv + 3);
    } catch (const std::exception& error) {
        std::cerr << "receipt-fixture: " << error.what() << "\n";
        status = 2;
    }
    // Skip static teardown: the monitor's queue may still be writing its sample.
    std::cout.flush();
    std::_Exit(status);
}
