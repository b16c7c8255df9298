#pragma once
// How long a test waits in real time for another process or thread before it calls the
// wait hung.
//
// Tests name the wait a step needs on a quiet machine. Under the sanitizers on a busy shared
// runner (several test programs side by side, more runnable threads than cores) a launch, a
// decode or a quit takes several times longer, and a child process launched from a test
// program under the address sanitizer can need a minute before its first line. A longer
// bound costs time only when the awaited thing never comes, so every such wait is
// stretched by this much.
//
//   auto deadline = std::chrono::steady_clock::now() + lktest::allowingForLoad(60);
//   ASSERT_TRUE(cache->waitUntilDecoded(lktest::allowingForLoad(60)));

#include <chrono>

namespace lktest {

inline constexpr double kLoadAllowance = 3;

// `seconds` of a quiet machine's wait, stretched for a loaded one.
inline std::chrono::milliseconds allowingForLoad(double seconds) {
    return std::chrono::milliseconds(static_cast<long long>(seconds * kLoadAllowance * 1000));
}

}  // namespace lktest
