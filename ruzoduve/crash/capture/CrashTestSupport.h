#pragma once
// Test support for the crash reporter's tests: a scratch directory per case, whole-file
// reads, and a private crash-time context whose "sdk.log" the case can read.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ruzoduve/crash/capture/ZVZContext.h"

namespace zvz_test {

// A death by a segmentation fault: killed by SIGSEGV, or (under AddressSanitizer, which
// catches the signal) a failed exit after its "SEGV" report, which kSegvReport matches.
inline bool diedOfSegv(int status) {
    return (WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) ||
           (WIFEXITED(status) && WEXITSTATUS(status) != 0);
}
#if defined(__SANITIZE_ADDRESS__)
inline constexpr const char* kSegvReport = "SEGV";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr const char* kSegvReport = "SEGV";
#else
inline constexpr const char* kSegvReport = "";
#endif
#else
inline constexpr const char* kSegvReport = "";
#endif

// The scratch directories this test process made, removed when it exits. A forked child
// that exits normally leaves them to its parent.
class ScratchDirectories {
public:
    static ScratchDirectories& shared() {
        static ScratchDirectories directories;
        return directories;
    }
    void add(const std::filesystem::path& path) {
        std::lock_guard<std::mutex> lock(mutex_);
        paths_.push_back(path);
    }
    ~ScratchDirectories() {
        if (getpid() != owner_) return;
        std::error_code ignored;
        for (const auto& path : paths_) std::filesystem::remove_all(path, ignored);
    }

private:
    pid_t owner_ = getpid();
    std::mutex mutex_;
    std::vector<std::filesystem::path> paths_;
};

inline std::filesystem::path makeScratchDirectory(const char* tag) {
    static std::atomic<int> counter{0};
    auto path =
        std::filesystem::temp_directory_path() /
        (std::string("zvz-") + tag + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
    ScratchDirectories::shared().add(path);
    return path;
}

// Waits until the crash reporter's start-up has marked the context initialized. The
// start-up's steps run on the global queue, and ZVZContextInitializeWithData waits five
// seconds for them, then returns all the same: a sanitized build on a busy machine can take
// longer. The bound only ends a failing run.
inline bool waitUntilContextInitialized() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ZVZContextIsInitialized() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return ZVZContextIsInitialized();
}

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Installs contexts whose log path is <directory>/sdk.log for the life of the object and
// puts the earlier ones back afterwards.
class ScopedLogContext {
  public:
    explicit ScopedLogContext(const std::filesystem::path& directory, int minimumLevel = 1)
        : logPath_((directory / "sdk.log").string()) {
        readOnly_.logPath = logPath_.c_str();
        writable_.internalLogging.logFd.store(-1);
        writable_.internalLogging.logLevel.store(minimumLevel);
        savedReadOnly_ = gZVZContext.exchange(&readOnly_);
        savedWritable_ = gZVZWritableContext.exchange(&writable_);
    }
    ~ScopedLogContext() {
        gZVZContext.store(savedReadOnly_);
        gZVZWritableContext.store(savedWritable_);
        int fd = writable_.internalLogging.logFd.load();
        if (fd >= 0) close(fd);
    }
    std::string log() const { return readFile(logPath_); }
    ZVZReadOnlyContext& readOnly() { return readOnly_; }
    ZVZReadWriteContext& writable() { return writable_; }

  private:
    std::string logPath_;
    ZVZReadOnlyContext readOnly_{};
    ZVZReadWriteContext writable_{};
    ZVZReadOnlyContext* savedReadOnly_ = nullptr;
    ZVZReadWriteContext* savedWritable_ = nullptr;
};

}  // namespace zvz_test
