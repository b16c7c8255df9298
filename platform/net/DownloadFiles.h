#pragma once
// net::DownloadFiles — the temporary files download tasks write their bodies to, named
// "Download_<pid>_<random>.tmp" in a temporary directory so that a later process can tell
// whose they are. The session removes a task's file on every path; what a process that
// died left behind is removed by removeLeftovers().

#include <cstdio>
#include <optional>
#include <string>

namespace net {

class DownloadFiles {
  public:
    struct File {
        FILE* stream = nullptr;  // open for writing; the caller closes it
        std::string path;
    };
    // A new empty file of this process in `directory`; none when it cannot be made.
    static std::optional<File> create(const std::string& directory);
    // Removes the download files in `directory` of processes that no longer run (and those
    // named before files carried their process). Files of live processes stay.
    static void removeLeftovers(const std::string& directory);
};

}  // namespace net
