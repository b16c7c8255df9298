#pragma once
// RUZZerozidevezReport — one unsent report of an earlier run, still writable: the app may
// add log lines, a user ID and custom keys to it before deciding to send or delete it.
//
// What a caller may rely on:
// - reportID, dateCreated and hasCrash come from the report's metadata when it is made.
// - Writes go into the report's own record files with the current run's limits; before
//   the crash reporter's context is initialized each write logs "<method> failed for
//   RUZZerozidevezReport because Zerozidevez context isn't initialized." and writes nothing.
// - Writers serialise on the crash reporter's logging queue; any thread may call them.
#include <cstdarg>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Date.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/Value.h"
#include "ruzoduve/crash/ZVZInternalReport.h"
#include "ruzoduve/crash/capture/ZVZUserLogging.h"

class RUZZerozidevezReport : public fnd::Object {
  public:
    explicit RUZZerozidevezReport(std::shared_ptr<ZVZInternalReport> internalReport);
    // Its stores name its own path texts: a copy would name the original's.
    RUZZerozidevezReport(const RUZZerozidevezReport&) = delete;
    RUZZerozidevezReport& operator=(const RUZZerozidevezReport&) = delete;

    const std::string& reportID() const { return reportID_; }
    const std::optional<fnd::Date>& dateCreated() const { return dateCreated_; }
    bool hasCrash() const { return hasCrash_; }
    const std::shared_ptr<ZVZInternalReport>& internalReport() const { return internalReport_; }
    void setInternalReport(std::shared_ptr<ZVZInternalReport> report) { internalReport_ = std::move(report); }

    void log(const std::string& message);
    void logWithFormat(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void logWithFormatArguments(const char* format, va_list arguments) __attribute__((format(printf, 2, 0)));
    void setUserID(const std::optional<std::string>& userID);
    void setCustomValue(const fnd::Value* value, const std::string& key);
    void setCustomKeysAndValues(const fnd::Dictionary& keysAndValues);

    // A new NUL-terminated copy of the path of the report's file `name` (the caller frees it
    // with free()); null without a report.
    static char* filesystemPathForContentFile(const std::string& name, const ZVZInternalReport* report);

  private:
    bool checkContextForMethod(const char* method) const;
    void writeLog(const std::string& message);

    std::string reportID_;
    std::optional<fnd::Date> dateCreated_;
    bool hasCrash_ = false;
    // The report's own files, which its stores name.
    std::string logAPath_, logBPath_, internalIncrementalPath_, internalCompactedPath_, userIncrementalPath_,
        userCompactedPath_;
    ZVZUserLoggingABStorage logStorage_;
    ZVZUserLoggingActivePath activeLog_;
    uint32_t logEntryCount_ = 0;
    uint32_t internalKVCounter_ = 0;
    ZVZUserLoggingKVStorage internalKVStorage_;
    uint32_t userKVCounter_ = 0;
    ZVZUserLoggingKVStorage userKVStorage_;
    std::shared_ptr<ZVZInternalReport> internalReport_;
};
