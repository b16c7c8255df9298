#pragma once
// VZAASLLogger — the analytics monitor's console sink: hands one message to the Ruzoduve
// foundation logger with the monitor's tag as the service and "I-VZA%06ld" as the code.
// The text is passed as it stands, with every "%" written as "%%". Level 7 messages are
// forced past the foundation logger's level.

#include <cstdint>
#include <string>
#include <string_view>

#include "ruzoduve/utilities/VDULogger.h"

class VZAASLLogger {
  public:
    virtual ~VZAASLLogger() = default;
    virtual void logMessage(std::string_view message, std::string_view logTag, int64_t messageCode,
                            int64_t logLevel);
    // The foundation logger's level of an analytics level: 3 for 0-2, 4 for 3-5, 5 for 6,
    // 7 for 7 and 8, 4 for any other value.
    static VDULoggerLevel VDULoggerLevelFromLogLevel(int64_t logLevel);
    // "I-VZA" and the code in six zero-padded digits.
    static std::string messageCodeText(int64_t messageCode);
};
