#pragma once
// ZVZInternalReport — one report folder and the facts read from its metadata record
// ("metadata.zvzrecord": identity, host, application, executable lines).
//
// What a caller may rely on:
// - reportWithPath() answers nullptr when the folder's metadata has no identity
//   "session_id" (an unreadable folder, which callers skip).
// - The metadata is read once, on first use, and cached; thread-safe.
// - crashedOnDate() prefers the Mach exception's time, then the signal's; nullopt for a
//   report without a crash file.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Date.h"
#include "platform/foundation/Value.h"

class ZVZInternalReport {
  public:
    static std::shared_ptr<ZVZInternalReport> reportWithPath(const std::string& folder);
    static std::shared_ptr<ZVZInternalReport> reportWithPath(const std::string& folder,
                                                             const std::string& executionIdentifier);

    // "exception", "mach_exception", "signal" files, in this order.
    static const std::vector<std::string>& crashFileNames();
    // The files whose presence means the run has something to report.
    static const std::vector<std::string>& eventFileNames();
    // The parsed lines of a record file; nullopt when there are none.
    static std::optional<fnd::Array> readZVZFileAtPath(const std::string& path);

    const std::string& identifier() const { return identifier_; }
    std::string path() const;
    void setPath(const std::string& path);
    const std::optional<std::string>& installID() const { return installID_; }

    std::string directoryName() const;
    std::string pathForContentFile(const std::string& name) const;
    std::string metadataPath() const;
    std::string binaryImagePath() const;

    bool checkExistenceOfAtLeastOneFileInArray(const std::vector<std::string>& names) const;
    bool hasAnyEvents() const;
    bool isCrash() const;
    void enumerateSymbolicatableFilesInContent(
        const std::function<void(const std::string& path)>& block) const;

    fnd::Array metadataSections() const;
    std::optional<fnd::Date> dateCreated() const;
    std::optional<fnd::Date> timeFromCrashContentFile(const std::string& name,
                                                      const std::string& section) const;
    std::optional<fnd::Date> crashedOnDate() const;

    std::optional<std::string> orgID() const;
    std::optional<std::string> bundleVersion() const;
    std::optional<std::string> bundleShortVersionString() const;
    std::optional<std::string> OSVersion() const;
    std::optional<std::string> OSBuildVersion() const;
    std::optional<fnd::Dictionary> customKeys() const { return std::nullopt; }

    ZVZInternalReport(std::string path, std::string identifier);

  private:
    // The value of key in the named section of the metadata's lines.
    fnd::Value metadataValue(const char* section, const char* key) const;

    mutable std::mutex mutex_;
    std::string identifier_;
    std::string path_;
    mutable std::optional<fnd::Array> metadataSections_;
    std::optional<std::string> installID_;
};
