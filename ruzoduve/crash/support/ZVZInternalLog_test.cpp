/*
 * Checks the formatter's conversions case by case. It then writes through the macros into a
 * scratch directory's log and reads the file back to confirm the prefixes, level filtering,
 * behaviour without a path, writing from a signal handler and the cutting of long lines. SetUp
 * gives each test a fresh directory, and TearDown removes it.
 */
#include "ruzoduve/crash/support/ZVZInternalLog.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <climits>
#include <cstdint>
#include <string>

#include "ruzoduve/crash/capture/CrashTestSupport.h"

namespace {

// Formats into a 256-byte buffer and returns the text; every case fits, so the returned length is
// not needed.
std::string ZVZInternalLogFormatted(const char* format, ...) {
    char line[256];
    va_list args;
    va_start(args, format);
    ZVZInternalLogFormat(line, sizeof line, format, args);
    va_end(args);
    return line;
}

class ZVZInternalLogTest : public ::testing::Test {
  protected:
    void SetUp() override { dir_ = zvz_test::makeScratchDirectory("log"); }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_;
};

TEST_F(ZVZInternalLogTest, Conversions) {
    void* pointer = reinterpret_cast<void*>(uintptr_t(0xdeadbeef));
    // Each case is formatted when the array is built: %hhu of 300 and %hd of 70000 show narrowing
    // to 44 and 4464.
    struct Case {
        std::string actual;
        const char* expected;
    } cases[] = {
        {ZVZInternalLogFormatted("%d %d %i", 42, -7, INT_MIN), "42 -7 -2147483648"},
        {ZVZInternalLogFormatted("%u %x %X", 4294967295u, 0xbeefu, 0xbeefu), "4294967295 beef BEEF"},
        {ZVZInternalLogFormatted("%zu %zd", size_t(18446744073709551615ull), ssize_t(-3)),
         "18446744073709551615 -3"},
        {ZVZInternalLogFormatted("%llu %lld", 18446744073709551615ull, LLONG_MIN),
         "18446744073709551615 -9223372036854775808"},
        {ZVZInternalLogFormatted("%lu %lx %llx", 1ul << 40, 0xffffffffful, 0x1234567890abcdefull),
         "1099511627776 fffffffff 1234567890abcdef"},
        {ZVZInternalLogFormatted("%02x%02x %02x", 0x0a, 0xb, 0x123), "0a0b 123"},
        {ZVZInternalLogFormatted("[%5d] [%05d] [%3s]", 42, -42, "abc"), "[   42] [-0042] [abc]"},
        {ZVZInternalLogFormatted("%hhu %hd %jd", 300, 70000, intmax_t(-9)), "44 4464 -9"},
        {ZVZInternalLogFormatted("%p", pointer), "0xdeadbeef"},
        {ZVZInternalLogFormatted("%s and %s", "text", static_cast<const char*>(nullptr)), "text and (null)"},
        {ZVZInternalLogFormatted("%c%% done", 'x'), "x% done"},
        // An unknown conversion is copied and takes no argument: the next one still lines up.
        {ZVZInternalLogFormatted("%q %d", 5), "%q 5"},
        {ZVZInternalLogFormatted("trailing %"), "trailing %"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
}

TEST_F(ZVZInternalLogTest, PrefixesLevelsAndLines) {
    zvz_test::ScopedLogContext log(dir_);
    // __LINE__ + 1 is the line of the DEBUG call, whose macro records its own __LINE__; each later
    // call is one line further on.
    int line = __LINE__ + 1;
    ZVZSDKLOG_DEBUG("debug %d\n", 1);
    ZVZSDKLOG_INFO("info %s\n", "two");
    ZVZSDKLOG_WARN("warn %zu\n", size_t(3));
    ZVZSDKLOG_ERROR("error %llu\n", 4ull);
    std::string at = ":" + std::to_string(line);
    auto lineAt = [&](int offset) { return ":" + std::to_string(line + offset) + "] "; };
    // Inside a TEST_F body, __func__ is TestBody.
    EXPECT_EQ(log.log(), "DEBUG [TestBody" + lineAt(0) + "debug 1\n" + "INFO  [TestBody" + lineAt(1) +
                             "info two\n" + "WARN  [TestBody" + lineAt(2) + "warn 3\n" + "ERROR [TestBody" +
                             lineAt(3) + "error 4\n");

    // Below the minimum level nothing is written.
    ZVZInternalLogSetMinimumLevel(ZVZInternalLogLevelWarn);
    // Debug and info now fall below the warn minimum set above.
    ZVZSDKLOG_DEBUG("hidden\n");
    ZVZSDKLOG_INFO("hidden\n");
    ZVZSDKLOG_WARN("shown\n");
    std::string text = log.log();
    EXPECT_EQ(text.find("hidden"), std::string::npos);
    EXPECT_NE(text.find("] shown\n"), std::string::npos);
}

TEST_F(ZVZInternalLogTest, NothingBeforeThePathIsSet) {
    zvz_test::ScopedLogContext log(dir_);
    const char* path = log.readOnly().logPath;
    // With the context's path cleared, the line is dropped before any open happens: no file
    // appears, and logFd stays -1.
    log.readOnly().logPath = nullptr;
    ZVZSDKLOG_ERROR("dropped\n");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "sdk.log"));
    EXPECT_EQ(log.writable().internalLogging.logFd.load(), -1);
    // Once the path is restored, the next line opens the file.
    log.readOnly().logPath = path;
    ZVZSDKLOG_ERROR("kept\n");
    EXPECT_NE(log.log().find("] kept\n"), std::string::npos);
    EXPECT_EQ(log.log().find("dropped"), std::string::npos);
}

void ZVZInternalLogTestHandler(int signal) {
    ZVZSDKLOG_WARN("signal %d handled at %p\n", signal, reinterpret_cast<void*>(uintptr_t(0x1000)));
}

TEST_F(ZVZInternalLogTest, WritesFromASignalHandler) {
    zvz_test::ScopedLogContext log(dir_);
    struct sigaction action = {}, previous = {};
    action.sa_handler = ZVZInternalLogTestHandler;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR2, &action, &previous), 0);
    // raise delivers the signal to this thread and the handler runs before it returns, so the log
    // already holds the line.
    raise(SIGUSR2);
    // Restores the previous action so that later tests see the earlier handling of SIGUSR2.
    sigaction(SIGUSR2, &previous, nullptr);
    EXPECT_NE(log.log().find("WARN  [ZVZInternalLogTestHandler:"), std::string::npos);
    EXPECT_NE(log.log().find("] signal " + std::to_string(SIGUSR2) + " handled at 0x1000\n"),
              std::string::npos);
}

TEST_F(ZVZInternalLogTest, LongLinesAreCutNotOverrun) {
    zvz_test::ScopedLogContext log(dir_);
    std::string path(6000, 'p');
    // The prefix plus 6000 characters exceeds the maximum line. Exactly kZVZInternalLogMaxLine
    // bytes reach the file, and the newline is lost.
    ZVZSDKLOG_WARN("Unable to open %s\n", path.c_str());
    EXPECT_EQ(log.log().size(), kZVZInternalLogMaxLine);
}

}  // namespace
