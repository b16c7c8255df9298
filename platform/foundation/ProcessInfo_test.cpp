/*
 * Exercises the shared ProcessInfo against real process state: arguments and names, an environment
 * variable set and then unset, a pipe that is no terminal, host memory and processors, and the
 * uniqueness of generated strings. Every test uses the same singleton, so arguments and names set
 * here carry over into later tests.
 */
#include "platform/foundation/ProcessInfo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

namespace {

using fnd::ProcessInfo;

TEST(ProcessInfo, ArgumentsAndName) {
    const char* argv[] = {"/usr/local/bin/larkspan", "-VIVOzezeEnabled", "file:///tmp/a.m4a"};
    ProcessInfo::setArguments(3, argv);
    ProcessInfo& info = ProcessInfo::shared();
    EXPECT_EQ(info.arguments(),
              (std::vector<std::string>{"/usr/local/bin/larkspan", "-VIVOzezeEnabled", "file:///tmp/a.m4a"}));
    EXPECT_EQ(info.processName(), "larkspan");
    EXPECT_TRUE(info.hasArgument("-VIVOzezeEnabled"));
    EXPECT_FALSE(info.hasArgument("-VIVOzeze"));
    // setProcessName overrides the name taken from argv[0].
    info.setProcessName("renamed");
    EXPECT_EQ(info.processName(), "renamed");
    // This empties the list but keeps "renamed", because with no argv[0] the name is left as it
    // was.
    ProcessInfo::setArguments(0, nullptr);
    EXPECT_TRUE(info.arguments().empty());
}

TEST(ProcessInfo, EnvironmentAndIdentity) {
    ProcessInfo& info = ProcessInfo::shared();
    ::setenv("LARKSPAN_PROCESS_INFO_TEST", "a=b", 1);
    EXPECT_EQ(info.environment("LARKSPAN_PROCESS_INFO_TEST"), "a=b");
    // The '=' inside the value survives because the entry is split only at its first '='.
    EXPECT_EQ(info.environment()["LARKSPAN_PROCESS_INFO_TEST"], "a=b");
    ::unsetenv("LARKSPAN_PROCESS_INFO_TEST");
    EXPECT_EQ(info.environment("LARKSPAN_PROCESS_INFO_TEST"), std::nullopt);
    EXPECT_EQ(info.processIdentifier(), ::getpid());
    EXPECT_FALSE(info.hostName().empty());
}

TEST(ProcessInfo, TerminalCheck) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    EXPECT_FALSE(ProcessInfo::isTerminal(fds[0]));
    EXPECT_FALSE(ProcessInfo::isTerminal(-1));
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(ProcessInfo, HostFacts) {
    ProcessInfo& info = ProcessInfo::shared();
    // 16ull << 20 is 16 MiB.
    EXPECT_GT(info.physicalMemory(), 16ull << 20);
    EXPECT_GE(info.processorCount(), 1u);
    EXPECT_GE(info.activeProcessorCount(), 1u);
    // The affinity mask can only hold configured processors, so the active count never exceeds the
    // total.
    EXPECT_LE(info.activeProcessorCount(), info.processorCount());
    double a = info.systemUptime();
    double b = info.systemUptime();
    EXPECT_GT(a, 0);
    EXPECT_GE(b, a);
}

TEST(ProcessInfo, GloballyUniqueStrings) {
    ProcessInfo& info = ProcessInfo::shared();
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) EXPECT_TRUE(seen.insert(info.globallyUniqueString()).second);
    std::string s = info.globallyUniqueString();
    // The process id sits between dashes after the UUID.
    EXPECT_NE(s.find("-" + std::to_string(::getpid()) + "-"), std::string::npos) << s;
}

}  // namespace
