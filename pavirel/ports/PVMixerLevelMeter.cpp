/*
 * Runs the owner's action on the main queue every kPeriod while enabled, as a chain of one-shot
 * timers where each firing arms the next. Application notifications stop the chain on entering the
 * background and restart it on becoming active if it was running then.
 */
#include "pavirel/ports/PVMixerLevelMeter.h"

#include <memory>
#include <utility>

#include "platform/dispatch/Queue.h"
#include "platform/ui/Application.h"

PVMixerLevelMeter::PVMixerLevelMeter(std::function<void()> perform) : perform_(std::move(perform)) {
    auto& center = fnd::NotificationCenter::defaultCenter();
    backgroundToken_ = center.addObserver(ui::kApplicationDidEnterBackgroundNotification, nullptr,
                                          [this](const fnd::Notification&) {
                                              // Recorded before disabling, so becoming active
                                              // restarts only a meter that was running.
                                              wasRunningInBackground_ = running();
                                              disable();
                                          });
    activeToken_ = center.addObserver(ui::kApplicationDidBecomeActiveNotification, nullptr,
                                      [this](const fnd::Notification&) {
                                          if (wasRunningInBackground_) enable();
                                      });
}

PVMixerLevelMeter::~PVMixerLevelMeter() {
    auto& center = fnd::NotificationCenter::defaultCenter();
    center.removeObserver(backgroundToken_);
    center.removeObserver(activeToken_);
    disable();
}

void PVMixerLevelMeter::enable() {
    if (running()) return;
    arm();
}

void PVMixerLevelMeter::disable() {
    timer_.cancel();
    // Emptying the handle makes running() false, so enable() can arm again.
    timer_ = {};
}

void PVMixerLevelMeter::arm() {
    // Each period re-arms the next; a meter that is gone (its life token expired) stops.
    std::weak_ptr<int> life = life_;
    timer_ = dispatch::Queue::main().after(kPeriod, [this, life] {
        // life_ dies with the meter, so an expired token means `this` must not be touched.
        if (life.expired()) return;
        perform_();
        // Checked again because perform_() may destroy or disable the meter.
        if (!life.expired() && running()) arm();  // unless perform() disabled it
    });
}
