/*
 * Keeps a byte total of the regular files under one directory. The first query walks the tree and
 * caches the sum, and later add and remove reports adjust that cached sum. Reports that arrive
 * while nothing is cached are dropped, because the next walk counts those files itself.
 */
#include "ruzoduve/data_transport/ZVRCORDirectorySizeTracker.h"

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

uint64_t ZVRCORDirectorySizeTracker::directoryContentSize() {
    if (!cachedSizeBytes_) cachedSizeBytes_ = calculateDirectoryContentSize();
    return *cachedSizeBytes_;
}

bool ZVRCORDirectorySizeTracker::covers(const std::string& path) const {
    return path.compare(0, directoryPath_.size(), directoryPath_) == 0;
}

void ZVRCORDirectorySizeTracker::fileWasAddedAtPath(const std::string& path, uint64_t size) {
    if (!covers(path) || !cachedSizeBytes_) return;  // no total kept: the next query walks
    *cachedSizeBytes_ += size;
}

void ZVRCORDirectorySizeTracker::fileWasRemovedAtPath(const std::string& path, uint64_t size) {
    if (!covers(path) || !cachedSizeBytes_) return;
    // Example: with 10 cached, removing 4 leaves 6, while removing 15 drops the cache.
    if (size > *cachedSizeBytes_)
        cachedSizeBytes_.reset();  // the kept total was wrong: count again
    else
        *cachedSizeBytes_ -= size;
}

uint64_t ZVRCORDirectorySizeTracker::calculateDirectoryContentSize() const {
    uint64_t total = 0;
    std::error_code ec;
    fs::recursive_directory_iterator it(directoryPath_, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.empty() && name[0] == '.') {
            // Hidden entries are skipped and hidden directories are not descended. The error is
            // cleared so that a failed type check does not end the walk.
            if (it->is_directory(ec)) it.disable_recursion_pending();
            ec.clear();
            continue;
        }
        std::error_code sec;
        if (it->is_regular_file(sec)) {
            auto size = it->file_size(sec);
            if (!sec) total += size;
        }
    }
    return total;
}

uint64_t ZVRCORDirectorySizeTracker::fileSizeAtURL(const std::string& path) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    return ec ? 0 : size;
}
