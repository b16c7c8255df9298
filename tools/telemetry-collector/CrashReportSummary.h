#pragma once
// telemetry::CrashReportSummary — what the collector does with a crash report message of
// target 1002: writes each report's files into a folder of its own and describes the report
// in a few lines (identity fields, files and sizes, the crashed thread's first named frames,
// taken from the ".symbolicated" record beside the crash record).
//
// File names come from the network: anything but letters, digits, '.', '-' and '_' becomes
// '_', and "", "." and ".." are renamed, so a report can never write outside its folder.
#include <string>
#include <vector>

#include "ruzoduve/crash/ZVZReportMessageReader.h"

namespace telemetry {

class CrashReportSummary {
  public:
    static constexpr size_t kMaxFramesShown = 12;

    // The report's files under directory/<name>/; the folder's path, "" when it cannot be made.
    static std::string writeFolder(const ZVZDecodedReport& report, const std::string& directory,
                                   const std::string& name);
    // The crashed thread's frames that have a symbol, in order ("symbol (library + offset)"),
    // at most kMaxFramesShown; empty without a crash record or a ".symbolicated" file.
    static std::vector<std::string> crashedThreadFrames(const ZVZDecodedReport& report);
    static std::string describe(const ZVZDecodedReport& report, const std::string& folder);
    static std::string safeFileName(const std::string& name, size_t index);
};

}  // namespace telemetry
