/*
 * Checks that the start-up checks warn once about a foreign terminate handler and once about a
 * foreign SIGSEGV handler, and checks exception type names, demangling and stack-frame
 * descriptions.
 */
#include "ruzoduve/crash/capture/ZVZException.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <exception>

#include "platform/crash/SignalTable.h"
#include "platform/foundation/Log.h"
#include "ruzoduve/crash/capture/CrashTestSupport.h"
#include "ruzoduve/crash/capture/ZVZSignal.h"
#include "ruzoduve/utilities/VDULogger.h"

namespace {

TEST(ZVZExceptionCheckTest, AForeignTerminateHandlerIsWarnedAboutOnce) {
    auto dir = zvz_test::makeScratchDirectory("exception-check");
    zvz_test::ScopedLogContext log(dir);
    // Installs our handler first and keeps the earlier one, which is restored at the end of the
    // test.
    std::terminate_handler saved = std::set_terminate(ZVZTerminateHandler);
    fnd::LogCapture capture;
    // Our own handler is still current, so this call must stay silent; only the next call, with
    // abort installed, may warn.
    ZVZExceptionCheckHandlers();  // ours: nothing to say
    std::set_terminate(abort);    // a handler the lookup can name
    ZVZExceptionCheckHandlers();
    // Waits for the queued log writes to land before the captured output is counted.
    VDULoggerWaitForWrites();
    std::set_terminate(saved);
    EXPECT_EQ(capture.count("Warning: std::get_terminate is"), 1u);
    // abort, or a sanitizer's wrapper of it.
    EXPECT_TRUE(capture.contains("abort' in '"));
}

TEST(ZVZExceptionCheckTest, AForeignSignalHandlerGetsOneLineNamingItsSignal) {
    auto dir = zvz_test::makeScratchDirectory("signal-check");
    zvz_test::ScopedLogContext log(dir);
    struct sigaction saved[crashrt::kFatalSignalCount];
    // Saves every fatal signal's disposition so the test can put them all back afterwards.
    for (size_t i = 0; i < crashrt::kFatalSignalCount; ++i)
        sigaction(crashrt::kFatalSignals[i], nullptr, &saved[i]);
    ZVZSignalInstallHandlers(&log.readOnly().signal);
    struct sigaction foreign {};
    foreign.sa_handler = _exit;  // a handler the lookup can name
    // Only SIGSEGV is taken over, so exactly one line is expected on stderr.
    sigaction(SIGSEGV, &foreign, nullptr);
    testing::internal::CaptureStderr();
    ZVZSignalCheckHandlers();
    std::string output = testing::internal::GetCapturedStderr();
    for (size_t i = 0; i < crashrt::kFatalSignalCount; ++i)
        sigaction(crashrt::kFatalSignals[i], &saved[i], nullptr);
    // _exit, or a sanitizer's wrapper of it ("__interceptor__exit" under ThreadSanitizer).
    const std::string head = "[Zerozidevez] The signal SIGSEGV has a non-Zerozidevez handler (";
    const std::string tail = "_exit).  This will interfere with reporting.\n";
    EXPECT_EQ(output.rfind(head, 0), 0u) << output;
    EXPECT_TRUE(output.size() >= head.size() + tail.size() &&
                output.compare(output.size() - tail.size(), tail.size(), tail) == 0)
        << output;
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
}

TEST(ZVZExceptionCheckTest, TypesDemanglingAndFrameDescriptions) {
    EXPECT_STREQ(ZVZExceptionNameForType(1), "objective-c");
    EXPECT_STREQ(ZVZExceptionNameForType(4), "custom");
    EXPECT_STREQ(ZVZExceptionNameForType(9), "unknown");
    EXPECT_EQ(ZVZExceptionDemangle(typeid(std::runtime_error).name()), "std::runtime_error");
    EXPECT_EQ(ZVZExceptionDemangle("not a mangled name"), "not a mangled name");
    // A frame made from an address alone has offset 0 and prints "(null)" where the symbol would
    // be.
    EXPECT_EQ(RUZStackFrame::stackFrameWithAddress(0x1f).description(), "{[0x1f + 0] (null)}");
    EXPECT_EQ(RUZStackFrame::stackFrameWithSymbol("main", "main.cpp", 3).description(),
              "{main.cpp - main:3}");
}

}  // namespace
