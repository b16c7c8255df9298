#pragma once
// The one sink of the message layer's diagnostics. The low-level functions, stream
// callbacks and codecs print their "<ERROR> ..." lines on standard output; the accessors
// log their messages to the system log (fnd::log). Both pass through here so that a
// NanoLogCapture sees every line, in order, from any thread.

#include <mutex>
#include <string>
#include <vector>

// Writes text to standard output, followed by a line feed unless lineFeed is false.
void NanoPrint(const std::string& text, bool lineFeed = true);
// printf-style NanoPrint with a line feed.
void NanoPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Logs one accessor message to the system log.
void NanoLogf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Collects every line of both channels while it lives, instead of printing or logging
// them. Nestable: the innermost capture gets the lines.
class NanoLogCapture {
  public:
    NanoLogCapture();
    ~NanoLogCapture();
    NanoLogCapture(const NanoLogCapture&) = delete;
    NanoLogCapture& operator=(const NanoLogCapture&) = delete;

    std::vector<std::string> lines() const;
    // Lines that went to standard output / to the system log.
    std::vector<std::string> printed() const;
    std::vector<std::string> logged() const;
    bool contains(const std::string& text) const;  // some line contains text
    size_t count(const std::string& text) const;   // lines that contain text
    void clear();

  private:
    friend void NanoCaptureLine(bool printed, const std::string& line);
    mutable std::mutex mutex_;
    std::vector<std::pair<bool, std::string>> lines_;
    NanoLogCapture* outer_ = nullptr;
};
