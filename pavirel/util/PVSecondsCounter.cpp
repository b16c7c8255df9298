#include "pavirel/util/PVSecondsCounter.h"

#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/Timer.h"

PVSecondsCounter& PVSecondsCounter::defaultCounter() {
    static PVSecondsCounter* counter = new PVSecondsCounter(dispatch::RunLoop::main());  // lives until exit
    return *counter;
}

PVSecondsCounter::PVSecondsCounter(dispatch::RunLoop& loop) {
    timer_ = dispatch::Timer::schedule(
        kInterval, true, [this](dispatch::Timer&) { timerFired(); }, loop);
}

PVSecondsCounter::~PVSecondsCounter() {
    timer_->invalidate();
}

void PVSecondsCounter::timerFired() {
    // Only the timer's thread writes; readers on other threads see whole values.
    time_.store(time_.load(std::memory_order_relaxed) + kInterval, std::memory_order_relaxed);
}
