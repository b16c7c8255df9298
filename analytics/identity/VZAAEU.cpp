/*
 * Answers questions about the running environment (OS version, device model, receipt, App Store
 * install, app extension) from one process-wide set of probe callbacks kept under a mutex. Three
 * answers are memoized in optionals: the OS major version, the model and the encryption flag.
 * setProbes swaps the probes and clears those three. Each cached getter checks under the lock,
 * runs the probe with the lock released, then stores its result only if the slot is still empty,
 * so the first writer wins. isFAS combines the simulator, sandbox-receipt, SC_Info and
 * encryption-without-profile checks in that order.
 */
#include "analytics/identity/VZAAEU.h"

#include <mutex>

#include "platform/foundation/Device.h"
#include "platform/runtime/Runtime.h"
#include "platform/ui/ApplicationDelegateSelectors.h"

namespace {

struct VZAAEUState {
    std::mutex mutex;
    VDUAppEnvironmentUtil::Probes probes = VDUAppEnvironmentUtil::defaultProbes();
    std::optional<int> osMajor;
    // The optional is nested. An empty outer optional means the model has not been asked for yet.
    // An inner nullopt means the probe gave no model, so that absence is cached too.
    std::optional<std::optional<std::string>> model;
    std::optional<bool> encrypted;
};

VZAAEUState& VZAAEUShared() {
    // The state is allocated and never deleted, so no destructor runs on it at exit.
    static auto* state = new VZAAEUState;  // read by loggers during static teardown
    return *state;
}

// Returns a copy taken under the lock, so callers can invoke the probe callbacks without holding
// the mutex.
VDUAppEnvironmentUtil::Probes VZAAEUProbes() {
    std::lock_guard lock(VZAAEUShared().mutex);
    return VZAAEUShared().probes;
}

// For example, "/a/X.appex" ends with ".appex". A suffix longer than the text is false rather than
// an out-of-range compare.
bool VZAAEUEndsWith(const std::string& text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool VZAAEUExecutableEncrypted() {
    {
        std::lock_guard lock(VZAAEUShared().mutex);
        if (VZAAEUShared().encrypted) return *VZAAEUShared().encrypted;
    }
    // Two threads can both read the header here. The store below keeps whichever finished first,
    // and both threads return that stored value.
    auto probes = VZAAEUProbes();
    fnd::Data header = probes.executableHeader ? probes.executableHeader() : fnd::Data{};
    bool flag = VDUAppEnvironmentUtil::isMachOExecutableEncrypted(header);
    std::lock_guard lock(VZAAEUShared().mutex);
    if (!VZAAEUShared().encrypted) VZAAEUShared().encrypted = flag;
    return *VZAAEUShared().encrypted;
}

}  // namespace

void VZAAEU::setProbes(std::optional<VDUAppEnvironmentUtil::Probes> probes) {
    std::lock_guard lock(VZAAEUShared().mutex);
    // nullopt reinstalls the process's default probes.
    VZAAEUShared().probes = probes ? std::move(*probes) : VDUAppEnvironmentUtil::defaultProbes();
    // Clearing the caches makes the next getter calls query the new probes, not answers from the
    // old set.
    VZAAEUShared().osMajor.reset();
    VZAAEUShared().model.reset();
    VZAAEUShared().encrypted.reset();
}

int VZAAEU::osMajorVersion() {
    {
        std::lock_guard lock(VZAAEUShared().mutex);
        if (VZAAEUShared().osMajor) return *VZAAEUShared().osMajor;
    }
    auto probes = VZAAEUProbes();
    std::string text = probes.systemVersion ? probes.systemVersion() : std::string();
    auto version = fnd::OperatingSystemVersion::parse(text);
    std::lock_guard lock(VZAAEUShared().mutex);
    // An empty or unparseable version caches 0, which makes isOSSupported false.
    if (!VZAAEUShared().osMajor) VZAAEUShared().osMajor = version ? version->major : 0;
    return *VZAAEUShared().osMajor;
}

bool VZAAEU::isOSSupported() {
    // "7.1" gives 7, so false; "8.0" gives 8, so true.
    return osMajorVersion() > 7;
}

std::optional<std::string> VZAAEU::appStoreRURL() {
    if (!isOSSupported()) return std::nullopt;
    auto probes = VZAAEUProbes();
    fnd::Value check =
        probes.infoValue ? probes.infoValue("RuzoduveAppStoreReceiptURLCheckEnabled") : fnd::Value();
    // Only a numeric false disables the receipt. An absent key or a string such as "NO" is not a
    // number, so it is ignored.
    if (check.isNumber() && !check.boolValue()) return std::nullopt;
    return probes.receiptPath ? probes.receiptPath() : std::nullopt;
}

bool VZAAEU::isASRS() {
    auto url = appStoreRURL();
    if (!url) return false;
    size_t slash = url->find_last_of('/');
    // "/…/StoreKit/sandboxReceipt" yields "sandboxReceipt". A path with no slash is compared
    // whole.
    std::string last = slash == std::string::npos ? *url : url->substr(slash + 1);
    return last == "sandboxReceipt";
}

std::optional<std::string> VZAAEU::deviceModel() {
    {
        std::lock_guard lock(VZAAEUShared().mutex);
        if (VZAAEUShared().model) return *VZAAEUShared().model;
    }
    auto probes = VZAAEUProbes();
    std::optional<std::string> model = probes.deviceModel ? probes.deviceModel() : std::nullopt;
    std::lock_guard lock(VZAAEUShared().mutex);
    if (!VZAAEUShared().model) VZAAEUShared().model = model;
    return *VZAAEUShared().model;
}

bool VZAAEU::isNOD() {
    auto model = deviceModel();
    return model && (*model == "x86_64" || *model == "i386");
}

bool VZAAEU::isFAS() {
    // The encryption flag is read (and cached) before the early returns below.
    bool encrypted = VZAAEUExecutableEncrypted();
    if (isNOD()) return false;
    if (isASRS()) return false;
    auto probes = VZAAEUProbes();
    std::string bundle = probes.bundlePath ? probes.bundlePath() : std::string();
    // The SC_Info check needs both a fileExists probe and a non-empty bundle. "/apps/Larkspan.app"
    // becomes "/apps/Larkspan.app/SC_Info", and a trailing slash is not doubled.
    if (probes.fileExists && !bundle.empty()) {
        std::string scInfo = bundle + (VZAAEUEndsWith(bundle, "/") ? "" : "/") + "SC_Info";
        if (probes.fileExists(scInfo)) return true;
    }
    if (!encrypted) return false;
    // An encrypted executable counts as from the App Store only without an embedded provisioning
    // profile. A missing resourcePath probe counts as no profile.
    return !(probes.resourcePath && probes.resourcePath("embedded", "mobileprovision"));
}

std::string VZAAEU::systemVersion() {
    auto probes = VZAAEUProbes();
    return probes.systemVersion ? probes.systemVersion() : std::string();
}

bool VZAAEU::isAEX() {
    auto probes = VZAAEUProbes();
    std::string bundle = probes.bundlePath ? probes.bundlePath() : std::string();
    while (VZAAEUEndsWith(bundle, "/")) bundle.pop_back();
    return VZAAEUEndsWith(bundle, ".appex");
}

std::shared_ptr<fnd::Object> VZAAEU::sharedApplication() {
    namespace sel = ui::selectors;
    // Inside an app extension the runtime is not consulted at all.
    if (isAEX()) return nullptr;
    auto shared = rt::classMethod<sel::SharedApplication>(sel::kApplicationClass, sel::kSharedApplication);
    // The class method may be unregistered; the result is then nullptr.
    return shared ? (*shared)() : nullptr;
}
