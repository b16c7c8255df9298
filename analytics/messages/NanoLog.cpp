/*
 * Routes every diagnostic line either to the innermost live NanoLogCapture or to its real channel:
 * NanoPrint and NanoPrintf write to standard output, and NanoLogf writes to fnd::log. Live
 * captures form a stack linked through outer_, with gNanoLogCapture at the top, guarded by one
 * process-wide mutex. Each capture also locks its own mutex around its list, so it can be read
 * while other threads still add lines. Each stored line keeps a flag telling which channel it came
 * from.
 */
#include "analytics/messages/NanoLog.h"

#include <cstdarg>
#include <cstdio>

#include "platform/foundation/Log.h"

namespace {

// A function-local static, so the mutex exists before any capture is built, whatever the order of
// static initialization.
std::mutex& nanoLogCaptureMutex() {
    static std::mutex m;
    return m;
}
NanoLogCapture* gNanoLogCapture = nullptr;

// Measures the length on a va_copy, because the first vsnprintf consumes the list, then formats
// into a string of exactly that length. The size+1 passed lets the terminating NUL land on the
// string's own terminator. A formatting error or empty result gives an empty string.
std::string nanoLogVFormat(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n <= 0) return {};
    std::string out(static_cast<size_t>(n), '\0');
    std::vsnprintf(out.data(), out.size() + 1, format, args);
    return out;
}

}  // namespace

// Adds a line to the innermost capture; called with the captures' mutex held.
void NanoCaptureLine(bool printed, const std::string& line) {
    std::lock_guard lock(gNanoLogCapture->mutex_);
    gNanoLogCapture->lines_.emplace_back(printed, line);
}

// Hands a line to the innermost capture; false when there is none.
static bool nanoLogCaptureIfAny(bool printed, const std::string& line) {
    std::lock_guard lock(nanoLogCaptureMutex());
    if (!gNanoLogCapture) return false;
    NanoCaptureLine(printed, line);
    return true;
}

void NanoPrint(const std::string& text, bool lineFeed) {
    // A captured line is stored without the line feed, whatever lineFeed says.
    if (nanoLogCaptureIfAny(true, text)) return;
    std::string out = text;
    if (lineFeed) out += '\n';
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

void NanoPrintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = nanoLogVFormat(format, args);
    va_end(args);
    NanoPrint(text);
}

void NanoLogf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = nanoLogVFormat(format, args);
    va_end(args);
    if (nanoLogCaptureIfAny(false, text)) return;
    fnd::log(fnd::LogLevel::Notice, text);
}

// Pushes this capture. The destructor pops it by restoring outer_, so captures must end in the
// reverse order of their creation, as scoped objects do.
NanoLogCapture::NanoLogCapture() {
    std::lock_guard lock(nanoLogCaptureMutex());
    outer_ = gNanoLogCapture;
    gNanoLogCapture = this;
}

NanoLogCapture::~NanoLogCapture() {
    std::lock_guard lock(nanoLogCaptureMutex());
    gNanoLogCapture = outer_;
}

std::vector<std::string> NanoLogCapture::lines() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [printed, line] : lines_) out.push_back(line);
    return out;
}

std::vector<std::string> NanoLogCapture::printed() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [printed, line] : lines_)
        if (printed) out.push_back(line);
    return out;
}

std::vector<std::string> NanoLogCapture::logged() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [printed, line] : lines_)
        if (!printed) out.push_back(line);
    return out;
}

bool NanoLogCapture::contains(const std::string& text) const {
    return count(text) > 0;
}

// Matches substrings, not whole lines: count("x") over the lines "ax" and "xb" gives 2.
size_t NanoLogCapture::count(const std::string& text) const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& [printed, line] : lines_)
        if (line.find(text) != std::string::npos) ++n;
    return n;
}

void NanoLogCapture::clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}
