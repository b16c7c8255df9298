#pragma once
// The two receipt flags, each computed once per process:
// - VZAIsAppStoreReceiptValidated(): the receipt was issued to this device for this app —
//   the SHA-1 digest of the vendor identifier's 16 bytes, the opaque value and the
//   bundle-identifier attribute equals the receipt's hash. Always NO on the simulator and
//   with a sandbox receipt.
// - VZAIsAppVersionSameAsReceiptOriginalVersion(): the receipt's original application
//   version is this build's CFBundleVersion (the app was first installed at this build).
//   Always YES on the simulator and with a sandbox receipt.
// Concurrent first callers wait for one computation. Every message goes to the monitor at
// level 5; no error reaches the caller (a flag that cannot be computed is NO).

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/foundation/Value.h"

// What the checks read, gathered from the environment (VZAAEU, the device, the main
// bundle and the receipt file) unless a test installs its own.
struct VZAReceiptCheckInputs {
    bool simulator = false;
    bool sandbox = false;
    // The receipt file's bytes; nullopt when there is no receipt (no location, no file,
    // unreadable).
    std::optional<fnd::Data> receipt;
    std::optional<std::array<uint8_t, 16>> vendorIdentifier;
    std::string bundleIdentifier;
    // Info.plist CFBundleVersion; nullopt when absent or not a string.
    std::optional<std::string> bundleVersion;
};

bool VZAIsAppStoreReceiptValidated();
bool VZAIsAppVersionSameAsReceiptOriginalVersion();

// The computations behind the flags, without the once-guard (the fuzz target and tests).
bool VZAReceiptValidatedFor(const VZAReceiptCheckInputs& inputs);
bool VZAReceiptOriginalVersionMatchesFor(const VZAReceiptCheckInputs& inputs);

// The environment's inputs: the receipt at VZAAEU::appStoreRURL(), read in full up to
// 16 MiB (a larger file counts as no receipt).
VZAReceiptCheckInputs VZAReceiptCheckInputsFromEnvironment();
// Tests: forget both flags, and gather the inputs from `source` from now on (nullptr: the
// environment).
void VZAResetReceiptChecks(std::function<VZAReceiptCheckInputs()> source = nullptr);
