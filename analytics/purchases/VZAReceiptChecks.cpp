/*
 * Answers two questions about the app's receipt, each computed once and cached in one shared,
 * mutex-guarded state. The first asks whether the receipt's hash attribute equals SHA-1 of the
 * vendor ID, the opaque value and the bundle attribute. The second asks whether its original
 * version attribute equals the app's bundle version. Inputs come from a source set through
 * VZAResetReceiptChecks, or else from the environment, with the file read capped at 16 MiB.
 * Resetting swaps the source and clears both cached answers, so the next query recomputes.
 */
#include "analytics/purchases/VZAReceiptChecks.h"

#include <algorithm>
#include <fstream>
#include <mutex>

#include "analytics/engine/VZAMonitor.h"
#include "analytics/identity/VZAAEU.h"
#include "analytics/purchases/VZAReceiptReader.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Device.h"
#include "platform/security/Digest.h"

namespace {

constexpr size_t kVZAReceiptChecksMaxFileBytes = 16 * 1024 * 1024;

struct VZAReceiptChecksState {
    std::mutex mutex;
    std::function<VZAReceiptCheckInputs()> source;
    std::optional<bool> validated;
    std::optional<bool> versionMatches;
};

VZAReceiptChecksState& VZAReceiptChecksShared() {
    // The state is allocated once and never deleted, so it stays valid even while static objects
    // are being destroyed.
    static auto* state = new VZAReceiptChecksState;
    return *state;
}

void VZAReceiptChecksLog(int64_t code, const char* message) {
    VZAMonitor::shared()->logWithLevel(5, code, message);
}

std::string VZAReceiptChecksText(VZAReceiptBytes bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Computes a flag once: the lock is held during the computation, so concurrent first
// callers wait for it and see its result.
bool VZAReceiptChecksOnce(std::optional<bool> VZAReceiptChecksState::*flag,
                          bool (*compute)(const VZAReceiptCheckInputs&)) {
    auto& state = VZAReceiptChecksShared();
    std::lock_guard lock(state.mutex);
    // A computed false is cached as well; it is not retried until VZAResetReceiptChecks clears it.
    if (!(state.*flag)) {
        // A source installed by VZAResetReceiptChecks replaces the environment entirely.
        VZAReceiptCheckInputs inputs = state.source ? state.source() : VZAReceiptCheckInputsFromEnvironment();
        state.*flag = compute(inputs);
    }
    return *(state.*flag);
}

}  // namespace

bool VZAReceiptValidatedFor(const VZAReceiptCheckInputs& inputs) {
    if (inputs.simulator) {
        VZAReceiptChecksLog(39000, "Parsed data is on simulator");
        return false;
    }
    if (inputs.sandbox) {
        VZAReceiptChecksLog(39001, "Parsed data is sandbox");
        return false;
    }
    if (!inputs.receipt) {
        VZAReceiptChecksLog(39009, "Parsed data is nil");
        return false;
    }
    if (inputs.receipt->empty()) {
        VZAReceiptChecksLog(39011, "Parsed data is empty");
        return false;
    }
    if (!inputs.vendorIdentifier) {
        VZAReceiptChecksLog(39013, "Device ID data is nil");
        return false;
    }
    VZAReceiptBytes data(*inputs.receipt);
    std::optional<VZAReceiptBytes> opaque, bundle, hash;
    bool entry = false;
    // Every offset is tried for each attribute still missing, and the scan stops once all four are
    // found. The first offset where each one parses wins.
    for (size_t offset = 0; offset < data.size() && !(opaque && bundle && hash && entry); ++offset) {
        if (!opaque) opaque = VZAReceiptTopLevelAttribute(data, int64_t(offset), kVZAReceiptOpaqueValueType);
        if (!bundle) {
            bundle = VZAReceiptTopLevelAttribute(data, int64_t(offset), kVZAReceiptBundleIdentifierType);
            if (bundle) {
                const size_t length = bundle->size();
                // Problems with the bundle attribute are only logged; it still counts as found and
                // still feeds the hash.
                if (length <= 2) {
                    VZAMonitor::shared()->logWithLevel(5, 39019, "B data is too short. Length",
                                                       int64_t(length));
                } else {
                    if ((*bundle)[0] != 0x0C) {
                        VZAMonitor::shared()->logWithLevel(5, 39020, "B data byte 0 is wrong. Value",
                                                           int64_t((*bundle)[0]));
                    }
                    if ((*bundle)[1] != length - 2) {
                        VZAMonitor::shared()->logWithLevel(5, 39021,
                                                           "B data byte 1 is wrong. Value, expected value",
                                                           int64_t((*bundle)[1]), int64_t(length - 2));
                    }
                    if (VZAReceiptChecksText(bundle->subspan(2)) != inputs.bundleIdentifier) {
                        VZAReceiptChecksLog(39022, "B data does not match actual string");
                    }
                }
            }
        }
        if (!hash) hash = VZAReceiptTopLevelAttribute(data, int64_t(offset), kVZAReceiptHashType);
        if (!entry) entry = VZAReceiptEntryStart(data, int64_t(offset)).has_value();
    }
    if (!entry) {
        VZAReceiptChecksLog(39014, "I data is missing");
        return false;
    }
    if (!opaque) {
        VZAReceiptChecksLog(39015, "O data is missing");
        return false;
    }
    if (!bundle) {
        VZAReceiptChecksLog(39016, "B data is missing");
        return false;
    }
    if (!hash) {
        VZAReceiptChecksLog(39017, "H data is missing");
        return false;
    }
    // The digest covers the vendor ID bytes, the opaque value and the whole bundle attribute,
    // including its two leading bytes. The four-iterator std::equal also fails when the lengths
    // differ.
    fnd::Data input(inputs.vendorIdentifier->begin(), inputs.vendorIdentifier->end());
    input.insert(input.end(), opaque->begin(), opaque->end());
    input.insert(input.end(), bundle->begin(), bundle->end());
    security::Sha1Digest digest = security::sha1(input);
    if (!std::equal(digest.begin(), digest.end(), hash->begin(), hash->end())) {
        VZAReceiptChecksLog(39018, "H data does not match");
        return false;
    }
    return true;
}

bool VZAReceiptOriginalVersionMatchesFor(const VZAReceiptCheckInputs& inputs) {
    // Unlike validation, simulator and sandbox pass this check.
    if (inputs.simulator || inputs.sandbox) return true;
    if (!inputs.receipt) {
        VZAReceiptChecksLog(39002, "Version data is nil");
        return false;
    }
    if (inputs.receipt->empty()) {
        VZAReceiptChecksLog(39004, "Version data is empty");
        return false;
    }
    VZAReceiptBytes data(*inputs.receipt);
    std::optional<VZAReceiptBytes> version;
    for (size_t offset = 0; offset < data.size() && !version; ++offset) {
        version = VZAReceiptTopLevelAttribute(data, int64_t(offset), kVZAReceiptOriginalVersionType);
    }
    const size_t length = version ? version->size() : 0;
    // A missing attribute gives length 0 and so fails here, before any dereference.
    if (length <= 2) {
        VZAMonitor::shared()->logWithLevel(5, 39006, "V data is too short. Length", int64_t(length));
        return false;
    }
    if ((*version)[0] != 0x0C) {
        VZAMonitor::shared()->logWithLevel(5, 39007, "V data byte 0 is wrong. Value", int64_t((*version)[0]));
    }
    if ((*version)[1] != length - 2) {
        VZAMonitor::shared()->logWithLevel(5, 39008, "V data byte 1 is wrong. Value, expected",
                                           int64_t((*version)[1]), int64_t(length - 2));
    }
    // A missing bundle version fails the check; byte errors logged above do not.
    return inputs.bundleVersion && VZAReceiptChecksText(version->subspan(2)) == *inputs.bundleVersion;
}

VZAReceiptCheckInputs VZAReceiptCheckInputsFromEnvironment() {
    VZAReceiptCheckInputs inputs;
    inputs.simulator = VZAAEU::isNOD();
    inputs.sandbox = VZAAEU::isASRS();
    if (auto path = VZAAEU::appStoreRURL()) {
        std::ifstream in(*path, std::ios::binary);
        if (in) {
            fnd::Data bytes;
            char buffer[64 * 1024];
            bool tooLarge = false;
            // Testing gcount after a failed read keeps the last, partial chunk.
            while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
                bytes.insert(bytes.end(), buffer, buffer + in.gcount());
                // Past 16 MiB, or after a read error, the receipt stays unset, so both checks log
                // it as nil.
                if (bytes.size() > kVZAReceiptChecksMaxFileBytes) {
                    tooLarge = true;
                    break;
                }
            }
            if (!tooLarge && !in.bad()) inputs.receipt = std::move(bytes);
        }
    }
    inputs.vendorIdentifier = fnd::Device::current().identifierForVendor().bytes();
    inputs.bundleIdentifier = fnd::Bundle::main().bundleIdentifier();
    fnd::Value version = fnd::Bundle::main().objectForInfoDictionaryKey("CFBundleVersion");
    if (version.isString()) inputs.bundleVersion = version.stringValue();
    return inputs;
}

bool VZAIsAppStoreReceiptValidated() {
    return VZAReceiptChecksOnce(&VZAReceiptChecksState::validated, &VZAReceiptValidatedFor);
}

bool VZAIsAppVersionSameAsReceiptOriginalVersion() {
    return VZAReceiptChecksOnce(&VZAReceiptChecksState::versionMatches, &VZAReceiptOriginalVersionMatchesFor);
}

// This takes the same lock as the checks, so a computation in progress finishes before the reset.
void VZAResetReceiptChecks(std::function<VZAReceiptCheckInputs()> source) {
    auto& state = VZAReceiptChecksShared();
    std::lock_guard lock(state.mutex);
    state.source = std::move(source);
    state.validated.reset();
    state.versionMatches.reset();
}
