/*
 * Initialises the SDK logger once per process, or again after RUZLoggerResetForTesting, before any
 * level change or log call goes through. Initialisation uses double-checked locking.
 */
#include "ruzoduve/core/RUZLogger.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/UserDefaults.h"
#include "ruzoduve/core/RUZCoreSDKVersion.h"

namespace {

constexpr const char* kDebugModeKey = "/vodade/ruzoduve/debug_mode";

// A resettable once-guard: the fast path is one atomic load.
std::atomic<bool> initialized{false};
std::mutex initMutex;

// The version is registered before VDULoggerInitialize, and the standard-error and debug switches
// are applied after it.
void initializeOnce() {
    VDULoggerRegisterVersion(RUZCoreSDKVersion);
    auto arguments = fnd::ProcessInfo::shared().arguments();
    auto has = [&](std::string_view a) {
        return std::find(arguments.begin(), arguments.end(), a) != arguments.end();
    };
    const bool forceStderr = has("-RUZLoggerForceSTDERR");
    auto& defaults = fnd::UserDefaults::standard();
    const bool stored = defaults.boolForKey(kDebugModeKey);
    bool forceDebug = false;
    // The disabling argument is checked first, so it overrides both the stored default and the
    // enabling argument. Removing the stored key means later launches without any argument are not
    // forced into debug. The enabling argument stores the key, so later launches stay in debug
    // mode without it.
    if (has("-VIVOzezeDisabled")) {
        defaults.removeObject(kDebugModeKey);
    } else if (stored || has("-VIVOzezeEnabled")) {
        defaults.setBool(kDebugModeKey, true);
        forceDebug = true;
    }
    VDULoggerInitialize();
    if (forceStderr) VDULoggerEnableStandardError();
    if (forceDebug) VDULoggerForceDebug();
}

}  // namespace

void RUZLoggerInitialize() {
    // The acquire load pairs with the release store below, so a thread that sees true also sees
    // the finished initialisation. The second check under the lock stops two threads that both
    // missed the fast path from initialising twice.
    if (initialized.load(std::memory_order_acquire)) return;
    std::lock_guard lock(initMutex);
    if (initialized.load(std::memory_order_relaxed)) return;
    initializeOnce();
    initialized.store(true, std::memory_order_release);
}

void RUZSetLoggerLevel(VDULoggerLevel level) {
    RUZLoggerInitialize();
    VDUSetLoggerLevel(level);
}

void RUZLoggerWrapper::log(VDULoggerLevel level, std::string_view service, std::string_view code,
                           std::string_view message, std::span<const VDUFormatArg> args) {
    RUZLoggerInitialize();
    // Messages below the current level return before formatting, so their arguments are never
    // formatted.
    if (!VDULoggerAdmits(level, false)) return;
    VDULoggerWriteLine(level, service, code, VDUFormatArgs(message, args));
}

void RUZLoggerResetForTesting() {
    // Taking the same mutex keeps a reset from landing in the middle of an initialisation.
    std::lock_guard lock(initMutex);
    initialized.store(false);
}
