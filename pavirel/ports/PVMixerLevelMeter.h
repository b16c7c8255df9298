#pragma once
// PVMixerLevelMeter — the mixer's level metering: while some source has a level-metering
// block, a timer 60 times a second hands each such source its average and peak power.
// The timer rests while the app is in the background (it runs again when the app becomes
// active, if it ran before).
//
// Main thread (made, used and destroyed there). `perform` is the owner's: it should hold
// the owner weakly.

#include <functional>
#include <memory>

#include "platform/dispatch/Cancellable.h"
#include "platform/foundation/NotificationCenter.h"

class PVMixerLevelMeter {
  public:
    static constexpr double kPeriod = 1.0 / 60;

    // `perform` runs once per period while metering is enabled.
    explicit PVMixerLevelMeter(std::function<void()> perform);
    ~PVMixerLevelMeter();
    PVMixerLevelMeter(const PVMixerLevelMeter&) = delete;
    PVMixerLevelMeter& operator=(const PVMixerLevelMeter&) = delete;

    void enable();   // starts the timer unless it runs
    void disable();  // stops it
    bool running() const { return bool(timer_) && !timer_.isCancelled(); }
    bool wasRunningWhenEnteringBackground() const { return wasRunningInBackground_; }

  private:
    void arm();
    std::function<void()> perform_;
    dispatch::Cancellable timer_;
    bool wasRunningInBackground_ = false;
    fnd::NotificationCenter::Token backgroundToken_, activeToken_;
    std::shared_ptr<int> life_ = std::make_shared<int>(0);
};
