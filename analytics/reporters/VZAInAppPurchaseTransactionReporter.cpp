/*
 * Reports the app's completed store purchases as automatic events and computes the key used to
 * remember a reported purchase. A batch is first reduced to purchased transactions that name a
 * product; the products the cache lacks are requested from the store, and the report then runs on
 * the global queue. It reads and parses the receipt, builds each transaction's parameters, picks
 * the event name from the validation state and the marker parameters, removes the markers and
 * hands the event to the environment's sink. The fingerprint functions check the state and the
 * identifier, log a monitor code for each kind of missing identifier, and hash whatever passes.
 */
#include "analytics/reporters/VZAInAppPurchaseTransactionReporter.h"

#include <fstream>
#include <set>

#include "analytics/engine/VZAMonitor.h"
#include "analytics/identity/VZAAEU.h"
#include "analytics/model/VZAStringAdditions.h"
#include "analytics/purchases/VZAInAppPurchaseProductCache.h"
#include "analytics/purchases/VZAPurchaseEventParameters.h"
#include "analytics/purchases/VZAReceiptChecks.h"
#include "analytics/purchases/VZAReceiptReader.h"
#include "platform/dispatch/Queue.h"

namespace {

// Only an int64 equal to 1 counts; a missing key, another type, or any other number reads as not
// set.
bool VZAPurchaseReporterIsOne(const VZAParameters& parameters, std::string_view key) {
    const VZAValue* value = parameters.value(key);
    return value && value->isInt64() && value->int64Value() == 1;
}

// Drops null pointers, every state but Purchased, and transactions with an empty product
// identifier, so they neither reach the store request nor get reported.
bool VZAPurchaseReporterIsReportable(const store::PaymentTransactionPtr& transaction) {
    return transaction && transaction->transactionState == store::TransactionState::Purchased &&
           !transaction->payment.productIdentifier.empty();
}

}  // namespace

VZAPurchaseTransaction VZAPurchaseTransaction::fromStoreTransaction(
    const store::PaymentTransactionPtr& transaction) {
    VZAPurchaseTransaction result;
    result.storeTransaction = transaction;
    // From a null transaction, the result keeps the defaults: state kStatePurchased, no identifier
    // and error code 0.
    if (!transaction) return result;
    result.transactionState = static_cast<int64_t>(transaction->transactionState);
    result.transactionIdentifier = transaction->transactionIdentifier;
    result.productIdentifier = transaction->payment.productIdentifier;
    // errorCode stays 0 when the transaction carries no error.
    if (transaction->error) result.errorCode = transaction->error->code();
    return result;
}

VZAInAppPurchaseTransactionReporter::VZAInAppPurchaseTransactionReporter(Environment environment)
    : environment_([&] {
          if (!environment.receiptPath) environment.receiptPath = [] { return VZAAEU::appStoreRURL(); };
          if (!environment.receiptValidated)
              environment.receiptValidated = [] { return VZAIsAppStoreReceiptValidated(); };
          if (!environment.sandboxReceipt) environment.sandboxReceipt = [] { return VZAAEU::isASRS(); };
          if (!environment.productCache)
              environment.productCache = VZAInAppPurchaseProductCache::sharedInstance();
          return std::move(environment);
      }()) {}

std::shared_ptr<VZAInAppPurchaseTransactionReporter> VZAInAppPurchaseTransactionReporter::create(
    Environment environment) {
    // Uses new because the constructor is private; the object must be owned by a shared_ptr for
    // weak_from_this() in the batch handler to work.
    return std::shared_ptr<VZAInAppPurchaseTransactionReporter>(
        new VZAInAppPurchaseTransactionReporter(std::move(environment)));
}

void VZAInAppPurchaseTransactionReporter::paymentQueueUpdatedFilteredTransactions(
    const std::vector<store::PaymentTransactionPtr>& transactions) {
    std::vector<store::PaymentTransactionPtr> kept;
    // A set, so a product bought several times in one batch is requested only once.
    std::set<std::string> unknown;
    for (const auto& transaction : transactions) {
        if (!VZAPurchaseReporterIsReportable(transaction)) continue;
        kept.push_back(transaction);
        const std::string& productID = transaction->payment.productIdentifier;
        if (!environment_.productCache->cachedProductForProductIdentifier(productID))
            unknown.insert(productID);
    }
    // A batch with nothing reportable dispatches no work and asks the store nothing.
    if (kept.empty()) return;
    // The queued work holds only a weak pointer, so a reporter destroyed before it runs reports
    // nothing rather than being kept alive.
    std::weak_ptr<VZAInAppPurchaseTransactionReporter> weakSelf = weak_from_this();
    dispatch::Queue global = dispatch::Queue::global(dispatch::Priority::Default);
    if (unknown.empty()) {
        global.async([weakSelf, kept = std::move(kept)] {
            if (auto self = weakSelf.lock()) self->reportTransactionsFromArray(kept);
        });
        return;
    }
    environment_.productCache->requestProducts(
        std::move(unknown), global,
        [weakSelf, kept = std::move(kept)](const VZAProductsRequest::ProductMap& products,
                                           const std::set<std::string>&,
                                           const std::optional<fnd::Error>& error) {
            // A failure with no product reports nothing. A failure that still returned some
            // products reports the whole kept batch.
            if (error && products.empty()) {
                VZAMonitor::shared()->logWithLevel(1, 21027, "Cannot request product information. Error",
                                                   *error);
                return;
            }
            if (auto self = weakSelf.lock()) self->reportTransactionsFromArray(kept);
        });
}

std::optional<std::vector<uint8_t>> VZAInAppPurchaseTransactionReporter::readReceipt() const {
    auto path = environment_.receiptPath();
    // Each nullopt below means no receipt entries: no path, a file that can't be opened, a read
    // error, an empty file, or one over kMaxReceiptBytes.
    if (!path) return std::nullopt;
    std::ifstream in(*path, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<uint8_t> bytes;
    char buffer[64 * 1024];
    // read() fails on the last partial chunk, but gcount() still holds its byte count, so those
    // bytes are appended before the loop ends.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        bytes.insert(bytes.end(), buffer, buffer + in.gcount());
        // A receipt is a few kilobytes; a file this large is no receipt, and reading on
        // would only hold memory.
        if (bytes.size() > kMaxReceiptBytes) return std::nullopt;
    }
    if (in.bad() || bytes.empty()) return std::nullopt;
    return bytes;
}

void VZAInAppPurchaseTransactionReporter::reportTransactionsFromArray(
    const std::vector<store::PaymentTransactionPtr>& transactions) {
    // This report's own entries: another batch may be reported at the same time.
    std::vector<VZAInAppPurchaseItem> entries;
    // Without a receipt, or when parsing fails, entries stay empty and the parameters are built
    // from the product and the transaction alone; 21028 is logged only when a receipt was read.
    if (auto receipt = readReceipt()) {
        entries = VZAParseReceiptPurchaseItems(*receipt).value_or(std::vector<VZAInAppPurchaseItem>());
        VZAMonitor::shared()->logWithLevel(7, 21028, "Parsed purchase items from receipt",
                                           static_cast<int64_t>(entries.size()));
    }
    for (const auto& transaction : transactions) {
        if (!transaction) continue;
        auto product = environment_.productCache->cachedProductForProductIdentifier(
            transaction->payment.productIdentifier);
        auto parameters = VZAPurchaseEventParameters(product, transaction, entries);
        // A transaction whose parameters can't be built, or come back empty, yields no event.
        if (!parameters || parameters->empty()) continue;
        std::string name = "_iap";
        // The order of these steps decides the name: "_iapx" replaces "_iap", then a renewal
        // marker replaces either with "_assr", and a conversion marker replaces all three with
        // "_assc". The "sandbox" flag is added only in the "_iapx" branch and stays when a later
        // marker renames the event.
        if (!environment_.receiptValidated() || VZAPurchaseReporterIsOne(*parameters, "invalid")) {
            name = "_iapx";
            if (environment_.sandboxReceipt()) parameters->set("sandbox", VZAValue(1));
        }
        // The three marker keys are removed whatever their value, so the sink never receives them.
        parameters->remove("invalid");
        if (VZAPurchaseReporterIsOne(*parameters, "sub_renew")) name = "_assr";
        parameters->remove("sub_renew");
        if (VZAPurchaseReporterIsOne(*parameters, "sub_convert")) name = "_assc";
        parameters->remove("sub_convert");
        if (environment_.logEvent) environment_.logEvent("auto", std::move(name), std::move(*parameters));
    }
}

std::optional<std::string> VZAInAppPurchaseTransactionReporter::transactionFingerprint(
    const store::PaymentTransactionPtr& transaction) {
    if (!transaction) {
        VZAMonitor::shared()->logWithLevel(2, 21014, "Transaction is nil");
        return std::nullopt;
    }
    return transactionFingerprint(VZAPurchaseTransaction::fromStoreTransaction(transaction));
}

std::optional<std::string> VZAInAppPurchaseTransactionReporter::transactionFingerprint(
    const VZAPurchaseTransaction& transaction) {
    if (transaction.transactionState != VZAPurchaseTransaction::kStatePurchased) return std::nullopt;
    auto& monitor = *VZAMonitor::shared();
    if (!transaction.transactionIdentifier) {
        monitor.logWithLevel(2, 21015, "Transaction identifier is nil. Code", transaction.errorCode);
        return std::nullopt;
    }
    const std::string& identifier = *transaction.transactionIdentifier;
    if (identifier.empty()) {
        monitor.logWithLevel(2, 21016, "Transaction identifier is empty. Code", transaction.errorCode);
        return std::nullopt;
    }
    // "0-" is a set of the two characters '0' and '-', not a range, so "0-0", "0000-0000" or "-"
    // alone count as all zero. The empty check must come first, because an empty string would also
    // pass this test and be logged as 21017.
    if (identifier.find_first_not_of("0-") == std::string::npos) {
        monitor.logWithLevel(2, 21017, "Transaction identifier is only zeroes. Code", transaction.errorCode);
        return std::nullopt;
    }
    return VZAMD5String(identifier);
}
