/*
 * Formats printf-style diagnostic lines without allocating and appends each one to the log file of
 * whatever destination the installed destination function reports. ZVZInternalLogV gets the
 * destination and drops the line when there is no state, no usable path, or the level is below the
 * state's minimum. Otherwise it opens the file on first use, shares the descriptor through the
 * state's atomic logFd, formats into a stack buffer with ZVZInternalLogFormat and passes the
 * result to ZVZFileFDWriteAll. Until ZVZInternalLogSetDestinationFunction installs a function, the
 * destination is empty, so lines and level changes have no effect.
 */
#include "ruzoduve/crash/support/ZVZInternalLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "ruzoduve/crash/support/ZVZFile.h"

namespace {

// Stored with release and loaded with acquire, so a thread or signal handler that sees the pointer
// also sees what was written before it was installed. nullptr means there is no destination.
std::atomic<ZVZInternalLogDestinationFunction> gZVZInternalLogDestinationFunction{nullptr};

// With no function installed, both path and state come back nullptr, and every caller then does
// nothing.
ZVZInternalLogDestination ZVZInternalLogCurrentDestination() {
    ZVZInternalLogDestinationFunction function =
        gZVZInternalLogDestinationFunction.load(std::memory_order_acquire);
    return function ? function() : ZVZInternalLogDestination{nullptr, nullptr};
}

// A bounded writer that keeps counting past the end. out receives at most capacity - 1 characters,
// leaving room for the terminator. length grows by one for every character, so the formatter can
// report the full length the text needed, as snprintf does.
struct ZVZInternalLogOutput {
    char* out;
    size_t capacity;
    size_t length = 0;
    void put(char c) {
        // With capacity 10, characters land in out[0] to out[8]; the tenth and later ones are only
        // counted.
        if (length + 1 < capacity) out[length] = c;
        ++length;
    }
    void put(const char* text) {
        while (*text) put(*text++);
    }
};

enum class ZVZInternalLogLength { Default, Char, Short, Long, LongLong, Size, Max, PtrDiff };

// char and short arguments arrive promoted to int, so they are read as unsigned and then narrowed:
// %hhu of 300 gives 44.
uint64_t ZVZInternalLogUnsignedArgument(va_list& args, ZVZInternalLogLength length) {
    switch (length) {
        case ZVZInternalLogLength::Char:
            return uint8_t(va_arg(args, unsigned));
        case ZVZInternalLogLength::Short:
            return uint16_t(va_arg(args, unsigned));
        case ZVZInternalLogLength::Long:
            return va_arg(args, unsigned long);
        case ZVZInternalLogLength::LongLong:
            return va_arg(args, unsigned long long);
        case ZVZInternalLogLength::Size:
            return va_arg(args, size_t);
        case ZVZInternalLogLength::Max:
            return va_arg(args, uintmax_t);
        case ZVZInternalLogLength::PtrDiff:
            return uint64_t(va_arg(args, ptrdiff_t));
        case ZVZInternalLogLength::Default:
            break;
    }
    return va_arg(args, unsigned);
}

// Narrowing after promotion keeps the sign: %hd of 70000 gives 4464.
int64_t ZVZInternalLogSignedArgument(va_list& args, ZVZInternalLogLength length) {
    switch (length) {
        case ZVZInternalLogLength::Char:
            return int8_t(va_arg(args, int));
        case ZVZInternalLogLength::Short:
            return int16_t(va_arg(args, int));
        case ZVZInternalLogLength::Long:
            return va_arg(args, long);
        case ZVZInternalLogLength::LongLong:
            return va_arg(args, long long);
        case ZVZInternalLogLength::Size:
            return int64_t(va_arg(args, ssize_t));
        case ZVZInternalLogLength::Max:
            return va_arg(args, intmax_t);
        case ZVZInternalLogLength::PtrDiff:
            return va_arg(args, ptrdiff_t);
        case ZVZInternalLogLength::Default:
            break;
    }
    return va_arg(args, int);
}

// Space padding goes before the sign and zero padding after it. For -42 with width 5, spaces give
// "  -42" and zeros give "-0042".
void ZVZInternalLogNumber(ZVZInternalLogOutput& output, uint64_t magnitude, bool negative, bool hex,
                          bool upper, unsigned width, bool zeroPad) {
    char buffer[21];
    const char* digits = ZVZFileUInt64ToString(magnitude, hex, buffer);
    // Counts the digits plus the sign. The digits are measured up to buffer[20], where the
    // converted text is taken to end in the 21-byte buffer.
    unsigned count = unsigned(buffer + 20 - digits) + (negative ? 1 : 0);
    if (!zeroPad)
        for (unsigned i = count; i < width; ++i) output.put(' ');
    if (negative) output.put('-');
    if (zeroPad)
        for (unsigned i = count; i < width; ++i) output.put('0');
    // Hex digits come out lowercase and are raised only for %X; decimal digits are never at or
    // above 'a'.
    for (const char* d = digits; *d; ++d) output.put(upper && *d >= 'a' ? char(*d - 'a' + 'A') : *d);
}

}  // namespace

// Walks the format once. Each '%' may be followed by '0' flags, a decimal width, a length modifier
// and a conversion letter. Returns the full length the text needs, which can exceed capacity - 1;
// out is then cut but still terminated.
size_t ZVZInternalLogFormat(char* out, size_t capacity, const char* format, va_list arguments) {
    ZVZInternalLogOutput output{out, capacity};
    va_list args;
    // Works on a copy so the caller's va_list is left as it was; the copy is released by the
    // va_end below.
    va_copy(args, arguments);
    for (const char* p = format; p && *p; ++p) {
        if (*p != '%') {
            output.put(*p);
            continue;
        }
        const char* start = p++;
        bool zeroPad = false;
        while (*p == '0') zeroPad = true, ++p;
        unsigned width = 0;
        while (*p >= '0' && *p <= '9') width = width * 10 + unsigned(*p++ - '0');
        // Caps padding so that a large width in a format cannot produce unbounded output.
        if (width > 64) width = 64;
        ZVZInternalLogLength length = ZVZInternalLogLength::Default;
        // Two-letter modifiers are tested before their one-letter prefixes, so that hh is not read
        // as h followed by a stray h.
        if (p[0] == 'h' && p[1] == 'h')
            length = ZVZInternalLogLength::Char, p += 2;
        else if (p[0] == 'h')
            length = ZVZInternalLogLength::Short, p += 1;
        else if (p[0] == 'l' && p[1] == 'l')
            length = ZVZInternalLogLength::LongLong, p += 2;
        else if (p[0] == 'l')
            length = ZVZInternalLogLength::Long, p += 1;
        else if (p[0] == 'z')
            length = ZVZInternalLogLength::Size, p += 1;
        else if (p[0] == 'j')
            length = ZVZInternalLogLength::Max, p += 1;
        else if (p[0] == 't')
            length = ZVZInternalLogLength::PtrDiff, p += 1;
        switch (*p) {
            case 'd':
            case 'i': {
                int64_t value = ZVZInternalLogSignedArgument(args, length);
                // Negates in unsigned arithmetic so that INT64_MIN works: 0 - 2^63 wraps to 2^63,
                // which has no signed form.
                uint64_t magnitude = value < 0 ? uint64_t(0) - uint64_t(value) : uint64_t(value);
                ZVZInternalLogNumber(output, magnitude, value < 0, false, false, width, zeroPad);
                break;
            }
            case 'u':
                ZVZInternalLogNumber(output, ZVZInternalLogUnsignedArgument(args, length), false, false,
                                     false, width, zeroPad);
                break;
            case 'x':
            case 'X':
                ZVZInternalLogNumber(output, ZVZInternalLogUnsignedArgument(args, length), false, true,
                                     *p == 'X', width, zeroPad);
                break;
            case 'p':
                output.put("0x");
                // Pointers ignore the width and the 0 flag, and always print lowercase after 0x.
                ZVZInternalLogNumber(output, uintptr_t(va_arg(args, void*)), false, true, false, 0, false);
                break;
            case 'c':
                output.put(char(va_arg(args, int)));
                break;
            case 's': {
                const char* text = va_arg(args, const char*);
                output.put(text ? text : "(null)");
                break;
            }
            case '%':
                output.put('%');
                break;
            default:
                // Not a conversion this log knows: copied as it stands, no argument taken.
                for (const char* q = start; q <= p && *q; ++q) output.put(*q);
                // When the format ends right after '%' or its modifiers, p sits on the terminator.
                // Stepping back lets the loop's ++p land on it again and stop, so "trailing %" is
                // copied as it is and nothing is read past the end.
                if (!*p) p--;
                break;
        }
    }
    va_end(args);
    // Terminates at the cut point when the text did not fit; with capacity 0 nothing is written.
    if (capacity) out[output.length < capacity ? output.length : capacity - 1] = 0;
    return output.length;
}

void ZVZInternalLogV(int level, const char* format, va_list args) {
    ZVZInternalLogDestination destination = ZVZInternalLogCurrentDestination();
    ZVZInternalLoggingWritableContext* state = destination.state;
    if (!state) return;
    const char* path = destination.path;
    // Path pointers below 4096 are treated as absent too, so a null or near-null value writes
    // nothing.
    if (reinterpret_cast<uintptr_t>(path) < 4096) return;
    if (level < state->logLevel.load(std::memory_order_relaxed)) return;
    int fd = state->logFd.load(std::memory_order_acquire);
    if (fd < 0) {
        int opened;
        do {
            opened = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        } while (opened < 0 && errno == EINTR);
        if (opened < 0) return;
        int expected = -1;
        // Only one descriptor is ever installed. If two threads race, the loser's compare fails,
        // expected receives the winner's descriptor, and the loser closes its own.
        if (state->logFd.compare_exchange_strong(expected, opened, std::memory_order_acq_rel)) {
            fd = opened;
        } else {
            ::close(opened);  // another thread opened it first
            fd = expected;
        }
    }
    // One byte beyond the maximum line holds the terminator. The write below sends at most
    // kZVZInternalLogMaxLine bytes, so a longer line loses its tail, newline included.
    char line[kZVZInternalLogMaxLine + 1];
    size_t length = ZVZInternalLogFormat(line, sizeof line, format, args);
    ZVZFileFDWriteAll(fd, line, length < sizeof line ? length : sizeof line - 1);
}

void ZVZInternalLog(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    ZVZInternalLogV(level, format, args);
    va_end(args);
}

// Does nothing while there is no state.
void ZVZInternalLogSetMinimumLevel(int level) {
    if (ZVZInternalLoggingWritableContext* state = ZVZInternalLogCurrentDestination().state)
        state->logLevel.store(level, std::memory_order_relaxed);
}

void ZVZInternalLogSetDestinationFunction(ZVZInternalLogDestinationFunction function) {
    gZVZInternalLogDestinationFunction.store(function, std::memory_order_release);
}
