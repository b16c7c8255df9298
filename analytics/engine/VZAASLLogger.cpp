/*
 * Doubles each '%' in a message, maps the analytics level (0 to 8) onto a foundation logger level,
 * and writes one line with the tag and a formatted code when the foundation logger admits that
 * level.
 */
#include "analytics/engine/VZAASLLogger.h"

#include <cstdio>

void VZAASLLogger::logMessage(std::string_view message, std::string_view logTag, int64_t messageCode,
                              int64_t logLevel) {
    std::string escaped;
    escaped.reserve(message.size());
    for (char c : message) {
        escaped += c;
        if (c == '%') escaped += '%';
    }
    VDULoggerLevel level = VDULoggerLevelFromLogLevel(logLevel);
    // Only level 7 is forced. Level 8 maps to the same Debug level but still has to pass the
    // admission check.
    bool force = logLevel == 7;
    if (!VDULoggerAdmits(level, force)) return;
    VDULoggerWriteLine(level, logTag, messageCodeText(messageCode), escaped, force);
}

VDULoggerLevel VZAASLLogger::VDULoggerLevelFromLogLevel(int64_t logLevel) {
    switch (logLevel) {
        case 0:
        case 1:
        case 2:
            return VDULoggerLevelError;
        case 3:
        case 4:
        case 5:
            return VDULoggerLevelWarning;
        case 6:
            return VDULoggerLevelNotice;
        case 7:
        case 8:
            return VDULoggerLevelDebug;
        default:
            return VDULoggerLevelWarning;
    }
}

std::string VZAASLLogger::messageCodeText(int64_t messageCode) {
    char text[32];
    // For example, code 2003 gives "I-VZA002003".
    std::snprintf(text, sizeof text, "I-VZA%06ld", static_cast<long>(messageCode));
    return text;
}
