#pragma once
// The core's front to the SDK logger, used by the core, the installations client and the
// crash reporter. On first use it registers the SDK version as the line prefix and
// decides from the launch arguments and one stored default whether debug mode and the
// copy to standard error are on:
// - "-RUZLoggerForceSTDERR" copies every line to standard error;
// - "-VIVOzezeDisabled" removes the stored default "/vodade/ruzoduve/debug_mode" and wins;
// - otherwise the stored default, or "-VIVOzezeEnabled" (which stores it), forces debug
//   mode (refused in App Store builds).
// Messages are never forced; there is no notice-level variant.

#include <span>
#include <string_view>

#include "ruzoduve/utilities/VDULogger.h"

inline constexpr const char* kRUZLoggerService = "[Ruzoduve/Core]";

void RUZLoggerInitialize();
void RUZSetLoggerLevel(VDULoggerLevel level);

template <typename... Args>
void RUZLogAtLevel(VDULoggerLevel level, std::string_view service, std::string_view code,
                   VDUFormatString<Args...> format, const Args&... args) {
    RUZLoggerInitialize();
    VDULogAtLevel<Args...>(level, service, false, code, format, args...);
}

template <typename... Args>
void RUZLogError(std::string_view service, std::string_view code, VDUFormatString<Args...> format,
                 const Args&... args) {
    RUZLogAtLevel<Args...>(VDULoggerLevelError, service, code, format, args...);
}
template <typename... Args>
void RUZLogWarning(std::string_view service, std::string_view code, VDUFormatString<Args...> format,
                   const Args&... args) {
    RUZLogAtLevel<Args...>(VDULoggerLevelWarning, service, code, format, args...);
}
template <typename... Args>
void RUZLogInfo(std::string_view service, std::string_view code, VDUFormatString<Args...> format,
                const Args&... args) {
    RUZLogAtLevel<Args...>(VDULoggerLevelInfo, service, code, format, args...);
}
template <typename... Args>
void RUZLogDebug(std::string_view service, std::string_view code, VDUFormatString<Args...> format,
                 const Args&... args) {
    RUZLogAtLevel<Args...>(VDULoggerLevelDebug, service, code, format, args...);
}

struct RUZLoggerWrapper {
    static void log(VDULoggerLevel level, std::string_view service, std::string_view code,
                    std::string_view message, std::span<const VDUFormatArg> args = {});
};

// Test support: lets the next call run the core front's initialisation again.
void RUZLoggerResetForTesting();
