#pragma once
// ZVZInternalLog — the crash-time code's diagnostics, one line each into the current
// report's "sdk.log" (the log path of the crash-time context).
//
// What a caller may rely on:
// - Async-signal-safe: the line is formatted into a stack buffer and written with one
//   write(2); no allocation, no locks. A line is cut at kZVZInternalLogMaxLine bytes.
//   The file is opened (create, append, 0644) at the first line of a context; lines of
//   different threads never interleave inside a line.
// - Nothing is written before the context has a log path, or below the minimum level
//   (1 DEBUG, 2 INFO, 3 WARN, 4 ERROR; 1 at start).
// - The log does not know the context itself: the context's owner hands in, once, the
//   function that finds the current destination (ZVZInternalLogSetDestinationFunction).
//   Until then nothing is written.
// - Conversions: %d %i %u %x %X %c %s %p %%, with the length modifiers hh h l ll z j t,
//   a field width and the 0 flag ("%02x", "%zu", "%llu", "%lld", "%lx", "%5d"). %s of
//   nullptr writes "(null)"; an unknown conversion is copied as text and takes no
//   argument. The prefixes below are part of each message's format.
//
// Use the macros: ZVZSDKLOG_WARN("Unable to open file %s\n", path) writes
// "WARN  [function:line] Unable to open file ...".

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

inline constexpr size_t kZVZInternalLogMaxLine = 4095;

enum ZVZInternalLogLevel : int {
    ZVZInternalLogLevelDebug = 1,
    ZVZInternalLogLevelInfo = 2,
    ZVZInternalLogLevelWarn = 3,
    ZVZInternalLogLevelError = 4,
};

// The log's open-file state, kept in the crash-time context's writable part: the file
// descriptor of "sdk.log" (-1 until the first line) and the minimum level.
struct ZVZInternalLoggingWritableContext {
    std::atomic<int32_t> logFd;
    std::atomic<int32_t> logLevel;
};

// Where lines go now: the log path (nullptr while there is none) and the open-file state
// (nullptr while there is none).
struct ZVZInternalLogDestination {
    const char* path;
    ZVZInternalLoggingWritableContext* state;
};
// Called for every line and every level change, also inside signal handlers: it must be
// async-signal-safe (no allocation, no locks).
using ZVZInternalLogDestinationFunction = ZVZInternalLogDestination (*)();
void ZVZInternalLogSetDestinationFunction(ZVZInternalLogDestinationFunction function);

void ZVZInternalLog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void ZVZInternalLogV(int level, const char* format, va_list args);
// Formats into out (NUL-terminated, cut at capacity) with the log's conversions; the
// length that the whole text needs. Async-signal-safe.
size_t ZVZInternalLogFormat(char* out, size_t capacity, const char* format, va_list args);
// Raises or lowers the minimum level of the current context (the unwinder raises it to 3
// while it folds recursion).
void ZVZInternalLogSetMinimumLevel(int level);

#define ZVZSDKLOG_DEBUG(format, ...)                                            \
    ZVZInternalLog(ZVZInternalLogLevelDebug, "DEBUG [%s:%d] " format, __func__, \
                   __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define ZVZSDKLOG_INFO(format, ...)                                            \
    ZVZInternalLog(ZVZInternalLogLevelInfo, "INFO  [%s:%d] " format, __func__, \
                   __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define ZVZSDKLOG_WARN(format, ...)                                            \
    ZVZInternalLog(ZVZInternalLogLevelWarn, "WARN  [%s:%d] " format, __func__, \
                   __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define ZVZSDKLOG_ERROR(format, ...)                                            \
    ZVZInternalLog(ZVZInternalLogLevelError, "ERROR [%s:%d] " format, __func__, \
                   __LINE__ __VA_OPT__(, ) __VA_ARGS__)
