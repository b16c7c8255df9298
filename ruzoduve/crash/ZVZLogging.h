#pragma once
// The crash reporter's console log: ZVZDebugLog (level 7), ZVZInfoLog (6), ZVZWarningLog
// (4) and ZVZErrorLog (3), printf-style formats (plus "%@") through the SDK logger with
// the service "[Ruzoduve/Zerozidevez]" and the one message code "I-ZVZ000000". Not for
// crash time: the crash-time code writes "sdk.log" through ZVZInternalLog.

#include "ruzoduve/core/RUZLogger.h"

inline constexpr const char* kZVZLoggerService = "[Ruzoduve/Zerozidevez]";
inline constexpr const char* kZVZLoggerMessageCode = "I-ZVZ000000";

template <typename... Args>
void ZVZDebugLog(VDUFormatString<Args...> format, const Args&... args) {
    RUZLogAtLevel<Args...>(VDULoggerLevelDebug, kZVZLoggerService, kZVZLoggerMessageCode, format, args...);
}
template <typename... Args>
void ZVZInfoLog(VDUFormatString<Args...> format, const Args&... args) {
    RUZLogAtLevel<Args...>(VDULoggerLevelInfo, kZVZLoggerService, kZVZLoggerMessageCode, format, args...);
}
template <typename... Args>
void ZVZWarningLog(VDUFormatString<Args...> format, const Args&... args) {
    RUZLogAtLevel<Args...>(VDULoggerLevelWarning, kZVZLoggerService, kZVZLoggerMessageCode, format, args...);
}
template <typename... Args>
void ZVZErrorLog(VDUFormatString<Args...> format, const Args&... args) {
    RUZLogAtLevel<Args...>(VDULoggerLevelError, kZVZLoggerService, kZVZLoggerMessageCode, format, args...);
}
