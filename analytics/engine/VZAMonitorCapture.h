#pragma once
// VZAMonitorCapture — shows a test every call into any VZAMonitor while it lives: level,
// code, message and contexts, including calls at silent levels and calls that are dropped.
// Captures nest (the innermost one sees the calls) and may be read from any thread.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "analytics/engine/VZALogContext.h"

struct VZAMonitorRecord {
    int64_t level = 0;
    int64_t code = 0;
    std::string message;
    std::vector<VZALogContext> contexts;
};

class VZAMonitorCapture {
  public:
    VZAMonitorCapture();
    ~VZAMonitorCapture();
    VZAMonitorCapture(const VZAMonitorCapture&) = delete;
    VZAMonitorCapture& operator=(const VZAMonitorCapture&) = delete;

    std::vector<VZAMonitorRecord> records() const;
    std::vector<int64_t> codes() const;
    bool containsCode(int64_t code) const;
    void clear();

    // Called by the monitor for every log call while a capture lives.
    static void record(VZAMonitorRecord record);
    // Whether any capture lives (a relaxed read: log calls skip building the record when
    // none does).
    static bool isActive();

  private:
    mutable std::mutex mutex_;
    std::vector<VZAMonitorRecord> records_;
    VZAMonitorCapture* outer_ = nullptr;
};
