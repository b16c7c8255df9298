#pragma once
// ZVRCORDirectorySizeTracker — the total size of the regular files under one directory
// (hidden files skipped), walked once and then kept up to date by the sizes it is told.
// A removal larger than the kept total, or any size change while no total is kept, makes
// the next query walk the directory again: the total never wraps below zero.
// Not thread-safe: the storage uses it on its queue only.

#include <cstdint>
#include <optional>
#include <string>

class ZVRCORDirectorySizeTracker {
  public:
    explicit ZVRCORDirectorySizeTracker(std::string directoryPath) : directoryPath_(std::move(directoryPath)) {}

    const std::string& directoryPath() const { return directoryPath_; }
    const std::optional<uint64_t>& cachedSizeBytes() const { return cachedSizeBytes_; }

    uint64_t directoryContentSize();
    void fileWasAddedAtPath(const std::string& path, uint64_t size);
    void fileWasRemovedAtPath(const std::string& path, uint64_t size);
    void resetCachedSize() { cachedSizeBytes_.reset(); }
    uint64_t calculateDirectoryContentSize() const;
    static uint64_t fileSizeAtURL(const std::string& path);

  private:
    bool covers(const std::string& path) const;

    std::string directoryPath_;
    std::optional<uint64_t> cachedSizeBytes_;
};
