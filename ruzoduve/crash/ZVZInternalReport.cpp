/*
 * Represents one report folder as its path plus an execution identifier, and answers questions by
 * checking which record files exist and reading their JSON-lines sections. The metadata sections
 * are read at most once, either by one-argument reportWithPath or on first use, and then cached.
 * path_ can change through setPath when the folder moves, and every content path is rebuilt from
 * the current path. Both path_ and the cached sections are guarded by mutex_.
 */
#include "ruzoduve/crash/ZVZInternalReport.h"

#include "platform/foundation/FileManager.h"
#include "ruzoduve/crash/ZVZLogging.h"
#include "ruzoduve/crash/support/ZVZFileReader.h"
#include "ruzoduve/crash/capture/ZVZRecordFileNames.h"

namespace {

// Only string values count; a number or a missing key gives an empty optional.
std::optional<std::string> ZVZInternalReportText(const fnd::Value& value) {
    if (value.isString()) return value.string();
    return std::nullopt;
}

// Booleans are rejected even when the value also reports itself as a number, so true never becomes
// a date of 1 s. Example: 1700000000 becomes Date::fromUnix(1700000000).
std::optional<fnd::Date> ZVZInternalReportDate(const fnd::Value& seconds) {
    if (!seconds.isInteger() && !seconds.isNumber()) return std::nullopt;
    if (seconds.isBool()) return std::nullopt;
    return fnd::Date::fromUnix(seconds.doubleValue());
}

}  // namespace

ZVZInternalReport::ZVZInternalReport(std::string path, std::string identifier)
    : identifier_(std::move(identifier)), path_(std::move(path)) {}

// The identifier is identity.session_id from the first metadata line. The sections read here are
// kept, so metadata getters never read the file again.
std::shared_ptr<ZVZInternalReport> ZVZInternalReport::reportWithPath(const std::string& folder) {
    auto sections = readZVZFileAtPath(folder + "/" + kZVZMetadataFile);
    std::optional<std::string> identifier;
    if (sections && !sections->empty())
        identifier = ZVZInternalReportText(sections->front()["identity"]["session_id"]);
    if (!identifier) {
        ZVZErrorLog("Unable to read identifier at path %@", folder);
        return nullptr;
    }
    auto report = std::make_shared<ZVZInternalReport>(folder, *identifier);
    report->metadataSections_ = std::move(sections);
    return report;
}

// Reads nothing: metadata is loaded later, on first use.
std::shared_ptr<ZVZInternalReport> ZVZInternalReport::reportWithPath(const std::string& folder,
                                                                     const std::string& executionIdentifier) {
    if (folder.empty() || executionIdentifier.empty()) return nullptr;
    return std::make_shared<ZVZInternalReport>(folder, executionIdentifier);
}

// This order is also the order enumerateSymbolicatableFilesInContent reports in.
const std::vector<std::string>& ZVZInternalReport::crashFileNames() {
    static const std::vector<std::string>& names = *new std::vector<std::string>{kZVZExceptionFile, kZVZMachExceptionFile, kZVZSignalFile};
    return names;
}

const std::vector<std::string>& ZVZInternalReport::eventFileNames() {
    static const std::vector<std::string>& names = *new std::vector<std::string>{
        kZVZExceptionFile,     kZVZSignalFile,  kZVZCustomExceptionAFile, kZVZCustomExceptionBFile,
        kZVZMachExceptionFile, kZVZErrorsAFile, kZVZErrorsBFile};
    return names;
}

// An empty result is turned into an empty optional, so callers treat an empty file like a missing
// one.
std::optional<fnd::Array> ZVZInternalReport::readZVZFileAtPath(const std::string& path) {
    auto sections = ZVZFileReadSections(path.c_str(), false);
    if (!sections || sections->empty()) return std::nullopt;
    return sections;
}

std::string ZVZInternalReport::path() const {
    std::lock_guard lock(mutex_);
    return path_;
}

void ZVZInternalReport::setPath(const std::string& path) {
    std::lock_guard lock(mutex_);
    path_ = path;
}

// If there is no slash, find_last_of gives npos, which plus one wraps to 0, so the whole string is
// returned. Example: ".../active/run1" gives "run1".
std::string ZVZInternalReport::directoryName() const {
    std::string folder = path();
    return folder.substr(folder.find_last_of('/') + 1);
}

std::string ZVZInternalReport::pathForContentFile(const std::string& name) const {
    return path() + "/" + name;
}

std::string ZVZInternalReport::metadataPath() const {
    return pathForContentFile(kZVZMetadataFile);
}

std::string ZVZInternalReport::binaryImagePath() const {
    return pathForContentFile(kZVZBinaryImagesFile);
}

// Stops at the first file that exists; the order of names does not change the answer.
bool ZVZInternalReport::checkExistenceOfAtLeastOneFileInArray(const std::vector<std::string>& names) const {
    auto& files = fnd::FileManager::defaultManager();
    for (const auto& name : names)
        if (files.fileExists(pathForContentFile(name))) return true;
    return false;
}

bool ZVZInternalReport::hasAnyEvents() const {
    return checkExistenceOfAtLeastOneFileInArray(eventFileNames());
}

bool ZVZInternalReport::isCrash() const {
    return checkExistenceOfAtLeastOneFileInArray(crashFileNames());
}

// Reports all three crash file paths whether or not the files exist.
void ZVZInternalReport::enumerateSymbolicatableFilesInContent(
    const std::function<void(const std::string&)>& block) const {
    if (!block) return;
    for (const auto& name : crashFileNames()) block(pathForContentFile(name));
}

// path() takes mutex_ itself, so the metadata path is built before the lock is held. A missing
// file is cached as an empty array and is not read again.
fnd::Array ZVZInternalReport::metadataSections() const {
    std::string metadata = metadataPath();
    std::lock_guard lock(mutex_);
    if (!metadataSections_) metadataSections_ = readZVZFileAtPath(metadata).value_or(fnd::Array{});
    return *metadataSections_;
}

// The first line whose section is a dictionary answers, even if that section lacks the key.
fnd::Value ZVZInternalReport::metadataValue(const char* section, const char* key) const {
    for (const auto& line : metadataSections()) {
        const auto& object = line[section];
        if (object.isDictionary()) return object[key];
    }
    return fnd::Value();
}

std::optional<fnd::Date> ZVZInternalReport::dateCreated() const {
    return ZVZInternalReportDate(metadataValue("identity", "started_at"));
}

// Only the first line of the file is read; a missing or unreadable time gives an empty optional.
std::optional<fnd::Date> ZVZInternalReport::timeFromCrashContentFile(const std::string& name,
                                                                     const std::string& section) const {
    auto lines = readZVZFileAtPath(pathForContentFile(name));
    if (!lines || lines->empty()) return std::nullopt;
    return ZVZInternalReportDate(lines->front()[section]["time"]);
}

// Not a crash means no date. Otherwise the mach exception time wins, and the signal time is used
// only when mach_exception has none (missing file or cut-off record).
std::optional<fnd::Date> ZVZInternalReport::crashedOnDate() const {
    if (!isCrash()) return std::nullopt;
    if (auto date = timeFromCrashContentFile(kZVZMachExceptionFile, "mach_exception")) return date;
    return timeFromCrashContentFile(kZVZSignalFile, "signal");
}

// The getters below read one string key each from the cached metadata.
std::optional<std::string> ZVZInternalReport::orgID() const {
    return ZVZInternalReportText(metadataValue("identity", "org_id"));
}
std::optional<std::string> ZVZInternalReport::bundleVersion() const {
    return ZVZInternalReportText(metadataValue("application", "build_version"));
}
std::optional<std::string> ZVZInternalReport::bundleShortVersionString() const {
    return ZVZInternalReportText(metadataValue("application", "display_version"));
}
std::optional<std::string> ZVZInternalReport::OSVersion() const {
    return ZVZInternalReportText(metadataValue("host", "os_display_version"));
}
std::optional<std::string> ZVZInternalReport::OSBuildVersion() const {
    return ZVZInternalReportText(metadataValue("host", "os_build_version"));
}
