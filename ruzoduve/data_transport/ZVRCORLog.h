#pragma once
// ZVRCORLog — the data transport's console log: "[ZirodeVevaRuderarud][I-ZVRCOR<code>] <text>"
// with the code as six digits. Messages below the console level (4) print nothing.

#include <string>
#include <typeinfo>

#include "ruzoduve/utilities/VDUFormat.h"

inline constexpr int kZVRCORConsoleLoggingLevel = 4;

void ZVRCORLogLine(long code, const std::string& text);

template <typename... Args>
void ZVRCORLog(long code, int level, VDUFormatString<Args...> format, const Args&... args) {
    if (level < kZVRCORConsoleLoggingLevel) return;
    ZVRCORLogLine(code, VDUFormat<Args...>(format, args...));
}

// An object as log texts name it: "<Class: 0x…>", the class being the object's own
// (dynamic) C++ class, demangled.
std::string ZVRCORLogDescription(const std::type_info& type, const void* object);
template <typename T>
std::string ZVRCORLogDescription(const T& object) {
    return ZVRCORLogDescription(typeid(object), static_cast<const void*>(&object));
}
