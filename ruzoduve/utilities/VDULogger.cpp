/*
 * Keeps one lazily built logger state. The current maximum level and debug flag are checked on the
 * caller's thread, the line is assembled there, and writing happens on a serial background queue
 * through LogClient. Level changes store the new maximum at once but reach the client's priority
 * mask through the same queue, so they take effect in order with lines already posted. The testing
 * helpers drain that queue before reading or resetting the client.
 */
#include "ruzoduve/utilities/VDULogger.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "platform/dispatch/Queue.h"
#include "platform/foundation/Log.h"
#include "ruzoduve/utilities/VDUAppEnvironmentUtil.h"

namespace {

// The system-log client: a priority filter in front of the process log, with an optional
// copy of every line to standard error.
struct LogClient {
    // Bit n admits priority n; 63 admits priorities 0 to 5, matching the starting level.
    std::atomic<int> filterMask{63};
    std::atomic<bool> standardError{false};

    void write(int priority, const std::string& line, bool forced) const {
        if (priority < 0 || priority > 7) return;
        // Forced lines skip the mask. With mask 63, a debug line at priority 7 gives 63 >> 7 = 0
        // and is dropped.
        if (!forced && !((filterMask.load(std::memory_order_relaxed) >> priority) & 1)) return;
        auto level = fnd::LogLevel(priority);
        // The copy to standard error is skipped when the process log puts the line there itself.
        bool copy = standardError.load(std::memory_order_relaxed) && !fnd::logReachesStandardError(level);
        fnd::log(level, line);
        if (copy) {
            std::string withNewline = line + "\n";
            (void)!::write(STDERR_FILENO, withNewline.data(), withNewline.size());
        }
    }
};

struct LoggerState {
    LogClient client;
    std::atomic<int> maxLevel{VDULoggerLevelNotice};
    std::atomic<bool> debugMode{false};
    mutable std::mutex versionMutex;
    std::string version;
    dispatch::Queue queue;

    LoggerState() {
        int major = std::atoi(VDUAppEnvironmentUtil::systemVersion().c_str());
        // atoi takes the leading number, so "9.3" gives 9 and enables the copy; text with no
        // leading digits gives 0 and enables it too.
        client.standardError = major < 10;
        client.filterMask = 63;
        queue = dispatch::Queue::serial("VDULoggingClientQueue",
                                        dispatch::Queue::global(dispatch::Priority::Background));
    }

    std::string versionString() const {
        std::lock_guard lock(versionMutex);
        return version;
    }
};

LoggerState& logger() {
    // Built once, by whichever thread logs first; never destroyed, since SDK code may
    // log during static teardown.
    static LoggerState* state = new LoggerState;
    return *state;
}

}  // namespace

void VDULoggerInitialize() {
    (void)logger();
}

void VDULoggerEnableStandardError() {
    logger().client.standardError = true;
}

void VDULoggerForceDebug() {
    if (VDUAppEnvironmentUtil::isFromAppStore()) return;
    logger().debugMode = true;
    VDUSetLoggerLevel(VDULoggerLevelDebug);
}

void VDUSetLoggerLevel(VDULoggerLevel level) {
    // This error is always admitted, since the maximum level is only ever set within 3 to 7.
    if (level < VDULoggerLevelMin || level > VDULoggerLevelMax) {
        VDULogError("[VDULogger]", false, "I-COR000023", "Invalid logger level, %ld", long(level));
        return;
    }
    LoggerState& s = logger();
    // Levels up to warning are still accepted in an App Store build.
    if (level > VDULoggerLevelWarning && VDUAppEnvironmentUtil::isFromAppStore()) return;
    s.maxLevel.store(level);
    // Level 4 gives (1 << 5) - 1 = 31, admitting priorities 0 to 4.
    const int mask = (1 << (int(level) + 1)) - 1;
    s.queue.async([mask] { logger().client.filterMask = mask; });
}

bool VDULoggerIsLoggableLevel(VDULoggerLevel level) {
    LoggerState& s = logger();
    // Same test as VDULoggerAdmits without the force flag.
    return int(level) <= s.maxLevel.load(std::memory_order_relaxed) ||
           s.debugMode.load(std::memory_order_relaxed);
}

void VDULoggerRegisterVersion(std::string version) {
    LoggerState& s = logger();
    std::lock_guard lock(s.versionMutex);
    s.version = std::move(version);
}

bool VDULoggerAdmits(VDULoggerLevel level, bool force) {
    LoggerState& s = logger();
    return s.maxLevel.load(std::memory_order_relaxed) >= int(level) ||
           s.debugMode.load(std::memory_order_relaxed) || force;
}

void VDULoggerWriteLine(VDULoggerLevel level, std::string_view service, std::string_view code,
                        std::string_view message, bool forced) {
    LoggerState& s = logger();
    std::string line = s.versionString();
    // Six extra characters: " - " (3), "[" (1) and "] " (2).
    line.reserve(line.size() + service.size() + code.size() + message.size() + 6);
    line += " - ";
    line += service;
    line += '[';
    line += code;
    line += "] ";
    line += message;
    // The line is moved into the task, so the caller's views need not outlive the call.
    s.queue.async(
        [level, forced, line = std::move(line)] { logger().client.write(int(level), line, forced); });
}

void VDULoggerWrapper::log(VDULoggerLevel level, std::string_view service, std::string_view code,
                           std::string_view message, std::span<const VDUFormatArg> args) {
    if (!VDULoggerAdmits(level, false)) return;
    VDULoggerWriteLine(level, service, code, VDUFormatArgs(message, args));
}

void VDULoggerWaitForWrites() {
    logger().queue.sync([] {});
}

void VDULoggerResetForTesting() {
    LoggerState& s = logger();
    // Drained first so a queued mask change cannot overwrite the reset mask afterwards.
    VDULoggerWaitForWrites();
    s.maxLevel = VDULoggerLevelNotice;
    s.debugMode = false;
    s.client.filterMask = 63;
    s.client.standardError = false;
    std::lock_guard lock(s.versionMutex);
    s.version.clear();
}

int VDULoggerFilterMaskForTesting() {
    // Waits so a mask posted by VDUSetLoggerLevel is visible.
    VDULoggerWaitForWrites();
    return logger().client.filterMask.load();
}

bool VDULoggerStandardErrorEnabledForTesting() {
    return logger().client.standardError.load();
}
