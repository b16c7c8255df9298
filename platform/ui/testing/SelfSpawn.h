#pragma once
// Test helpers: run one test of this same test program in a separate process, and give a
// test its own temporary directory.
//
//   pid_t pid = lktest::spawnSelf("PasteboardChild.Write", {{"LK_CHILD_TEXT", "hello"}});
//   EXPECT_EQ(lktest::waitExit(pid), 0);
//
// The child runs "/proc/self/exe --gtest_filter=<test>" with the parent's environment plus
// the given variables; a child test should GTEST_SKIP() when its variable is absent, so
// that it does nothing in a normal run.

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace lktest {

inline pid_t spawnSelf(const std::string& test, const std::map<std::string, std::string>& extraEnv = {},
                       const std::vector<std::string>& extraArgs = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        auto eq = entry.find('=');
        if (eq != std::string::npos && extraEnv.count(entry.substr(0, eq))) continue;
        env.push_back(entry);
    }
    for (auto& [k, v] : extraEnv) env.push_back(k + "=" + v);
    std::vector<std::string> args{"/proc/self/exe", "--gtest_filter=" + test};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
    return pid;
}

// The child's exit status (128 + signal when killed, -1 when it cannot be waited for).
inline int waitExit(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// A fresh directory under the system's temporary directory, removed with the object.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "lktest-XXXXXX").string();
        if (char* made = mkdtemp(pattern.data())) path_ = made;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace lktest
