/*
 * Polls a gauge on a repeating timer and calls the handler when the gauge reports pressure. Each
 * check gives the gauge the seconds since the previous sample, starting from start().
 */
#include "platform/ui/MemoryPressureMonitor.h"

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Timer.h"

namespace ui {

MemoryPressureMonitor::~MemoryPressureMonitor() {
    stop();
}

void MemoryPressureMonitor::start() {
    if (timer_) return;
    lastCheck_ = dispatch::Clock::now();
    gauge_.sample(0);  // the counters' starting point
    std::weak_ptr<MemoryPressureMonitor> weak = weak_from_this();
    timer_ = dispatch::Timer::schedule(kInterval, true, [weak](dispatch::Timer&) {
        if (auto self = weak.lock()) self->check();
    });
}

void MemoryPressureMonitor::stop() {
    if (timer_) timer_->invalidate();
    timer_.reset();
}

void MemoryPressureMonitor::check() {
    const double now = dispatch::Clock::now();
    const bool pressure = gauge_.sample(now - lastCheck_);
    lastCheck_ = now;
    if (!pressure) return;
    // The first warning always goes out. Later ones within kRepeatInterval of the previous warning
    // are dropped, even while pressure persists.
    if (warnedYet_ && now - lastWarning_ < kRepeatInterval) return;
    warnedYet_ = true;
    lastWarning_ = now;
    if (handler_) handler_();
}

}  // namespace ui
