#pragma once
// store::ReceiptLocation — where the app's store receipt lives: "StoreKit/receipt" in the
// main bundle's folder, or "StoreKit/sandboxReceipt" for an app installed from the store's
// test channel (a sandbox receipt is recognised by that last path component). The location
// is always given; whether a file is there is the reader's business, and this platform's
// store installs none. Tests point it elsewhere with setOverride(). Thread-safe.

#include <optional>
#include <string>

namespace store {

class ReceiptLocation {
  public:
    static constexpr const char* kReceiptName = "receipt";
    static constexpr const char* kSandboxReceiptName = "sandboxReceipt";

    // The receipt's path.
    static std::string path();  // also registers the store's run-time class names
    // Replaces the path (nullopt: back to the bundle's).
    static void setOverride(std::optional<std::string> path);
};

}  // namespace store
