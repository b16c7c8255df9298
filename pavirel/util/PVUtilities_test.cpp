/*
 * Table tests of version parsing and app-name matching, plus checks of the two assert helpers.
 * Each helper answers false when the condition holds, and prints one line and aborts when it
 * fails. The standard-output helper is checked in a forked child whose output goes through a pipe,
 * because a death test only matches standard error.
 */
#include "pavirel/util/PVUtilities.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "pavirel/util/PVAssert.h"

namespace {

TEST(PVVersionNumberFromString, Table) {
    struct Case {
        const char* version;
        double number;
    };
    // "1.0b5" is 1 + (0.005 - 1) * 1e-4 = 0.9999005. "2.1x.7" reads "1x" as 1, giving 2.0107. The
    // long first piece saturates to INT64_MAX before 0.01 is added.
    const Case cases[] = {
        {"1.0", 1.0},
        {"1.0b5", 0.9999005},
        {"1.10", 1.1},
        {"1.9", 1.09},
        {"2.1.5", 2.0105},
        {"2.1.5b3", 2.010499003},
        {"3", 3.0},
        {"3b1", 3 + (0.001 - 1) * 0.01},
        {"", 0.0},
        {"x.y", 0.0},
        {"2.1x.7", 2.0107},
        {"1.0b5b9", 0.9999005},  // further pieces are ignored
        {"99999999999999999999999.1", 9223372036854775807.0 + 0.01},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(PVVersionNumberFromString(c.version), c.number, 1e-12) << c.version;
}

TEST(PVVersionNumberFromString, OrdersBuildsBelowTheirRelease) {
    EXPECT_LT(PVVersionNumberFromString("1.9"), PVVersionNumberFromString("1.10"));
    EXPECT_LT(PVVersionNumberFromString("2.1.5b3"), PVVersionNumberFromString("2.1.5"));
    EXPECT_LT(PVVersionNumberFromString("2.1.5b3"), PVVersionNumberFromString("2.1.5b4"));
    // A build still sorts above the previous release.
    EXPECT_GT(PVVersionNumberFromString("2.1.5b3"), PVVersionNumberFromString("2.1.4"));
}

TEST(PVNameIsPavirelApp, Table) {
    struct Case {
        const char* name;
        bool hub;
    };
    const Case cases[] = {
        {"Pavirel", true},          {"pavirel", true},    {"PAVIREL", true},         {"Pavirel3", true},
        {"Pavirel2024", true},      {"Pavirel 3", false}, {"Pavirel Remote", false}, {"MyPavirel", false},
        {"Pavire", false},          {"", false},          {"Pavirel3a", false},      {"Pavirel\n", false},
        {"Pavirel\xD9\xA3", false},  // an Arabic-Indic digit is not [0-9]
    };
    for (const Case& c : cases) EXPECT_EQ(PVNameIsPavirelApp(c.name), c.hub) << c.name;
}

TEST(PVAssertCondition, HoldingConditionAnswersNo) {
    EXPECT_FALSE(PVAssertCondition(true, "never printed", "DBRegistry", 1));
    EXPECT_FALSE(DBAssertCondition(true, "never printed", "DBRegistry", 1));
}

TEST(PVAssertConditionDeathTest, PrintsOneLineToStandardErrorAndAborts) {
    EXPECT_EXIT(PVAssertCondition(false, "Port name used twice", "PVPavirelController", 512),
                testing::KilledBySignal(SIGABRT), "^PVPavirelController:512: Port name used twice\n$");
}

// DBAssertCondition writes to standard output, which a death test does not capture: run it
// in a child whose standard output is a pipe (block-buffered, so the line only survives
// because it is flushed before the abort).
TEST(DBAssertConditionDeathTest, PrintsOneLineToStandardOutputAndAborts) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Flushes before forking so that buffered output is not written twice, once by each process.
    std::fflush(nullptr);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[0]);
        // Full buffering keeps "before " in the buffer, so it reaches the pipe only if the assert
        // flushes before aborting.
        std::setvbuf(stdout, nullptr, _IOFBF, 4096);
        std::printf("before ");
        // The _exit after this is reached only if the assert returns, and that would fail the
        // signal check below.
        DBAssertCondition(false, "Service type must be lowercase letters only", "DBRegistry", 46);
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[256];
    // Reads until end of file, which comes once the child's write end closes at its exit. That is
    // why the parent closed its own copy of the write end above.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    EXPECT_EQ(out, "before DBRegistry:46: Service type must be lowercase letters only\n");
}

}  // namespace
