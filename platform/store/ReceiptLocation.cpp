/*
 * Resolves the receipt path: an override set by tests wins, otherwise it is the main bundle's
 * resource path plus StoreKit/receipt. The override sits in a never-freed, mutex-guarded state, so
 * path works from any thread.
 */
#include "platform/store/ReceiptLocation.h"

#include <filesystem>
#include <mutex>

#include "platform/foundation/Bundle.h"
#include "platform/store/Product.h"

namespace store {

namespace {

struct ReceiptLocationState {
    std::mutex mutex;
    std::optional<std::string> override;
};

ReceiptLocationState& ReceiptLocationShared() {
    static auto* state = new ReceiptLocationState;
    return *state;
}

}  // namespace

std::string ReceiptLocation::path() {
    registerStoreClasses();  // the analytics library asks for the receipt first
    {
        std::lock_guard lock(ReceiptLocationShared().mutex);
        // Copied out under the lock, so a concurrent setOverride cannot change it mid-read.
        if (ReceiptLocationShared().override) return *ReceiptLocationShared().override;
    }
    return (std::filesystem::path(fnd::Bundle::main().resourcePath()) / "StoreKit" / kReceiptName).string();
}

void ReceiptLocation::setOverride(std::optional<std::string> path) {
    std::lock_guard lock(ReceiptLocationShared().mutex);
    ReceiptLocationShared().override = std::move(path);
}

}  // namespace store
