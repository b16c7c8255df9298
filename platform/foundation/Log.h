#pragma once
// The system log sink. Every line goes to the process log (standard error by default)
// and to any capture a test has installed. Levels follow syslog's numbering.

#include <cstdarg>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"

namespace fnd {

enum class LogLevel { Fault = 2, Error = 3, Warning = 4, Notice = 5, Info = 6, Debug = 7 };

void log(LogLevel level, const std::string& message);
inline void log(const std::string& message) { log(LogLevel::Notice, message); }
// printf-style; "%@" is accepted as "%s" so that the product's texts can be used as they stand.
void logf(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 0)));
void vlogf(LogLevel level, const char* format, va_list args);
// Formats like logf into a string.
std::string format(const char* format, ...) __attribute__((format(printf, 1, 0)));

// Lines at a level more severe than or equal to this go to standard error (default Debug: all).
void setStderrLevel(LogLevel level);
// Whether a line logged now at this level would reach standard error (a capture without
// pass-through keeps lines off it).
bool logReachesStandardError(LogLevel level);
// Also append every line to this file ("" stops it).
void setLogFile(const std::string& path);

// Collects every line logged while it lives (from any thread). Nestable.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const;
    bool contains(const std::string& text) const;
    size_t count(const std::string& text) const;
    void clear();
    // Whether captured lines also reach standard error (default: no).
    void setPassThrough(bool on) { passThrough_ = on; }

private:
    friend void log(LogLevel, const std::string&);
    friend bool logReachesStandardError(LogLevel);
    void add(const std::string& line);
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    bool passThrough_ = false;
};

}  // namespace fnd
