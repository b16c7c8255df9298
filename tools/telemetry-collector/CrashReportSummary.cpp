/*
 * Writes a decoded crash report's files into a folder of their own and renders a short text
 * summary of the report. writeFolder passes the folder name and every file name through
 * safeFileName and renames duplicates so that no file overwrites another. crashedThreadFrames
 * pairs a crash record with its ".symbolicated" sibling: it finds the crashed thread's index in
 * the first and reads that thread's frames from the second. describe combines the identity fields,
 * the file sizes and those frames. Every method is static, and no state is shared between calls.
 */
#include "tools/telemetry-collector/CrashReportSummary.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "ruzoduve/crash/support/ZVZFileReader.h"

namespace telemetry {

namespace {

// Linear search that returns the first file whose name matches exactly, or null. The pointer
// refers into report.files, so it is valid only while the report lives.
const ZVZDecodedReport::File* CrashReportSummaryFind(const ZVZDecodedReport& report,
                                                     const std::string& name) {
    for (const auto& file : report.files)
        if (file.name == name) return &file;
    return nullptr;
}

// Returns the "threads" array of the first parsed section that is a dictionary holding one, or
// null when no section has it.
const fnd::Value* CrashReportSummaryThreads(const fnd::Array& lines) {
    for (const auto& line : lines)
        if (line.isDictionary() && line["threads"].isArray()) return &line["threads"];
    return nullptr;
}

}  // namespace

std::string CrashReportSummary::safeFileName(const std::string& name, size_t index) {
    std::string safe;
    // The name is cut to 200 bytes before it is mapped, so the result is never longer than that.
    // For example, "../x y" becomes ".._x_y".
    for (char c : name.substr(0, 200)) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '.' || c == '-' || c == '_';
        safe += ok ? c : '_';
    }
    // A name that maps to nothing, or to a directory reference, becomes "unnamed-<index>": ".." at
    // index 3 gives "unnamed-3". writeFolder passes index 0 for the folder name.
    if (safe.empty() || safe == "." || safe == "..") safe = "unnamed-" + std::to_string(index);
    return safe;
}

std::string CrashReportSummary::writeFolder(const ZVZDecodedReport& report, const std::string& directory,
                                            const std::string& name) {
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::path(directory) / safeFileName(name, 0);
    std::filesystem::create_directories(folder, ec);
    if (ec) return {};
    std::set<std::string> used;
    for (size_t i = 0; i < report.files.size(); ++i) {
        std::string fileName = safeFileName(report.files[i].name, i);
        while (!used.insert(fileName).second) fileName += "_" + std::to_string(i);
        // Binary mode keeps the contents byte for byte. A file already in the folder under that
        // name is truncated.
        std::ofstream out(folder / fileName, std::ios::binary);
        out.write(report.files[i].contents.data(), std::streamsize(report.files[i].contents.size()));
    }
    return folder.string();
}

std::vector<std::string> CrashReportSummary::crashedThreadFrames(const ZVZDecodedReport& report) {
    // The records are tried in this order. The first one that has its sibling, and a threads array
    // in both, decides the result, even when that result is empty.
    for (const char* record : {"exception.zvzrecord", "mach_exception.zvzrecord", "signal.zvzrecord"}) {
        const auto* crash = CrashReportSummaryFind(report, record);
        const auto* named = CrashReportSummaryFind(report, std::string(record) + ".symbolicated");
        if (!crash || !named) continue;
        const fnd::Array crashLines = ZVZFileParseSections(crash->contents);
        const fnd::Array namedLines = ZVZFileParseSections(named->contents);
        const fnd::Value* threads = CrashReportSummaryThreads(crashLines);
        const fnd::Value* frames = CrashReportSummaryThreads(namedLines);
        if (!threads || !frames) continue;
        size_t crashed = 0;
        // The last thread marked with a boolean "crashed" true wins, and thread 0 is used when
        // none is marked. The index is applied to the symbolicated threads, so both records must
        // list their threads in the same order.
        for (size_t i = 0; i < threads->count(); ++i)
            if ((*threads)[i]["crashed"].isBool() && (*threads)[i]["crashed"].boolValue()) crashed = i;
        std::vector<std::string> result;
        for (const auto& frame : (*frames)[crashed].array()) {
            // Frames without a string symbol are skipped and do not count toward kMaxFramesShown.
            if (!frame["symbol"].isString()) continue;
            std::string line = frame["symbol"].string();
            // With symbol "main", library "app" and offset 42 the line reads "main (app + 42)".
            // Without a library it is just "main".
            if (frame["library"].isString())
                line += " (" + frame["library"].string() + " + " +
                        std::to_string(frame["offset"].unsignedValue()) + ")";
            result.push_back(std::move(line));
            if (result.size() == kMaxFramesShown) break;
        }
        return result;
    }
    return {};
}

std::string CrashReportSummary::describe(const ZVZDecodedReport& report, const std::string& folder) {
    std::ostringstream out;
    out << "  crash report: sdk \"" << report.sdkVersion << "\", app \"" << report.zavAppID << "\", platform "
        << report.platform << ", installation \"" << report.installationUUID << "\", build \""
        << report.buildVersion << "\", version \"" << report.displayVersion << "\"";
    // The folder appears after "->" only when one was written.
    if (!folder.empty()) out << " -> " << folder;
    out << "\n";
    for (const auto& file : report.files)
        out << "    " << file.name << " " << file.contents.size() << " bytes\n";
    const auto frames = crashedThreadFrames(report);
    if (!frames.empty()) {
        out << "    crashed thread:\n";
        for (size_t i = 0; i < frames.size(); ++i) out << "      #" << i << " " << frames[i] << "\n";
    }
    return out.str();
}

}  // namespace telemetry
