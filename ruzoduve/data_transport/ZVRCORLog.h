#pragma once
// ZVRCORLog — the data transport's console log: "[ZirodeVevaRuderarud][I-ZVRCOR<code>] <text>"
// with the code as six digits. Messages below the console level (4) print nothing.

#include <string>

#include "ruzoduve/utilities/VDUFormat.h"

inline constexpr int kZVRCORConsoleLoggingLevel = 4;

void ZVRCORLogLine(long code, const std::string& text);

template <typename... Args>
void ZVRCORLog(long code, int level, VDUFormatString<Args...> format, const Args&... args) {
    if (level < kZVRCORConsoleLoggingLevel) return;
    ZVRCORLogLine(code, VDUFormat<Args...>(format, args...));
}
