#pragma once
// Test support: runs tests of this same test program in a second process (a child
// test reads LK_SECOND_PROCESS and skips itself when it is not set). Works under the
// sanitizers, unlike fork() of a threaded process. Waits at most 60 s.

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/testing/ChildProcess.h"

namespace ruzoduve_test {

inline bool isSecondProcess() {
    return std::getenv("LK_SECOND_PROCESS") != nullptr;
}

// The child's exit status (0 when its tests passed), -1 when it could not run.
inline int runInSecondProcess(const std::string& gtestFilter, std::vector<std::string> env) {
    env.push_back("LK_SECOND_PROCESS=1");
    for (const char* name : {"HOME", "PATH", "TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS"})
        if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    env.push_back(lktest::leakCheckOptions());
    lktest::ChildProcess child;
    if (!child.start({"/proc/self/exe", "--gtest_filter=" + gtestFilter}, env, 1)) return -1;
    return child.waitExit(60);
}

}  // namespace ruzoduve_test
