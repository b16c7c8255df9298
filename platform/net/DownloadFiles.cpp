/*
 * Makes and clears out the temporary files that download bodies go to. create() puts this
 * process's pid and six random characters into each name, and removeLeftovers() reads that pid
 * back to judge whether the owning process still runs.
 */
#include "platform/net/DownloadFiles.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "platform/foundation/FileManager.h"

namespace net {

std::optional<DownloadFiles::File> DownloadFiles::create(const std::string& directory) {
    std::string path = directory + "/Download_" + std::to_string(getpid()) + "_XXXXXX.tmp";
    // The 4 keeps ".tmp" out of the random part; mkstemps creates the file exclusively and writes
    // the chosen name back into path.
    const int fd = mkstemps(path.data(), 4);
    if (fd < 0) return std::nullopt;
    FILE* stream = fdopen(fd, "wb");
    if (!stream) {
        ::close(fd);
        ::unlink(path.c_str());
        return std::nullopt;
    }
    return File{stream, std::move(path)};
}

// A file of a live process (this one, or another launch with the same sandbox) stays.
void DownloadFiles::removeLeftovers(const std::string& directory) {
    auto entries = fnd::FileManager::defaultManager().contentsOfDirectory(directory);
    if (!entries) return;
    constexpr std::string_view kPrefix = "Download_", kSuffix = ".tmp";
    for (const auto& name : *entries) {
        if (name.size() <= kPrefix.size() + kSuffix.size() || name.compare(0, kPrefix.size(), kPrefix) != 0 ||
            name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
            continue;
        const std::string middle = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
        const size_t underscore = middle.find('_');
        if (underscore != std::string::npos) {
            char* end = nullptr;
            const long pid = std::strtol(middle.c_str(), &end, 10);
            if (end != middle.c_str() + underscore || pid <= 0) continue;
            // kill with signal 0 sends nothing and only probes for the process. Success or EPERM
            // means that pid exists, so the file is kept; any other failure falls through to
            // unlink.
            if (pid == long(getpid()) || ::kill(pid_t(pid), 0) == 0 || errno == EPERM) continue;
        }
        // Otherwise a dead process's file, or one named before files carried their process.
        ::unlink((directory + "/" + name).c_str());
    }
}

}  // namespace net
