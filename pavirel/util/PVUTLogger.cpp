/*
 * Gates, formats, dates and hands log messages to the main thread, where each goes to the system
 * log and into the shared logger's capped text. PVLog and PVLogMessage check the process-wide
 * level first. logDated then reads the time on the caller's thread and either delivers at once or
 * posts delivery to the main queue. The logger's text, entry count and date formatter sit behind
 * one mutex, while the level is a separate atomic so it can be read without that lock.
 */
#include "pavirel/util/PVUTLogger.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Thread.h"
#include "platform/foundation/Log.h"

namespace {

// Read on every thread, render threads included; written by the controller.
std::atomic<int> gDebugLevel{0};

// Formats into a 256-byte stack buffer first, so only a message of 256 bytes or more costs a
// second pass, into a string sized from the first pass's count. args is copied because the first
// vsnprintf consumes its copy and the second pass needs args unconsumed.
std::string formatMessage(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    char small[256];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    // An encoding error yields the unformatted format string rather than nothing.
    if (n < 0) return format;
    if (size_t(n) < sizeof small) return std::string(small, size_t(n));
    std::string out(size_t(n) + 1, '\0');
    std::vsnprintf(out.data(), out.size(), format, args);
#pragma GCC diagnostic pop
    // Drops the terminator slot that the second pass needed.
    out.resize(size_t(n));
    return out;
}

// The second half of PVLog, on the main thread.
void deliver(const std::string& message, fnd::Date date) {
    fnd::log(fnd::LogLevel::Notice, message);
    PVUTLogger& logger = PVUTLogger::sharedInstance();
    logger.append(logger.formatter()->string(date) + ": " + message);
}

void logDated(std::string message) {
    fnd::Date date = dispatch::Clock::date();
    // On the main thread delivery happens within the call, so the entry is already in log() when
    // PVLog returns.
    if (dispatch::isMainThread()) {
        deliver(message, date);
    } else {
        // The message is moved into the closure. The date captured here keeps the time of the
        // call, not the time of delivery.
        dispatch::Queue::main().async([message = std::move(message), date] { deliver(message, date); });
    }
}

}  // namespace

PVUTLogger& PVUTLogger::sharedInstance() {
    static PVUTLogger* logger = new PVUTLogger;  // never destroyed: posts may arrive at exit
    return *logger;
}

PVUTLogger::PVUTLogger() : formatter_(std::make_shared<fnd::DateFormatter>("yyyy-MM-dd HH:mm:ss.SSS")) {}

void PVUTLogger::append(const std::string& entry) {
    std::lock_guard lock(mutex_);
    log_ += entry;
    // An empty entry on empty text adds nothing, yet it still counts as an entry below.
    if (!log_.empty()) log_ += '\n';
    int64_t previous = entryCount_++;
    size_t cap = debugLevel() > 0 ? kDeveloperEntryCap : kEntryCap;
    // previous counts the entries before this one, so with cap 1000 the 1001st append drops the
    // first line. The cap is read at every append, so lowering the level trims one line per append
    // rather than cutting down to the new cap at once.
    if (previous >= int64_t(cap)) {
        size_t lineEnd = log_.find('\n');
        log_.erase(0, lineEnd == std::string::npos ? log_.size() : lineEnd + 1);
    }
}

std::string PVUTLogger::log() const {
    std::lock_guard lock(mutex_);
    return log_;
}

int64_t PVUTLogger::entryCount() const {
    std::lock_guard lock(mutex_);
    return entryCount_;
}

std::shared_ptr<const fnd::DateFormatter> PVUTLogger::formatter() const {
    std::lock_guard lock(mutex_);
    return formatter_;
}

void PVUTLogger::setFormatter(std::shared_ptr<const fnd::DateFormatter> formatter) {
    std::lock_guard lock(mutex_);
    formatter_ =
        formatter ? std::move(formatter) : std::make_shared<fnd::DateFormatter>("yyyy-MM-dd HH:mm:ss.SSS");
}

int PVUTLogger::debugLevel() {
    return gDebugLevel.load(std::memory_order_relaxed);
}

void PVUTLogger::setDebugLevel(int level) {
    gDebugLevel.store(level, std::memory_order_relaxed);
}

void PVLog(int level, const char* format, ...) {
    // Logs only when level is below the debug level: at level 0 nothing passes, and at level 10
    // levels 0 through 9 pass.
    if (level >= PVUTLogger::debugLevel()) return;
    va_list args;
    va_start(args, format);
    std::string message = formatMessage(format, args);
    va_end(args);
    logDated(std::move(message));
}

void PVLogMessage(int level, std::string message) {
    if (level >= PVUTLogger::debugLevel()) return;
    logDated(std::move(message));
}

bool PVDebugLevelIsAtMost(int level) {
    return PVUTLogger::debugLevel() <= level;
}
