/*
 * Formats log lines and sends each one to the installed captures, an optional append-only file and
 * standard error. One never-destroyed sink holds the mutex, the capture list, the file and the
 * standard-error level. LogCapture objects add themselves to that list on construction and remove
 * themselves on destruction. logReachesStandardError repeats log's routing decision without
 * logging anything.
 */
#include "platform/foundation/Log.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

namespace fnd {

namespace {

struct Sink {
    std::mutex mutex;
    std::vector<LogCapture*> captures;
    FILE* file = nullptr;
    std::atomic<int> stderrLevel{int(LogLevel::Debug)};
};

Sink& sink() {
    static Sink* s = new Sink;  // never destroyed: logging may happen during static teardown
    return *s;
}

// Rewrites "%@" to "%s" so product texts written with object placeholders format here.
std::string translateFormat(const char* format) {
    std::string f;
    for (const char* p = format; *p; ++p) {
        if (p[0] == '%' && p[1] == '%') {
            f += "%%";
            ++p;
        } else if (p[0] == '%' && p[1] == '@') {
            f += "%s";
            ++p;
        } else {
            f += *p;
        }
    }
    return f;
}

std::string vformat(const char* format, va_list args) {
    std::string f = translateFormat(format);
    va_list copy;
    // The first vsnprintf consumes its va_list, so it works on a copy and the second pass can
    // still use args.
    va_copy(copy, args);
    char small[512];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int n = std::vsnprintf(small, sizeof small, f.c_str(), copy);
    va_end(copy);
    // On a formatting error the raw format is returned, with any "%@" still in it.
    if (n < 0) return format;
    if (size_t(n) < sizeof small) return std::string(small, size_t(n));
    std::string out(size_t(n) + 1, '\0');
    std::vsnprintf(out.data(), out.size(), f.c_str(), args);
#pragma GCC diagnostic pop
    out.resize(size_t(n));
    return out;
}

}  // namespace

void log(LogLevel level, const std::string& message) {
    Sink& s = sink();
    // Levels are numbered by severity, so with the level at Warning (4) an Info line (6) stays off
    // standard error, while a Fault line (2) reaches it.
    bool toStderr = int(level) <= s.stderrLevel.load(std::memory_order_relaxed);
    {
        std::lock_guard lock(s.mutex);
        if (!s.captures.empty()) {
            bool pass = false;
            for (LogCapture* c : s.captures) {
                c->add(message);
                pass = pass || c->passThrough_;
            }
            // With captures installed, a line reaches standard error only if at least one capture
            // passes it through.
            toStderr = toStderr && pass;
        }
        if (s.file) {
            std::fprintf(s.file, "%s\n", message.c_str());
            std::fflush(s.file);
        }
    }
    // Written after the lock is released, so a slow standard error does not hold up other threads'
    // captures.
    if (toStderr) {
        std::string line = message + "\n";
        (void)!std::fwrite(line.data(), 1, line.size(), stderr);
    }
}

void vlogf(LogLevel level, const char* format, va_list args) { log(level, vformat(format, args)); }

void logf(LogLevel level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vlogf(level, format, args);
    va_end(args);
}

std::string format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string s = vformat(format, args);
    va_end(args);
    return s;
}

void setStderrLevel(LogLevel level) { sink().stderrLevel = int(level); }

bool logReachesStandardError(LogLevel level) {
    Sink& s = sink();
    if (int(level) > s.stderrLevel.load(std::memory_order_relaxed)) return false;
    std::lock_guard lock(s.mutex);
    if (s.captures.empty()) return true;
    for (LogCapture* c : s.captures)
        if (c->passThrough_) return true;
    return false;
}

void setLogFile(const std::string& path) {
    Sink& s = sink();
    std::lock_guard lock(s.mutex);
    if (s.file) std::fclose(s.file);
    // A failed fopen leaves the file null, which silently stops file logging.
    s.file = path.empty() ? nullptr : std::fopen(path.c_str(), "a");
}

LogCapture::LogCapture() {
    std::lock_guard lock(sink().mutex);
    sink().captures.push_back(this);
}

LogCapture::~LogCapture() {
    std::lock_guard lock(sink().mutex);
    auto& c = sink().captures;
    c.erase(std::remove(c.begin(), c.end(), this), c.end());
}

void LogCapture::add(const std::string& line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

bool LogCapture::contains(const std::string& text) const { return count(text) > 0; }

// Counts lines that contain the text, not occurrences, so a line holding it twice counts once.
size_t LogCapture::count(const std::string& text) const {
    std::lock_guard lock(mutex_);
    return size_t(std::count_if(lines_.begin(), lines_.end(),
                                [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

void LogCapture::clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

}  // namespace fnd
