#pragma once
// The bus SDK's own diagnostics: a level-gated log function and the shared logger that
// keeps the newest log entries as text.
//
// What a caller may rely on:
// - PVLog(level, ...) logs only when level < the debug level (one process-wide value,
//   0 at start; developer mode sets 10). Below the gate nothing is formatted.
// - The message is formatted and dated on the calling thread, so an entry carries the
//   time of the call. Writing it to the system log (fnd::log) and appending it to the
//   shared logger happen on the main thread: at once when the caller is on the main
//   thread, otherwise from the main queue, in call order.
// - PVDebugLevelIsAtMost(level) is the complement of PVLog's gate: for one level exactly
//   one of the two holds. It takes no lock and never allocates (render threads ask it).
// - The logger keeps the newest 1000 entries (8000 while the debug level is above 0).
//   Each entry is "<yyyy-MM-dd HH:mm:ss.SSS>: <message>" followed by "\n". The cap is
//   enforced by dropping the first line of the text once per append, so a message that
//   itself holds line breaks loses one of its lines per later append.
// - Any thread may read log() and entryCount(); the text is never written anywhere else.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/foundation/DateFormatter.h"

class PVUTLogger {
  public:
    // The process's logger, made on first use (thread-safe).
    static PVUTLogger& sharedInstance();

    // Empty text, entry count 0, a formatter for "yyyy-MM-dd HH:mm:ss.SSS" in local time.
    PVUTLogger();
    PVUTLogger(const PVUTLogger&) = delete;
    PVUTLogger& operator=(const PVUTLogger&) = delete;

    // Appends one entry (the string, then "\n" when the text is not empty) and applies
    // the cap.
    void append(const std::string& entry);

    std::string log() const;
    // Entries appended since the logger was made; never decreases.
    int64_t entryCount() const;

    std::shared_ptr<const fnd::DateFormatter> formatter() const;
    void setFormatter(std::shared_ptr<const fnd::DateFormatter> formatter);

    // The process-wide debug level, shared by every logger object.
    static int debugLevel();
    static void setDebugLevel(int level);

    static constexpr size_t kEntryCap = 1000;
    static constexpr size_t kDeveloperEntryCap = 8000;

  private:
    mutable std::mutex mutex_;
    std::string log_;
    int64_t entryCount_ = 0;
    std::shared_ptr<const fnd::DateFormatter> formatter_;
};

// printf-style; callers write "%s" with a string's c_str() where the product's texts show
// an object placeholder.
void PVLog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The same for a message formatted already.
void PVLogMessage(int level, std::string message);

bool PVDebugLevelIsAtMost(int level);
