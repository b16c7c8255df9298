/*
 * Wraps one internal report so the app can still write into it. The constructor copies the
 * report's ID, creation date and crash flag. It then builds this report's own log and key-value
 * store descriptors: they point at the report's content files and take the size and count limits
 * of the context that is live now. Each writer first checks that the crash reporter's context is
 * initialized and logs the method name if it is not. Otherwise it calls the user-logging routines
 * with this object's stores and counters, which keeps writes out of the current run's files.
 */
#include "ruzoduve/crash/RUZZerozidevezReport.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ruzoduve/crash/ZVZLogging.h"
#include "ruzoduve/crash/capture/ZVZContext.h"
#include "ruzoduve/crash/capture/ZVZRecordFileNames.h"

namespace {

// filesystemPathForContentFile returns a strdup copy, which is freed here once it has been copied
// into a string. A missing report gives an empty path.
std::string RUZZerozidevezReportPath(const char* name, const ZVZInternalReport* report) {
    char* path = RUZZerozidevezReport::filesystemPathForContentFile(name, report);
    if (!path) return {};
    std::string result(path);
    std::free(path);
    return result;
}

// Same measure-then-format pattern as the crash reporter's helper: a copied va_list for measuring,
// a buffer one byte larger for the NUL, and an empty string when the measured length is zero or
// negative.
std::string RUZZerozidevezReportFormat(const char* format, va_list arguments) {
    va_list copy;
    va_copy(copy, arguments);
    int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length <= 0) return {};
    std::vector<char> buffer(size_t(length) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), format, arguments);
    return std::string(buffer.data(), size_t(length));
}

}  // namespace

// With a null internal report, the ID stays empty, the date stays unset, hasCrash stays false and
// every path is empty.
RUZZerozidevezReport::RUZZerozidevezReport(std::shared_ptr<ZVZInternalReport> internalReport)
    : internalReport_(std::move(internalReport)) {
    const ZVZInternalReport* report = internalReport_.get();
    if (report) {
        reportID_ = report->identifier();
        dateCreated_ = report->dateCreated();
        hasCrash_ = report->isCrash();
    }
    // The limits are the current run's: an earlier report takes what this run allows.
    const ZVZReadOnlyContext* context = gZVZContext.load(std::memory_order_acquire);
    // Without a live context, every limit comes from a value-initialized context, so limits copied
    // from it are zero.
    const ZVZLoggingReadOnlyContext current = context ? context->logging : ZVZLoggingReadOnlyContext{};
    logAPath_ = RUZZerozidevezReportPath(kZVZLogAFile, report);
    logBPath_ = RUZZerozidevezReportPath(kZVZLogBFile, report);
    internalIncrementalPath_ = RUZZerozidevezReportPath(kZVZInternalIncrementalKVFile, report);
    internalCompactedPath_ = RUZZerozidevezReportPath(kZVZInternalCompactedKVFile, report);
    userIncrementalPath_ = RUZZerozidevezReportPath(kZVZUserIncrementalKVFile, report);
    userCompactedPath_ = RUZZerozidevezReportPath(kZVZUserCompactedKVFile, report);
    // The stores keep raw c_str pointers into this object's own path strings. Those pointers stay
    // valid only while the strings stay unchanged and the object lives, which is why copying is
    // deleted.
    logStorage_.aPath = logAPath_.c_str();
    logStorage_.bPath = logBPath_.c_str();
    logStorage_.maxSize = current.logStorage.maxSize;
    logStorage_.maxEntries = current.logStorage.maxEntries;
    logStorage_.restrictBySize = current.logStorage.restrictBySize;
    // The log entry counter is a member, so the count belongs to this report rather than to the
    // current run.
    logStorage_.entryCount = &logEntryCount_;
    // Logging starts in file A.
    activeLog_.path.store(logStorage_.aPath);
    internalKVStorage_.incrementalPath = internalIncrementalPath_.c_str();
    internalKVStorage_.compactedPath = internalCompactedPath_.c_str();
    internalKVStorage_.maxIncrementalCount = current.internalKVStorage.maxIncrementalCount;
    internalKVStorage_.maxCount = current.internalKVStorage.maxCount;
    userKVStorage_.incrementalPath = userIncrementalPath_.c_str();
    userKVStorage_.compactedPath = userCompactedPath_.c_str();
    userKVStorage_.maxIncrementalCount = current.userKVStorage.maxIncrementalCount;
    userKVStorage_.maxCount = current.userKVStorage.maxCount;
}

// The method name goes into the error text, so each refused call can be told apart in the log.
bool RUZZerozidevezReport::checkContextForMethod(const char* method) const {
    if (ZVZContextIsInitialized()) return true;
    ZVZErrorLog("%@ failed for RUZZerozidevezReport because Zerozidevez context isn't initialized.",
                std::string(method));
    return false;
}

void RUZZerozidevezReport::writeLog(const std::string& message) {
    ZVZLogToStore(&logStorage_, &activeLog_, message);
}

void RUZZerozidevezReport::log(const std::string& message) {
    if (!checkContextForMethod("log:")) return;
    writeLog(message);
}

// The context is checked before va_start, so nothing is formatted when the call is refused.
void RUZZerozidevezReport::logWithFormat(const char* format, ...) {
    if (!checkContextForMethod("logWithFormat:")) return;
    va_list arguments;
    va_start(arguments, format);
    std::string text = RUZZerozidevezReportFormat(format, arguments);
    va_end(arguments);
    writeLog(text);
}

void RUZZerozidevezReport::logWithFormatArguments(const char* format, va_list arguments) {
    if (!checkContextForMethod("logWithFormat:arguments:")) return;
    writeLog(RUZZerozidevezReportFormat(format, arguments));
}

void RUZZerozidevezReport::setUserID(const std::optional<std::string>& userID) {
    if (!checkContextForMethod("setUserID:")) return;
    fnd::Value value = userID ? fnd::Value(*userID) : fnd::Value();
    // The user ID goes to this report's internal store, not its user store, under the same key the
    // crash reporter uses for the current run.
    ZVZUserLoggingRecordKeyValue("com.zerozidevez.user-id", userID ? &value : nullptr, &internalKVStorage_,
                                 &internalKVCounter_);
}

void RUZZerozidevezReport::setCustomValue(const fnd::Value* value, const std::string& key) {
    if (!checkContextForMethod("setCustomValue:forKey:")) return;
    ZVZUserLoggingRecordKeyValue(key, value, &userKVStorage_, &userKVCounter_);
}

void RUZZerozidevezReport::setCustomKeysAndValues(const fnd::Dictionary& keysAndValues) {
    if (!checkContextForMethod("setCustomKeysAndValues:")) return;
    ZVZUserLoggingRecordKeysAndValues(keysAndValues, &userKVStorage_, &userKVCounter_);
}

// The result is a heap copy made with strdup, so the caller must free it. A null report gives
// null.
char* RUZZerozidevezReport::filesystemPathForContentFile(const std::string& name,
                                                         const ZVZInternalReport* report) {
    if (!report) return nullptr;
    return strdup(report->pathForContentFile(name).c_str());
}
