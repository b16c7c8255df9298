#pragma once
// VZAEMonitor — the experiments log channel: every experiments class (and the Flag
// message functions) logs through the shared channel (shared(), also reached as
// VZAEManager::monitor()), which forwards each call unchanged to the analytics monitor it
// wraps. The shared channel is made once and never destroyed.

#include <memory>
#include <string_view>

#include "analytics/engine/VZAMonitor.h"

class VZAEMonitor {
  public:
    explicit VZAEMonitor(std::shared_ptr<VZAMonitor> monitor) : monitor_(std::move(monitor)) {}
    static VZAEMonitor& shared() {
        static auto* channel = new VZAEMonitor(VZAMonitor::shared());
        return *channel;
    }

    void logWithLevel(VZALogLevel level, int64_t messageCode, std::string_view message) {
        monitor_->logWithLevel(level, messageCode, message);
    }
    void logWithLevel(VZALogLevel level, int64_t messageCode, std::string_view message,
                      VZALogContext context) {
        monitor_->logWithLevel(level, messageCode, message, std::move(context));
    }
    void logWithLevel(VZALogLevel level, int64_t messageCode, std::string_view message,
                      VZALogContext context1, VZALogContext context2) {
        monitor_->logWithLevel(level, messageCode, message, std::move(context1), std::move(context2));
    }
    void logWithLevel(VZALogLevel level, int64_t messageCode, std::string_view message,
                      VZALogContext context1, VZALogContext context2, VZALogContext context3) {
        monitor_->logWithLevel(level, messageCode, message, std::move(context1), std::move(context2),
                               std::move(context3));
    }
    void clearMonitoringData() { monitor_->clearMonitoringData(); }

    const std::shared_ptr<VZAMonitor>& monitor() const { return monitor_; }

  private:
    std::shared_ptr<VZAMonitor> monitor_;
};
