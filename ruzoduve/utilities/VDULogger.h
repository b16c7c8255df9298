#pragma once
// The SDK's leveled console logger (utilities layer). Every line has the form
// "<version> - <service>[<code>] <text>" and goes to the system log at the level's
// priority (3 error … 7 debug) through a client whose filter admits priorities 0 to the
// current level.
//
// What a caller may rely on:
// - Any thread may log. A message is admitted when its level is at or below the current
//   maximum level (5 at start), when debug mode is on, or when forced; a message that is
//   not admitted costs one comparison and is neither formatted nor queued.
// - Formatting (VDUFormat.h: printf conversions plus "%@") runs on the caller's thread;
//   writes and filter changes run in order on one serial queue, "VDULoggingClientQueue",
//   so lines from one thread keep their order. A call never waits for the system log.
// - Without arguments the text is written unchanged ("%d" stays "%d").
// - Until a version is registered lines begin with " - ".
// - In an App Store build levels above warning and debug mode are refused silently.
// - VDULoggerWaitForWrites() returns once everything logged before it is written.

#include <string>
#include <string_view>

#include "ruzoduve/utilities/VDUFormat.h"

enum VDULoggerLevel : int {
    VDULoggerLevelError = 3,
    VDULoggerLevelWarning = 4,
    VDULoggerLevelNotice = 5,
    VDULoggerLevelInfo = 6,
    VDULoggerLevelDebug = 7,
    VDULoggerLevelMin = VDULoggerLevelError,
    VDULoggerLevelMax = VDULoggerLevelDebug,
};

void VDULoggerInitialize();
void VDULoggerEnableStandardError();
void VDULoggerForceDebug();
void VDUSetLoggerLevel(VDULoggerLevel level);
bool VDULoggerIsLoggableLevel(VDULoggerLevel level);
void VDULoggerRegisterVersion(std::string version);

// The admission test of VDULogAtLevel (initialises the logger once).
bool VDULoggerAdmits(VDULoggerLevel level, bool force);
// Writes an admitted message (asynchronously, on the logging queue). A forced message
// passes the client's filter too.
void VDULoggerWriteLine(VDULoggerLevel level, std::string_view service, std::string_view code,
                        std::string_view message, bool forced = false);

template <typename... Args>
void VDULogAtLevel(VDULoggerLevel level, std::string_view service, bool force, std::string_view code,
                   VDUFormatString<Args...> format, const Args&... args) {
    if (!VDULoggerAdmits(level, force)) return;
    VDULoggerWriteLine(level, service, code, VDUFormat<Args...>(format, args...), force);
}

template <typename... Args>
void VDULogError(std::string_view service, bool force, std::string_view code, VDUFormatString<Args...> format,
                 const Args&... args) {
    VDULogAtLevel<Args...>(VDULoggerLevelError, service, force, code, format, args...);
}
template <typename... Args>
void VDULogWarning(std::string_view service, bool force, std::string_view code,
                   VDUFormatString<Args...> format, const Args&... args) {
    VDULogAtLevel<Args...>(VDULoggerLevelWarning, service, force, code, format, args...);
}
template <typename... Args>
void VDULogNotice(std::string_view service, bool force, std::string_view code,
                  VDUFormatString<Args...> format, const Args&... args) {
    VDULogAtLevel<Args...>(VDULoggerLevelNotice, service, force, code, format, args...);
}
template <typename... Args>
void VDULogInfo(std::string_view service, bool force, std::string_view code, VDUFormatString<Args...> format,
                const Args&... args) {
    VDULogAtLevel<Args...>(VDULoggerLevelInfo, service, force, code, format, args...);
}
template <typename... Args>
void VDULogDebug(std::string_view service, bool force, std::string_view code, VDUFormatString<Args...> format,
                 const Args&... args) {
    VDULogAtLevel<Args...>(VDULoggerLevelDebug, service, force, code, format, args...);
}

// The class-method form of VDULogAtLevel (force false), for pre-formatted text with
// type-erased arguments.
struct VDULoggerWrapper {
    static void log(VDULoggerLevel level, std::string_view service, std::string_view code,
                    std::string_view message, std::span<const VDUFormatArg> args = {});
};

// Blocks until every line and filter change posted before the call has been handled.
void VDULoggerWaitForWrites();

// Test support: the logger's state as after initialisation (level 5, no debug mode, no
// version, no standard-error copy).
void VDULoggerResetForTesting();
// The system-log client's current filter mask and standard-error copy, for tests.
int VDULoggerFilterMaskForTesting();
bool VDULoggerStandardErrorEnabledForTesting();
