#pragma once
// ui::MemoryPressureMonitor — the desktop's memory warnings: every kInterval seconds it
// asks a fnd::MemoryPressureGauge whether memory has been under pressure since the last
// look (the kernel's pressure stall information, the cgroup's limit events, little memory
// available), and calls its handler when it has. While the pressure lasts the handler is
// called again at most every kRepeatInterval seconds, as a phone repeats its warnings.
//
// The application runs one over the system's sources (Application::watchMemoryPressure);
// the handler is the application's memory warning. Checks run on the main run loop's
// timer (the dispatch clock: virtual in tests) and read a few small kernel files each.
// Main thread only.

#include <functional>
#include <memory>

#include "platform/foundation/MemoryPressureGauge.h"

namespace dispatch {
class Timer;
}

namespace ui {

class MemoryPressureMonitor : public std::enable_shared_from_this<MemoryPressureMonitor> {
  public:
    static constexpr double kInterval = 2.0;
    static constexpr double kRepeatInterval = 30.0;

    MemoryPressureMonitor(fnd::MemoryPressureGauge::Sources sources, std::function<void()> handler)
        : gauge_(std::move(sources)), handler_(std::move(handler)) {}
    ~MemoryPressureMonitor();
    MemoryPressureMonitor(const MemoryPressureMonitor&) = delete;
    MemoryPressureMonitor& operator=(const MemoryPressureMonitor&) = delete;

    // Takes the first reading now and schedules the checks (once).
    void start();
    // No more checks.
    void stop();
    bool isRunning() const { return timer_ != nullptr; }

  private:
    void check();

    fnd::MemoryPressureGauge gauge_;
    std::function<void()> handler_;
    std::shared_ptr<dispatch::Timer> timer_;
    double lastCheck_ = 0;
    // When the handler was last called, if it has been (the first pressure warns at once).
    double lastWarning_ = 0;
    bool warnedYet_ = false;
};

}  // namespace ui
